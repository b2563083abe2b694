from django.urls import path

from django_site import views

urlpatterns = [
    path("checkout/", views.checkout, name="checkout"),
    path("broken/", views.broken, name="broken"),
    path("orders/", views.orders, name="orders"),
]
