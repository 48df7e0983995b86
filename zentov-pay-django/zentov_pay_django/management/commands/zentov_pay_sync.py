from datetime import timedelta

from django.core.management.base import BaseCommand, CommandError
from django.utils import timezone

from ...models import Payment
from ...payments import PaymentError, refresh_payment


class Command(BaseCommand):
    help = "Asks the payment service (query_order) about pending payments and moves them forward."

    def add_arguments(self, parser):
        parser.add_argument("--older-than", type=int, default=0, metavar="SECONDS",
                            help="only payments created at least this long ago (default: all pending ones)")

    def handle(self, *args, older_than: int, **options):
        pending = Payment.objects.filter(state=Payment.State.PENDING, order_id__isnull=False)
        if older_than:
            pending = pending.filter(created_at__lte=timezone.now() - timedelta(seconds=older_than))
        moved = failed = checked = 0
        for payment in pending.order_by("created_at").iterator():
            checked += 1
            try:
                if refresh_payment(payment):
                    moved += 1
                    self.stdout.write(f"{payment.order_id}: {payment.state}")
            except PaymentError as exc:
                failed += 1
                self.stderr.write(f"{payment.order_id}: {exc}")
        self.stdout.write(f"{checked} pending payment(s) checked, {moved} moved on, {failed} could not be asked")
        if failed:
            raise CommandError(f"{failed} payment(s) could not be refreshed")
