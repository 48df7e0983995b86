from django.urls import include, path

urlpatterns = [
    path("", include("shop.urls")),
    path("zentov/", include("zentov_pay_django.urls")),  # the service's callbacks: /zentov/notify/
]
