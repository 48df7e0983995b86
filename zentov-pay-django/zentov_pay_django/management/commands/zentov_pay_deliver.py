from django.core.management.base import BaseCommand, CommandError

from ...events import redeliver


class Command(BaseCommand):
    help = "Delivers every undelivered payment event again, oldest first, until its receivers all succeed."

    def handle(self, *args, **options):
        delivered, undelivered, queued = redeliver()
        self.stdout.write(f"{delivered} event(s) delivered, {undelivered} still undelivered")
        if queued:
            self.stdout.write(f"{queued} event(s) queued for the task worker")
        if undelivered:
            raise CommandError(f"{undelivered} event(s) still undelivered: see their last_error")
