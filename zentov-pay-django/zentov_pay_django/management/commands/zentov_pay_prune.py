from django.core.management.base import BaseCommand, CommandError

from ...conf import get_config
from ...retention import prune


class Command(BaseCommand):
    help = "Deletes callback receipts and delivered events older than a number of days (undelivered events stay)."

    def add_arguments(self, parser):
        parser.add_argument("--days", type=int, default=None,
                            help="how old, in days (default: ZENTOV_PAY['RETENTION_DAYS'])")

    def handle(self, *args, days, **options):
        days = days or get_config().retention_days
        if not days or days < 1:
            raise CommandError("give --days N (at least 1) or set ZENTOV_PAY['RETENTION_DAYS']")
        receipts, events = prune(days)
        self.stdout.write(f"pruned {receipts} receipt(s) and {events} delivered event(s) older than {days} days")
