import json
import logging
import urllib.request

from django.conf import settings
from django.shortcuts import render

from orders.models import Order

logger = logging.getLogger(__name__)


def checkout(request):
    item = request.GET.get("item", "tea")
    quantity = int(request.GET.get("quantity", "1"))
    order = Order.objects.create(item=item, quantity=quantity)
    if stock_level(item) >= quantity:
        order.mark_paid()
    waiting = Order.objects.filter(status=Order.NEW).count()
    logger.info("order %s: %s x %s, %s", order.pk, quantity, item, order.status)
    return render(request, "orders/receipt.html", {"order": order, "waiting": waiting})


def stock_level(item):
    """Asks the warehouse's stock service how many of `item` are left."""
    with urllib.request.urlopen(f"{settings.WAREHOUSE_URL}/stock/{item}", timeout=10) as response:
        return json.load(response)["stock"]
