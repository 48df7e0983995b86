from django.core.management.base import BaseCommand, CommandError

from ...conf import get_config
from ...retention import MAX_DAYS, kept_unmatched, prune, prune_unmatched, unmatched_days


class Command(BaseCommand):
    help = ("Deletes callback receipts and delivered events older than a number of days (undelivered events"
            " stay); kept callbacks wait for their payment until ZENTOV_PAY['UNMATCHED_DAYS'].")

    def add_arguments(self, parser):
        parser.add_argument("--days", type=int, default=None,
                            help=f"how old, in days, 1 to {MAX_DAYS} (default: ZENTOV_PAY['RETENTION_DAYS'])")

    def handle(self, *args, days, **options):
        if days is None:
            days = get_config().retention_days
            if days is None:
                raise CommandError("give --days N (at least 1) or set ZENTOV_PAY['RETENTION_DAYS']")
        if isinstance(days, bool) or not isinstance(days, int) or not 1 <= days <= MAX_DAYS:
            raise CommandError(f"--days must be a whole number of days from 1 to {MAX_DAYS}, not {days!r}")
        receipts, events = prune(days)
        self.stdout.write(f"pruned {receipts} receipt(s) and {events} delivered event(s) older than {days} days")
        dropped, statuses = prune_unmatched(days)
        waiting = unmatched_days(days)
        if dropped:
            counts = ", ".join(f"{status or '?'} {n}" for status, n in sorted(statuses.items()))
            self.stdout.write(f"dropped {dropped} kept callback(s) ({counts}) older than {waiting} days for orders"
                              " no payment names")
        kept = kept_unmatched(days)
        if kept:
            self.stdout.write(f"kept {kept} callback(s) older than {days} days not applied yet (outcome unmatched);"
                              f" those for orders no payment names are dropped after {waiting} days")
