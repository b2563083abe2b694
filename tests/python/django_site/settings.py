"""Settings for serving the test site with a real server (runserver or an
ASGI server). The site's database and the traces go to the directory named
by TAVI_TEST_STATE."""

import os
import secrets

STATE = os.environ["TAVI_TEST_STATE"]

DEBUG = False
SECRET_KEY = secrets.token_urlsafe(32)  # nothing signed outlives the test
ALLOWED_HOSTS = ["127.0.0.1"]
INSTALLED_APPS = ["django_site"]
DATABASES = {"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": os.path.join(STATE, "site.sqlite3")}}
DEFAULT_AUTO_FIELD = "django.db.models.AutoField"
MIDDLEWARE = ["tavi.middleware.TaviMiddleware"]
ROOT_URLCONF = "django_site.urls"
TEMPLATES = [{"BACKEND": "django.template.backends.django.DjangoTemplates", "APP_DIRS": True}]
TAVI_DB_PATH = os.environ.get("TAVI_TEST_DB_PATH", os.path.join(STATE, "traces.sqlite3"))
if "TAVI_TEST_BUSY_TIMEOUT" in os.environ:
    TAVI_SQLITE_BUSY_TIMEOUT = int(os.environ["TAVI_TEST_BUSY_TIMEOUT"])
TAVI_ENGINE = os.environ.get("TAVI_TEST_ENGINE", "auto")
