from django.urls import path

from . import views

app_name = "shop"

urlpatterns = [
    path("", views.product, name="product"),
    path("buy/", views.buy, name="buy"),
    path("orders/<uuid:public_id>/", views.order_page, name="order"),
]
