from django.db import migrations, models


class Migration(migrations.Migration):
    dependencies = [("zentov_pay_django", "0004_event_delivery")]

    operations = [
        migrations.AlterField(
            model_name="callbackreceipt",
            name="signature",
            field=models.TextField(blank=True, help_text="The signature header as received, its first 1024 characters"
                                                         " (NUL as \\x00)"),
        ),
    ]
