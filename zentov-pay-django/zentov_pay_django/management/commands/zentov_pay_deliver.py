import datetime
import uuid

from django.conf import settings
from django.core.management.base import BaseCommand, CommandError
from django.db.models import Q
from django.utils.dateparse import parse_date, parse_datetime
from django.utils import timezone

from ...events import redeliver, send_again
from ...models import PaymentEvent


def _moment(value: str):
    """An ISO date or date and time; a naive one is in the current time zone.

    As the database compares it: aware with USE_TZ, else naive (an aware one turned to the default time zone).
    """
    moment = parse_datetime(value)
    if moment is None and (day := parse_date(value)) is not None:
        moment = datetime.datetime.combine(day, datetime.time.min)
    if moment is None:
        raise ValueError(value)
    if settings.USE_TZ:
        return timezone.make_aware(moment) if timezone.is_naive(moment) else moment
    return moment if timezone.is_naive(moment) else timezone.make_naive(moment, timezone.get_default_timezone())


def _event_id(value: str) -> uuid.UUID:
    return uuid.UUID(value)


class Command(BaseCommand):
    help = ("Delivers every undelivered payment event nobody is delivering now again, oldest first (with TASKS set:"
            " queues for the task worker those whose delivery failed or whose deliverer died, and those written"
            " longer than ZENTOV_PAY['DELIVERY_LEASE'] ago); exits 1 while some need a person (a receiver raised,"
            " or one has waited longer than the lease). With --again, sends events already delivered to their"
            " receivers again, chosen by --event, --payment, --since and --until (after receivers were missing).")

    def add_arguments(self, parser):
        parser.add_argument("--again", action="store_true",
                            help="send delivered events again (same event_id): those --event, --payment, --since"
                                 " and --until choose (all of them must hold; at least one is needed)")
        parser.add_argument("--event", action="append", default=[], type=_event_id, metavar="EVENT_ID",
                            help="an event's event_id (a UUID); may be repeated")
        parser.add_argument("--payment", action="append", default=[], metavar="PAYMENT",
                            help="a payment's reference or service order id: its events; may be repeated")
        parser.add_argument("--since", type=_moment, metavar="WHEN",
                            help="events written at or after this ISO date or date and time (naive: TIME_ZONE)")
        parser.add_argument("--until", type=_moment, metavar="WHEN", help="events written before this")

    def handle(self, *args, **options):
        chosen = [options["event"], options["payment"], options["since"], options["until"]]
        if not options["again"]:
            if any(chosen):
                raise CommandError("--event, --payment, --since and --until choose events to send again: add"
                                   " --again")
            return self._undelivered()
        if not any(chosen):
            raise CommandError("--again sends delivered events again: choose them with --event, --payment, --since"
                               " or --until")
        events = PaymentEvent.objects.all()
        if options["event"]:
            events = events.filter(event_id__in=options["event"])
        if options["payment"]:
            events = events.filter(Q(payment__reference__in=options["payment"])
                                   | Q(payment__order_id__in=options["payment"]))
        if options["since"]:
            events = events.filter(created_at__gte=options["since"])
        if options["until"]:
            events = events.filter(created_at__lt=options["until"])
        result = send_again(events)
        self.stdout.write(f"{result.reopened} delivered event(s) to be sent again: {result.delivered} delivered,"
                          f" {result.undelivered} still undelivered")
        if result.queued:
            self.stdout.write(f"{result.queued} event(s) queued for the task worker")
        if result.held:
            self.stdout.write(f"{result.held} event(s) left alone: their payment's receivers are running now;"
                              " run this again later")
        if result.undelivered:
            raise CommandError(f"{result.undelivered} event(s) still undelivered: see their last_error")

    def _undelivered(self):
        delivered, undelivered, queued = redeliver()
        self.stdout.write(f"{delivered} event(s) delivered, {undelivered} still undelivered")
        if queued:
            self.stdout.write(f"{queued} event(s) queued for the task worker")
        if undelivered:
            raise CommandError(f"{undelivered} event(s) still undelivered: see their last_error, and whether a task"
                               " worker is running")
