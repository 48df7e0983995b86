"""Read-only admin pages: payments, the receipts of every callback, and the events sent to the shop's code.

Nothing can be added, changed or deleted here: a payment changes only through
the service, and receipts and events are its audit trail (``zentov_pay_prune``
removes old ones).
"""

from django.contrib import admin, messages
from django.utils.translation import gettext
from django.utils.translation import gettext_lazy as _

from .amounts import amount_text
from .models import CallbackReceipt, Payment, PaymentEvent
from .refresh import refresh_each


class ReadOnly:
    def has_add_permission(self, request, obj=None):
        return False

    def has_change_permission(self, request, obj=None):
        return False

    def has_delete_permission(self, request, obj=None):
        return False


class ReceiptInline(ReadOnly, admin.TabularInline):
    model = CallbackReceipt
    fields = ("received_at", "status", "notify_id", "verified", "outcome", "detail")
    readonly_fields = fields
    extra = 0
    show_change_link = True


class EventInline(ReadOnly, admin.TabularInline):
    model = PaymentEvent
    fields = ("created_at", "kind", "event_id", "delivered_at", "superseded", "attempts", "last_error", "claimed_by",
              "claimed_until", "detail")
    readonly_fields = fields
    extra = 0


class UndeliveredFilter(admin.SimpleListFilter):
    title = _("events")
    parameter_name = "events"

    def lookups(self, request, model_admin):
        return [("undelivered", _("with undelivered events"))]

    def queryset(self, request, queryset):
        if self.value() == "undelivered":
            return queryset.filter(events__delivered_at__isnull=True).distinct()
        return queryset


class AnomalyFilter(admin.SimpleListFilter):
    title = _("anomalies")
    parameter_name = "anomalies"

    def lookups(self, request, model_admin):
        return [("yes", _("with anomalies"))]

    def queryset(self, request, queryset):
        if self.value() == "yes":
            return queryset.filter(events__kind="anomaly").distinct()
        return queryset


@admin.register(Payment)
class PaymentAdmin(ReadOnly, admin.ModelAdmin):
    list_display = ("reference", "order_id", "amount_shown", "mode", "state", "created_at", "paid_at")
    list_filter = ("state", UndeliveredFilter, AnomalyFilter, "mode", "currency")
    search_fields = ("order_id", "reference")
    date_hierarchy = "created_at"
    fields = ("reference", "order_id", "amount_shown", "currency", "recipient", "mode", "return_url", "pay_url",
              "state", "reason", "settle_amount_shown", "pay_status", "pay_status_text", "settle_status",
              "settle_status_text", "refund_status", "refund_status_text", "created_at", "updated_at", "paid_at",
              "refreshed_at")
    readonly_fields = fields
    inlines = [EventInline, ReceiptInline]
    actions = ["refresh_from_service"]

    @admin.display(description=_("amount"), ordering="amount")
    def amount_shown(self, obj):
        return f"{amount_text(obj.amount)} {obj.currency}"

    @admin.display(description=_("settle amount"))
    def settle_amount_shown(self, obj):
        return "" if obj.settle_amount is None else f"{amount_text(obj.settle_amount)} {obj.currency}"

    def has_refresh_permission(self, request):
        # "Delete selected" needs the delete permission, which nobody has; the refresh needs only view.
        return self.has_view_permission(request)

    @admin.action(description=_("Refresh from the payment service (query_order)"), permissions=["refresh"])
    def refresh_from_service(self, request, queryset):
        def report(payment, message):
            self.message_user(request, f"{payment}: {message}", messages.ERROR)

        def moved_on(payment):
            self.message_user(request, gettext("%(payment)s: moved on to %(state)s")
                              % {"payment": payment, "state": payment.get_state_display()}, messages.INFO)

        moved, unchanged, failed, _ = refresh_each(queryset, report, moved_on)
        self.message_user(request, gettext("%(moved)d payment(s) moved on, %(unchanged)d unchanged.")
                          % {"moved": moved, "unchanged": unchanged}, messages.SUCCESS)


@admin.register(CallbackReceipt)
class CallbackReceiptAdmin(ReadOnly, admin.ModelAdmin):
    list_display = ("received_at", "order_id", "status", "notify_id", "verified", "outcome", "payment")
    list_filter = ("outcome", "verified", "status")
    search_fields = ("order_id", "notify_id", "body_sha256")
    date_hierarchy = "received_at"
    fields = ("received_at", "verified", "outcome", "detail", "order_id", "status", "notify_id", "payment",
              "signature", "body_length", "body_sha256", "body_text")
    readonly_fields = fields

    @admin.display(description=_("body"))
    def body_text(self, obj):
        return obj.body_text


@admin.register(PaymentEvent)
class PaymentEventAdmin(ReadOnly, admin.ModelAdmin):
    list_display = ("created_at", "kind", "payment", "event_id", "delivered_at", "superseded", "attempts")
    list_filter = ("kind", ("delivered_at", admin.EmptyFieldListFilter), "superseded")
    search_fields = ("event_id", "payment__order_id", "payment__reference")
    fields = ("event_id", "payment", "kind", "skipped", "detail", "created_at", "delivered_at", "superseded",
              "attempts", "last_error", "claimed_by", "claimed_until")
    readonly_fields = fields
    actions = ["send_again"]

    def has_send_again_permission(self, request):
        # Receivers run again (an order may ship again): the model's change permission, which the pages never use.
        return request.user.has_perm("zentov_pay_django.change_paymentevent")

    @admin.action(description=_("Send again to the receivers (same event id)"), permissions=["send_again"])
    def send_again(self, request, queryset):
        from .events import send_again

        result = send_again(queryset)
        self.message_user(request, gettext(
            "%(reopened)d event(s) sent again: %(delivered)d delivered, %(undelivered)d still undelivered,"
            " %(queued)d queued for the task worker, %(held)d left alone while their payment's receivers run.")
            % result._asdict(), messages.WARNING if result.undelivered or result.held else messages.SUCCESS)
