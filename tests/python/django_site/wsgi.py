from django.core.wsgi import get_wsgi_application

application = get_wsgi_application()

# As runserver's system checks do, so that no request imports the views.
import django_site.urls  # noqa: E402, F401
