"""The view under test. With PRODUCTS products it makes one query, renders
one template and calls its own functions 4 * PRODUCTS + 2 times, the view
included: 2 * (4 * PRODUCTS + 2) recorded events, 204 for 25 products."""

from django.shortcuts import render

from bench_site.models import Product

PRODUCTS = 25
TAX_RATE = 0.2


def catalogue(request):
    products = list(Product.objects.order_by("id")[:PRODUCTS])
    lines = [catalogue_line(product) for product in products]
    context = {"title": "Catalogue", "lines": lines, "total": total(lines)}
    return render(request, "bench_site/catalogue.html", context)


def catalogue_line(product):
    return {"name": product.name, "price": format_price(with_tax(product.price_cents)),
            "low": is_low(product.stock)}


def with_tax(cents):
    return round(cents * (1 + TAX_RATE))


def format_price(cents):
    return f"{cents // 100}.{cents % 100:02d}"


def is_low(stock):
    return stock < 5


def total(lines):
    return len(lines)
