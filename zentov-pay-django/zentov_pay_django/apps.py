from django.apps import AppConfig


class ZentovPayConfig(AppConfig):
    name = "zentov_pay_django"
    verbose_name = "Zentov Pay"
    default_auto_field = "django.db.models.BigAutoField"

    def ready(self) -> None:
        from . import checks  # noqa: F401  (registers the system checks)
