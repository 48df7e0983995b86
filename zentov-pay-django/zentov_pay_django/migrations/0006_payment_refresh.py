from django.db import migrations, models


class Migration(migrations.Migration):
    dependencies = [("zentov_pay_django", "0005_receipts")]

    operations = [
        migrations.AddField(
            model_name="payment",
            name="refreshed_at",
            field=models.DateTimeField(blank=True, null=True),
        ),
        migrations.AddField(
            model_name="payment",
            name="contradictions",
            field=models.JSONField(blank=True, default=list),
        ),
    ]
