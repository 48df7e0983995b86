"""A small shop on zentov_pay_django, type-checked by tests/test_django_typing.py (mypy with django-stubs, pyright)."""
