from django.dispatch import receiver

from zentov_pay_django.signals import payment_paid

from .models import Order


@receiver(payment_paid)
def mark_paid(sender, payment, event, **kwargs):
    # Runs once the paid state is committed. It may run again for the same
    # event (delivery is at least once): marking an order paid twice is harmless.
    Order.objects.filter(pk=payment.object_id).update(paid=True)
