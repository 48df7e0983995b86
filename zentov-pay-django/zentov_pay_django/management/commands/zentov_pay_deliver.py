from django.core.management.base import BaseCommand, CommandError

from ...events import redeliver


class Command(BaseCommand):
    help = ("Delivers every undelivered payment event nobody is delivering now again, oldest first (with TASKS set:"
            " queues for the task worker those whose delivery failed or whose deliverer died, and those written"
            " longer than ZENTOV_PAY['DELIVERY_LEASE'] ago); exits 1 while some need a person (a receiver raised,"
            " or one has waited longer than the lease).")

    def handle(self, *args, **options):
        delivered, undelivered, queued = redeliver()
        self.stdout.write(f"{delivered} event(s) delivered, {undelivered} still undelivered")
        if queued:
            self.stdout.write(f"{queued} event(s) queued for the task worker")
        if undelivered:
            raise CommandError(f"{undelivered} event(s) still undelivered: see their last_error, and whether a task"
                               " worker is running")
