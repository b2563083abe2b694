from django.db import models


class Product(models.Model):
    name = models.CharField(max_length=40)
    price_cents = models.IntegerField()
    stock = models.IntegerField()

    class Meta:
        app_label = "bench_site"
