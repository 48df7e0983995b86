from datetime import timedelta

from django.core.management.base import BaseCommand, CommandError
from django.utils import timezone

from ... import states
from ...callbacks import apply_unmatched
from ...conf import get_config
from ...events import redeliver
from ...models import Payment
from ...refresh import refresh_each
from ...retention import prune


class Command(BaseCommand):
    help = ("Asks the payment service (query_order) about every payment not final yet and moves it forward,"
            " applies kept callbacks whose payment now exists, delivers undelivered events again and prunes"
            " old receipts (ZENTOV_PAY['RETENTION_DAYS']).")

    def add_arguments(self, parser):
        parser.add_argument("--older-than", type=int, default=0, metavar="SECONDS",
                            help="only payments created at least this long ago (default: all not final)")

    def handle(self, *args, older_than: int, **options):
        open_payments = Payment.objects.filter(state__in=states.NOT_FINAL, order_id__isnull=False)
        if older_than:
            open_payments = open_payments.filter(created_at__lte=timezone.now() - timedelta(seconds=older_than))

        def report(payment, message):
            self.stderr.write(f"{payment.order_id}: {message}")

        def moved_on(payment):
            self.stdout.write(f"{payment.order_id}: {payment.state}")

        moved, unchanged, failed = refresh_each(open_payments.order_by("created_at").iterator(), report, moved_on)
        self.stdout.write(f"{moved + unchanged + failed} payment(s) checked, {moved} moved on,"
                          f" {failed} could not be refreshed")
        applied = apply_unmatched()
        if applied:
            self.stdout.write(f"{applied} kept callback(s) applied")
        delivered, undelivered, queued = redeliver()
        if delivered or undelivered:
            self.stdout.write(f"{delivered} event(s) delivered, {undelivered} still undelivered")
        if queued:
            self.stdout.write(f"{queued} undelivered event(s) queued for the task worker")
        days = get_config().retention_days
        if days:
            receipts, events = prune(days)
            self.stdout.write(f"pruned {receipts} receipt(s) and {events} delivered event(s) older than {days} days")
        if failed or undelivered:
            raise CommandError(f"{failed} payment(s) could not be refreshed, {undelivered} event(s) undelivered")
