from django.contrib import admin, messages

from .models import CallbackReceipt, Payment
from .payments import PaymentError, refresh_payment


class ReceiptInline(admin.TabularInline):
    model = CallbackReceipt
    fields = ("received_at", "status", "notify_id", "verified", "outcome", "detail")
    readonly_fields = fields
    extra = 0
    can_delete = False
    show_change_link = True

    def has_add_permission(self, request, obj=None):
        return False


@admin.register(Payment)
class PaymentAdmin(admin.ModelAdmin):
    list_display = ("reference", "order_id", "amount", "currency", "mode", "state", "created_at", "paid_at")
    list_filter = ("state", "mode", "currency")
    search_fields = ("order_id", "reference")
    date_hierarchy = "created_at"
    readonly_fields = [f.name for f in Payment._meta.fields]
    inlines = [ReceiptInline]
    actions = ["refresh_from_service"]

    def has_add_permission(self, request):
        return False  # payments are opened with start_payment

    @admin.action(description="Refresh from the payment service (query_order)")
    def refresh_from_service(self, request, queryset):
        moved = unchanged = 0
        for payment in queryset:
            try:
                if refresh_payment(payment):
                    moved += 1
                else:
                    unchanged += 1
            except PaymentError as exc:
                self.message_user(request, f"{payment}: {exc}", messages.ERROR)
        self.message_user(request, f"{moved} payment(s) moved on, {unchanged} unchanged.", messages.SUCCESS)


@admin.register(CallbackReceipt)
class CallbackReceiptAdmin(admin.ModelAdmin):
    list_display = ("received_at", "order_id", "status", "notify_id", "verified", "outcome", "payment")
    list_filter = ("outcome", "verified", "status")
    search_fields = ("order_id", "notify_id")
    date_hierarchy = "received_at"
    fields = ("received_at", "verified", "outcome", "detail", "order_id", "status", "notify_id", "payment",
              "signature", "body_text")
    readonly_fields = fields

    def has_add_permission(self, request):
        return False

    def has_change_permission(self, request, obj=None):
        return False

    @admin.display(description="body")
    def body_text(self, obj):
        return obj.body_text
