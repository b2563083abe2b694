from django.urls import path

from bench_site.views import catalogue

urlpatterns = [path("catalogue/", catalogue)]
