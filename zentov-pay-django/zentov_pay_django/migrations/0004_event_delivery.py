from django.db import migrations, models


class Migration(migrations.Migration):
    dependencies = [("zentov_pay_django", "0003_for_object")]

    operations = [
        migrations.AddField(
            model_name="paymentevent",
            name="claimed_by",
            field=models.CharField(blank=True, max_length=255,
                                   help_text="The deliverer running its receivers now (host:process:attempt)"),
        ),
        migrations.AddField(
            model_name="paymentevent",
            name="claimed_until",
            field=models.DateTimeField(blank=True, null=True,
                                       help_text="When that deliverer's hold runs out (ZENTOV_PAY['DELIVERY_LEASE'])"),
        ),
        migrations.AlterField(
            model_name="paymentevent",
            name="last_error",
            field=models.TextField(blank=True, help_text="Why its last delivery failed; empty once delivered"),
        ),
    ]
