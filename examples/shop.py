"""A small shop: prices a basket, applies discounts and ships in a thread.

Run it under the tracer with ``tavi run examples/shop.py``.
"""

import json
import sys
import threading
from dataclasses import dataclass


@dataclass
class Item:
    name: str
    price: float
    quantity: int


class Basket:
    def __init__(self, items):
        self.items = list(items)

    def subtotal(self):
        return sum(line_total(item) for item in self.items)

    @property
    def count(self):
        return sum(item.quantity for item in self.items)


def line_total(item):
    return round(item.price * item.quantity, 2)


def discount(subtotal, code):
    rates = {"WELCOME10": 0.10, "VIP": 0.25}
    try:
        return round(subtotal * rates[code], 2)
    except KeyError:
        raise ValueError(f"unknown discount code {code!r}") from None


def checkout(basket, code):
    subtotal = basket.subtotal()
    try:
        saved = discount(subtotal, code)
    except ValueError:
        saved = 0.0
    return {"items": basket.count, "subtotal": subtotal, "total": round(subtotal - saved, 2)}


def ship(order, log):
    log.append(json.dumps({"shipped": order["items"]}))


def main(argv):
    code = argv[1] if len(argv) > 1 else "WELCOME10"
    basket = Basket([Item("tea", 4.5, 2), Item("cups", 12.0, 1), Item("honey", 7.25, 3)])
    order = checkout(basket, code)
    log = []
    courier = threading.Thread(target=ship, args=(order, log), name="courier")
    courier.start()
    courier.join()
    print(f"total {order['total']:.2f} for {order['items']} items; {log[0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
