"""Places one order through the whole Django stack, middleware included, then
asks how many orders wait (an async view) and reads the sales report (raw
SQL, streamed)."""

import http.server
import json
import threading
from contextlib import contextmanager

from django.core.management.base import BaseCommand
from django.test import Client, override_settings


class Command(BaseCommand):
    help = ("Starts a stock service on 127.0.0.1, places one order with Django's test client, "
            "then asks for the waiting orders and the sales report.")

    def add_arguments(self, parser):
        parser.add_argument("--item", default="tea")
        parser.add_argument("--quantity", type=int, default=2)

    def handle(self, *args, item, quantity, **options):
        client = Client()
        with stock_service() as url, override_settings(WAREHOUSE_URL=url):
            response = client.get("/checkout/", {"item": item, "quantity": quantity})
        self.stdout.write(f"{response.status_code}: {response.content.decode().strip()}")
        response = client.get("/waiting/")
        self.stdout.write(f"{response.status_code}: {response.content.decode()}")
        response = client.get("/sales.csv")
        report = b"".join(response.streaming_content).decode()  # read to the end: the response closes
        self.stdout.write(f"{response.status_code}: {report.strip()}")


class StockHandler(http.server.BaseHTTPRequestHandler):
    levels = {"tea": 12, "cups": 0}

    def do_GET(self):
        item = self.path.rsplit("/", 1)[-1]
        body = json.dumps({"item": item, "stock": self.levels.get(item, 0)}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass  # keeps the command's output to the order


@contextmanager
def stock_service():
    """Serves stock levels on a free port of 127.0.0.1 in a thread; yields its URL."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StockHandler)
    thread = threading.Thread(target=server.serve_forever, name="stock-service", daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
