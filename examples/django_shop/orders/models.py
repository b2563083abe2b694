from django.db import models


class Order(models.Model):
    NEW, PAID = "new", "paid"

    item = models.CharField(max_length=40)
    quantity = models.PositiveIntegerField()
    status = models.CharField(max_length=10, default=NEW)

    def mark_paid(self):
        Order.objects.filter(pk=self.pk).update(status=Order.PAID)
        self.status = Order.PAID
