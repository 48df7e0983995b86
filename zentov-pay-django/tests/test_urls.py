from django.contrib import admin
from django.urls import include, path

urlpatterns = [
    path("admin/", admin.site.urls),
    path("zentov/", include("zentov_pay_django.urls")),
]
