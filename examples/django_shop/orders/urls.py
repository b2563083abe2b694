from django.urls import path

from orders import views

urlpatterns = [
    path("checkout/", views.checkout, name="checkout"),
    path("waiting/", views.waiting, name="waiting"),
    path("sales.csv", views.sales, name="sales"),
]
