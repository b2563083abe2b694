from django.core.asgi import get_asgi_application

application = get_asgi_application()

# As runserver's system checks do, so that no request imports the views.
import django_site.urls  # noqa: E402, F401
