from django.urls import include, path

from shop import views

urlpatterns = [
    path("orders/<int:pk>/", views.order, name="order"),
    path("orders/<int:pk>/buy/", views.buy, name="buy"),
    path("orders/<int:pk>/return/", views.returned, name="returned"),
    # The app's /zentov/notify/ and /zentov/status/<token>/:
    path("zentov/", include("zentov_pay_django.urls")),
]
