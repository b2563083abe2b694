import json
import logging
import urllib.request

from django.conf import settings
from django.http import JsonResponse
from django.shortcuts import render

from django_site.models import Customer, Order

logger = logging.getLogger(__name__)


def checkout(request):
    item = request.GET.get("item", "tea")
    order = Order.objects.create(item=item, quantity=2)
    pending = Order.objects.filter(status="new").count()
    stock = warehouse_stock(item)
    Order.objects.filter(pk=order.pk).update(status="paid")
    logger.info("order %s paid", order.pk)
    return render(request, "django_site/receipt.html", {"order": order, "pending": pending, "stock": stock})


def warehouse_stock(item):
    with urllib.request.urlopen(f"{settings.WAREHOUSE_URL}/{item}") as response:
        return json.load(response)["stock"]


def broken(request):
    raise ValueError("out of tea")  # mark: raise


def open_orders():
    return Order.objects.filter(status="new")  # mark: open-orders


def orders(request):
    pending = open_orders()
    first = Order.objects.only("item").first()
    names = [order.item for order in pending]
    return JsonResponse({"items": names, "first": first.item if first else None})


def seed_orders():
    customer = Customer.objects.create(name="Ann")
    for item in ("tea", "cake"):
        Order.objects.create(item=item, quantity=1, customer=customer)
