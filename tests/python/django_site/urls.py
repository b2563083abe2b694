from django.urls import path

from django_site import views

urlpatterns = [
    path("checkout/", views.checkout, name="checkout"),
    path("broken/", views.broken, name="broken"),
    path("orders/", views.orders, name="orders"),
    path("raw/", views.raw_report, name="raw"),
    path("stream/", views.stream_orders, name="stream"),
    path("long-stream/", views.long_stream, name="long-stream"),
    path("async-orders/", views.async_orders, name="async-orders"),
    path("held/", views.held, name="held"),
    path("background/", views.background, name="background"),
    path("broken-template/", views.broken_template, name="broken-template"),
    path("order-customers/", views.order_customers, name="order-customers"),
]
