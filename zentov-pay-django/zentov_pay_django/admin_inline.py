"""The payments of a shop's own object (an order, say) on that object's admin page, through the generic relation.

    from zentov_pay_django.admin_inline import PaymentsInline

    @admin.register(Order)
    class OrderAdmin(admin.ModelAdmin):
        inlines = [PaymentsInline]

It lists the payments ``start_payment(..., for_object=order)`` started, newest
first, read-only like the app's own pages, each linked to its payment's page.
Staff see it only with the view permission on payments.
"""

from __future__ import annotations

from django.contrib import admin
from django.contrib.contenttypes.admin import GenericTabularInline
from django.utils.translation import gettext_lazy as _

from .amounts import amount_text
from .models import Payment


class PaymentsInline(GenericTabularInline):
    model = Payment
    ct_field = "content_type"
    ct_fk_field = "object_id"
    fields = ("reference", "order_id", "amount_shown", "state", "created_at", "paid_at")
    readonly_fields = fields
    extra = 0
    can_delete = False
    show_change_link = True
    verbose_name = _("payment")
    verbose_name_plural = _("payments")

    def has_add_permission(self, request, obj=None):
        return False

    def has_change_permission(self, request, obj=None):
        return False

    def has_delete_permission(self, request, obj=None):
        return False

    @admin.display(description=_("amount"), ordering="amount")
    def amount_shown(self, obj: Payment) -> str:
        return f"{amount_text(obj.amount)} {obj.currency}"
