import time
from datetime import timedelta

from django.core.management.base import BaseCommand, CommandError
from django.db.models import F
from django.utils import timezone

from ... import states
from ...callbacks import apply_unmatched
from ...conf import get_config
from ...events import redeliver
from ...models import Payment
from ...refresh import fail_never_opened, refresh_each
from ...retention import prune, prune_unmatched, unmatched_days
from ...transport import call_limit

LEFT_OVER = 3  # the exit status of a run that did all it started but left payments for the next run


class Command(BaseCommand):
    help = ("Asks the payment service (query_order) about every payment not final yet, longest-unasked first and"
            " within ZENTOV_PAY['SYNC_SECONDS'], and moves it forward; fails payments that never got an order id"
            " once no start_payment can still be waiting for one; applies kept callbacks whose payment now exists,"
            " delivers undelivered events again and prunes old receipts (ZENTOV_PAY['RETENTION_DAYS'])."
            " Exits 1 when a payment could not be refreshed or an event is undelivered, 3 when the time ran out"
            " and payments were left for the next run.")

    def add_arguments(self, parser):
        parser.add_argument("--older-than", type=int, default=0, metavar="SECONDS",
                            help="only payments created at least this long ago (default: all not final)")
        parser.add_argument("--seconds", type=float, default=None, metavar="SECONDS",
                            help="the time this run may take (default ZENTOV_PAY['SYNC_SECONDS']); no call to the"
                                 " service starts in its last TIMEOUT seconds (its last half, when shorter)")

    def handle(self, *args, older_than: int, seconds: float | None, **options):
        started = time.monotonic()
        if seconds is None:
            seconds = get_config().sync_seconds
        if not 0 <= seconds < float("inf"):
            raise CommandError(f"--seconds must be a number of seconds, 0 or more, not {seconds!r}")
        # No call starts unless it can end in time: one call takes TIMEOUT at most.
        until = started + seconds - min(call_limit(), seconds / 2)

        for payment in fail_never_opened():
            self.stdout.write(f"{payment.reference}: failed (never opened, no order id)")

        open_payments = Payment.objects.filter(state__in=states.NOT_FINAL, order_id__isnull=False)
        if older_than:
            open_payments = open_payments.filter(created_at__lte=timezone.now() - timedelta(seconds=older_than))
        # Longest-unasked first: a run that stops early leaves others than the last one did.
        open_payments = open_payments.order_by(F("refreshed_at").asc(nulls_first=True), "created_at", "pk")

        def report(payment, message):
            self.stderr.write(f"{payment.order_id}: {message}")

        def moved_on(payment):
            self.stdout.write(f"{payment.order_id}: {payment.state}")

        moved, unchanged, failed, left = refresh_each(open_payments.iterator(), report, moved_on, until=until)
        self.stdout.write(f"{moved + unchanged + failed} payment(s) checked, {moved} moved on,"
                          f" {failed} could not be refreshed")
        if left:
            self.stdout.write(f"{left} payment(s) left for the next run: the run's {seconds:g} s were used up")
        applied = apply_unmatched()
        if applied:
            self.stdout.write(f"{applied} kept callback(s) applied")
        dropped, _ = prune_unmatched()
        if dropped:
            self.stdout.write(f"dropped {dropped} kept callback(s) older than {unmatched_days()} days for orders"
                              " no payment names")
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
            raise CommandError(f"{failed} payment(s) could not be refreshed, {undelivered} event(s) undelivered"
                               + (f", {left} left for the next run" if left else ""))
        if left:
            raise CommandError(f"{left} payment(s) left for the next run (run more often, or give it more"
                               " --seconds)", returncode=LEFT_OVER)
