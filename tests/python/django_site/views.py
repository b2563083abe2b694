import asyncio
import json
import threading
from concurrent.futures import ThreadPoolExecutor
import logging
import pathlib
import urllib.request

from django.conf import settings
from django.db import connection
from django.http import JsonResponse, StreamingHttpResponse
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


def raw_report(request):
    with connection.cursor() as cursor:
        cursor.execute("UPDATE django_site_order SET quantity = quantity + %s WHERE item = %s", [1, "tea"])
        cursor.executemany("INSERT INTO django_site_customer (name) VALUES (%s)", [("Bo",), ("Cy",)])
    customers = Customer.objects.raw("SELECT id, name FROM django_site_customer ORDER BY id")
    return JsonResponse({"names": [customer.name for customer in customers]})


def stream_orders(request):
    return StreamingHttpResponse(order_lines())


def order_lines():
    for order in Order.objects.order_by("pk"):  # the query runs as the response is streamed
        yield f"{order.item}\n"


def long_stream(request):
    return StreamingHttpResponse(chunks(int(request.GET.get("count", 200))))


def chunks(count):
    for number in range(count):
        yield b"%08d" % number * 8192  # 64 KiB each: more than a socket holds


async def async_orders(request):
    """Async: it waits for its twin (the other name) to be running too, so
    that the two requests interleave on one event loop."""
    name = request.GET["name"]
    arrived = await check_in(name)
    count = await Order.objects.acount()  # the ORM runs in a thread of asgiref's
    return JsonResponse({"name": name, "orders": count, "twin_seen": arrived})


_arrivals = {}


async def check_in(name):
    _arrivals[name] = True
    for _ in range(200):  # up to 2 s
        if len(_arrivals) >= 2:
            return True
        await asyncio.sleep(0.01)
    return False


async def held(request):
    """Async: tells the test it has arrived, then waits for the test to let
    it go, both through files in the site's state directory, and wakes up."""
    name = request.GET["name"]
    state = pathlib.Path(settings.STATE)
    (state / f"{name}.arrived").touch()
    for _ in range(3000):  # up to 30 s
        if (state / f"{name}.go").exists():
            return JsonResponse({"name": name, "woke": wake_up(name)})
        await asyncio.sleep(0.01)
    return JsonResponse({"name": name, "woke": None})


def wake_up(name):
    return f"{name} woke up"


# A pool the site keeps between requests: its one thread, started by the
# first request that submits, runs the tasks of every request.
POOL = ThreadPoolExecutor(1)


def background(request):
    tag = request.GET["tag"]
    done = []
    worker = threading.Thread(target=note_done, args=(done, f"{tag} in a thread"))
    worker.start()
    worker.join()
    done.append(POOL.submit(describe, f"{tag} in the pool").result())
    return JsonResponse({"done": done})


def note_done(done, what):
    done.append(describe(what))


def describe(what):
    return f"{what}: done"


def broken_template(request):
    return render(request, "django_site/broken.html", {"order": None})  # its {% if %} is never closed


def order_customers(request):
    """Who ordered what, one customer read per order: a query for the orders,
    then one more for each of them (the N+1 pattern)."""
    lines = []
    for order in Order.objects.order_by("pk"):
        lines.append(f"{order.item}: {order.customer.name}")  # mark: customer-per-order
    return JsonResponse({"lines": lines})
