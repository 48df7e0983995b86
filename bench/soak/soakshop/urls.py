from django.urls import include, path

from . import views

urlpatterns = [
    path("buy/", views.buy),
    path("abuy/", views.abuy),
    path("minimal/notify/", views.minimal_notify),
    path("same-rows/notify/", views.same_rows_notify),
    path("zentov/", include("zentov_pay_django.urls")),
]
