from django.apps import AppConfig


class SoakShopConfig(AppConfig):
    name = "soakshop"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self):
        from . import receivers  # noqa: F401  (the web workers and the task workers alike)
