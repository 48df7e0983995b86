from django.contrib import admin
from django.urls import include, path

import shop_pages

urlpatterns = [
    path("admin/", admin.site.urls),
    path("zentov/", include("zentov_pay_django.urls")),
    path("shop/return/<str:reference>/", shop_pages.returned),
]
