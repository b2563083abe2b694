import json
import logging
import urllib.request

from django.conf import settings
from django.db import connection
from django.http import JsonResponse, StreamingHttpResponse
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


async def waiting(request):
    """An async view: Django runs it on an event loop, the query in a thread."""
    count = await Order.objects.filter(status=Order.NEW).acount()
    return JsonResponse({"waiting": count})


def sales(request):
    """Paid quantities per item, as CSV streamed line by line, from raw SQL."""
    with connection.cursor() as cursor:
        cursor.execute(
            "SELECT item, SUM(quantity) FROM orders_order WHERE status = %s GROUP BY item ORDER BY item",
            [Order.PAID],
        )
        rows = cursor.fetchall()
    return StreamingHttpResponse(csv_lines(rows), content_type="text/csv")


def csv_lines(rows):
    yield "item,quantity\n"
    for item, quantity in rows:
        yield f"{item},{quantity}\n"
