"""Settings of the example shop: one app, SQLite, and tavi's middleware.

Its database and the traces go to DJANGO_SHOP_STATE (by default a folder
in the system's temporary directory); TAVI_DB_PATH, when set, names the
trace database instead.
"""

import os
import secrets
import tempfile
from pathlib import Path

STATE_DIR = Path(os.environ.get("DJANGO_SHOP_STATE", Path(tempfile.gettempdir()) / "django_shop"))
STATE_DIR.mkdir(parents=True, exist_ok=True)

# Nothing here is signed for longer than one run, so a fresh key per process
# serves unless one is given.
SECRET_KEY = os.environ.get("DJANGO_SECRET_KEY") or secrets.token_urlsafe(50)
DEBUG = False
ALLOWED_HOSTS = ["127.0.0.1", "localhost", "testserver"]

INSTALLED_APPS = ["orders"]

MIDDLEWARE = [
    # First, so that the trace covers the whole request.
    "tavi.middleware.TaviMiddleware",
    "django.middleware.security.SecurityMiddleware",
    "django.middleware.common.CommonMiddleware",
]

ROOT_URLCONF = "shop_project.urls"

TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True}]

DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": STATE_DIR / "shop.sqlite3"}}
DEFAULT_AUTO_FIELD = "django.db.models.BigAutoField"
USE_TZ = True

LOGGING = {
    "version": 1,
    "disable_existing_loggers": False,
    "handlers": {"console": {"class": "logging.StreamHandler"}},
    "loggers": {"orders": {"handlers": ["console"], "level": "INFO"}},
}

# The stock service the checkout asks; `manage.py place_order` starts one.
WAREHOUSE_URL = os.environ.get("WAREHOUSE_URL", "http://127.0.0.1:8765")

TAVI_DB_PATH = os.environ.get("TAVI_DB_PATH", STATE_DIR / "traces.sqlite3")
TAVI_USE_MSGPACK = True
