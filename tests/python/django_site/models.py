from django.db import models


class Order(models.Model):
    item = models.CharField(max_length=40)
    quantity = models.IntegerField()
    status = models.CharField(max_length=10, default="new")
