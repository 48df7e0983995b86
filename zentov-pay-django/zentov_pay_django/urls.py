from django.urls import path

from . import views

app_name = "zentov_pay_django"

urlpatterns = [
    path("notify/", views.notify, name="notify"),
    path("status/<path:token>/", views.status, name="status"),
]
