from django.db import models


class Order(models.Model):
    amount = models.DecimalField(max_digits=12, decimal_places=2)
    effects = models.IntegerField(default=0)  # one per handled event: a second would show a double effect


class Handled(models.Model):
    """The idempotent receiver's record: one row per event_id (unique), written with its effect."""

    event_id = models.UUIDField(unique=True)
    order = models.ForeignKey(Order, on_delete=models.CASCADE)
    reference = models.CharField(max_length=64)
    kind = models.CharField(max_length=16)
    event_pk = models.BigIntegerField()
    applied_at = models.FloatField()  # unix seconds: compared with the stand-in's send times
