from django.db import models


class Customer(models.Model):
    name = models.CharField(max_length=40)


class Order(models.Model):
    item = models.CharField(max_length=40)
    quantity = models.IntegerField()
    status = models.CharField(max_length=10, default="new")
    customer = models.ForeignKey(Customer, null=True, on_delete=models.SET_NULL)

    def __str__(self):
        # Follows the relation: a query whenever the customer is not cached.
        return f"{self.item} for {self.customer.name if self.customer else 'nobody'}"
