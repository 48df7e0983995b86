from django.urls import include, path

from . import views

urlpatterns = [
    path("zentov/", include("zentov_pay_django.urls")),
    path("orders/<int:order_id>/buy/", views.buy),
    path("orders/<int:order_id>/return/", views.returned),
]
