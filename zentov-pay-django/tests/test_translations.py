"""The app in Simplified Chinese: its catalogue (compiled at wheel build time) covers every text and renders.

Installed from its wheel (as scripts/test-django.sh installs it), the app must
carry ``locale/zh_Hans/LC_MESSAGES/django.mo`` and the tests read that file;
from a source or editable install, the catalogue is compiled here by the
build's own compiler (``setup.py``) and given to Django through LOCALE_PATHS.
"""

from __future__ import annotations

import gettext
import importlib.util
import io
import json
import re
import shutil
import subprocess
import sys
from decimal import Decimal
from importlib import metadata
from pathlib import Path

import pytest
import zentov_pay_django
from django.template import Context, Template
from django.test import override_settings
from django.utils import translation
from zentov_pay_django import states
from zentov_pay_django.models import CallbackReceipt, Payment, PaymentEvent
from zentov_pay_django.returns import status_data, status_url

PROJECT = Path(__file__).resolve().parents[1]  # zentov-pay-django/, with setup.py and the package's source
SOURCE = PROJECT / "zentov_pay_django"
PO = SOURCE / "locale" / "zh_Hans" / "LC_MESSAGES" / "django.po"
MO = "zentov_pay_django/locale/zh_Hans/LC_MESSAGES/django.mo"
PLACEHOLDER = re.compile(r"%\(\w+\)[sd]")


def _setup_module():
    loading = importlib.util.spec_from_file_location("zentov_pay_django_setup", PROJECT / "setup.py")
    module = importlib.util.module_from_spec(loading)
    loading.loader.exec_module(module)  # not __main__: defines the compiler, builds nothing
    return module


build = _setup_module()


def _installed_from_wheel() -> bool:
    """Whether the package imported is the files a wheel installed (not an editable install, not a source tree)."""
    try:
        dist = metadata.distribution("zentov-pay-django")
    except metadata.PackageNotFoundError:
        return False
    init = "zentov_pay_django/__init__.py"
    return dist.read_text("WHEEL") is not None and any(str(path) == init for path in dist.files or ()) and \
        Path(dist.locate_file(init)).resolve() == Path(zentov_pay_django.__file__).resolve()


@pytest.fixture(scope="module")
def chinese(tmp_path_factory):
    """Django with the app's zh_Hans catalogue: the wheel's own, or compiled from the source here."""
    if _installed_from_wheel():
        assert (Path(zentov_pay_django.__file__).parent / MO.split("/", 1)[1]).is_file(), \
            "the app was installed from a wheel without its compiled catalogue"
        yield
        return
    built = tmp_path_factory.mktemp("catalogue")
    build.compile_catalogues(SOURCE, built)
    with override_settings(LOCALE_PATHS=[str(built / "locale")]):
        yield


# -- the catalogue itself -------------------------------------------------------


def test_every_text_in_the_code_is_in_the_catalogue_and_translated(tmp_path):
    """makemessages over a copy of the source finds exactly the catalogue's texts, each translated once."""
    from django.core.management import call_command

    if shutil.which("xgettext") is None or shutil.which("msgmerge") is None:
        pytest.skip("GNU gettext is not installed (apt-get install gettext)")
    copy = tmp_path / "zentov_pay_django"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("__pycache__", "*.mo"))
    with pytest.MonkeyPatch.context() as patch:
        patch.chdir(copy)
        call_command("makemessages", locale=["zh_Hans"], no_obsolete=True, verbosity=0)
    extracted = {(e["msgctxt"], e["msgid"]) for e in build.read_po((copy / PO.relative_to(SOURCE)).read_text("utf-8"))}
    ours = build.read_po(PO.read_text(encoding="utf-8"))
    assert extracted - {(e["msgctxt"], e["msgid"]) for e in ours} == set(), "texts missing from django.po"
    assert {(e["msgctxt"], e["msgid"]) for e in ours} - extracted == set(), "texts in django.po the code no longer has"
    untranslated = [e["msgid"] for e in ours if e["msgid"] and (e["fuzzy"] or not all(e["msgstr"].values()))]
    assert untranslated == []
    for entry in ours:  # a translation keeps every placeholder of its text, or rendering it raises
        for text in entry["msgstr"].values():
            assert sorted(PLACEHOLDER.findall(text)) == sorted(PLACEHOLDER.findall(entry["msgid"])), entry["msgid"]


CATALOGUE_FORMS = r'''
# a comment
msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

#: a.py
msgid "plain"
msgstr "平"

msgid "say \"hi\"\n"
"on two lines"
msgstr "说 \"嗨\"\n"
"两行"

msgctxt "state"
msgid "Paid"
msgstr "已支付"

msgid "Paid"
msgstr "付了"

msgid "%(n)d payment"
msgid_plural "%(n)d payments"
msgstr[0] "%(n)d 笔"
msgstr[1] "%(n)d 笔支付"

#, fuzzy, python-format
msgid "a guess"
msgstr "猜的"

msgid "not yet"
msgstr ""

#~ msgid "gone"
#~ msgstr "没了"
'''


def test_the_compiler_reads_every_form_a_catalogue_uses():
    catalogue = gettext.GNUTranslations(io.BytesIO(build.compile_po(CATALOGUE_FORMS)))
    assert [catalogue.gettext("plain"), catalogue.gettext('say "hi"\non two lines'), catalogue.pgettext("state", "Paid"),
            catalogue.gettext("Paid"), catalogue.ngettext("%(n)d payment", "%(n)d payments", 1),
            catalogue.ngettext("%(n)d payment", "%(n)d payments", 2)] == \
        ["平", '说 "嗨"\n两行', "已支付", "付了", "%(n)d 笔", "%(n)d 笔支付"]
    # a fuzzy or empty translation is left out (English shows), an obsolete one is gone
    assert [catalogue.gettext(text) for text in ("a guess", "not yet", "gone")] == ["a guess", "not yet", "gone"]
    assert catalogue.info()["content-type"] == "text/plain; charset=UTF-8"


@pytest.mark.parametrize("line", ['msgid unquoted', 'msgstr "open', 'msgstrx "a"', 'msgstr[x] "a"'])
def test_the_compiler_refuses_a_line_it_cannot_read(line):
    with pytest.raises(build.CatalogueError, match="line 2: "):
        build.compile_po('msgid "a"\n' + line + '\n')


def test_the_compiled_catalogue_is_byte_for_byte_gnu_msgfmts(tmp_path):
    if shutil.which("msgfmt") is None:
        pytest.skip("GNU gettext is not installed (apt-get install gettext)")
    subprocess.run(["msgfmt", "--check", "--no-hash", "-o", str(tmp_path / "gnu.mo"), str(PO)], check=True,
                   capture_output=True)
    ours = build.compile_po(PO.read_text(encoding="utf-8"))
    assert ours == (tmp_path / "gnu.mo").read_bytes()
    assert len(gettext.GNUTranslations(io.BytesIO(ours))._catalog) > 30


def test_the_wheel_carries_the_compiled_catalogue(tmp_path):
    if _installed_from_wheel():
        files = {str(path) for path in metadata.distribution("zentov-pay-django").files or ()}
        assert MO in files
        return
    # From a source tree: build the wheel as the release does (an isolated build, setuptools from the index),
    # from a copy, so that setuptools' build folder never lands in the checkout.
    project = tmp_path / "project"
    shutil.copytree(PROJECT, project, ignore=shutil.ignore_patterns("build", "tests", "*.egg-info", "__pycache__"))
    build_args = ["-m", "build", "--wheel", "--outdir", str(tmp_path)] if importlib.util.find_spec("build") else \
        ["-m", "pip", "wheel", "-q", "--no-deps", "-w", str(tmp_path)]
    subprocess.run([sys.executable, *build_args, str(project)], check=True, capture_output=True, timeout=600)
    import zipfile

    (wheel,) = tmp_path.glob("zentov_pay_django-*.whl")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        assert MO in names and not (project / MO).exists()  # made in the build folder, not beside the .po
        catalogue = gettext.GNUTranslations(io.BytesIO(archive.read(MO)))
    assert catalogue.gettext("Refunded") == "已退款"


# -- what payers and staff see ---------------------------------------------------

LABELS = [
    ("pending", "待支付"),
    ("paid", "已支付"),
    ("failed", "支付失败"),
    ("closed", "已关闭"),
    ("settled", "已结算"),
    ("refunded", "已退款"),
]


@pytest.mark.parametrize("state, chinese_label", LABELS)
def test_state_labels_are_chinese_under_zh_hans_and_english_otherwise(chinese, state, chinese_label):
    payment = Payment(state=state, amount=Decimal(1), currency="CNY")
    with translation.override("zh-hans"):
        assert (str(states.BY_NAME[state].label), payment.get_state_display()) == (chinese_label, chinese_label)
    with translation.override("en"):
        assert payment.get_state_display() == state.capitalize()


def test_model_choices_and_admin_texts_are_chinese(chinese):
    from zentov_pay_django import admin as app_admin

    with translation.override("zh-hans"):
        shown = [str(Payment.Mode.SPLIT.label), str(CallbackReceipt.Outcome.UNMATCHED.label),
                 str(PaymentEvent.Kind.ANOMALY.label), str(app_admin.AnomalyFilter.title),
                 str(app_admin.PaymentAdmin.refresh_from_service.short_description),
                 str(Payment._meta.get_field("order_id").verbose_name)]
    assert shown == ["分账", "已验证，尚无对应的支付", "异常", "异常", "从支付服务刷新（query_order）", "支付服务订单号"]


@pytest.mark.django_db
def test_the_status_tag_and_its_json_follow_the_payers_language(chinese, client, settings):
    settings.MIDDLEWARE = ["django.middleware.locale.LocaleMiddleware", *settings.MIDDLEWARE]
    payment = Payment.objects.create(order_id="ord_zh", amount=Decimal(8), currency="CNY", state="paid")
    tag = Template("{% load zentov_pay %}{% payment_status payment %}")
    with translation.override("zh-hans"):
        assert ">已支付</span>" in tag.render(Context({"payment": payment}))
        assert json.loads(json.dumps(status_data(payment), default=str))["label"] == "已支付"
    for accept, label in (("zh-CN,zh;q=0.9,en;q=0.5", "已支付"), ("zh-Hans", "已支付"), ("en-US", "Paid"), ("", "Paid")):
        assert client.get(status_url(payment), HTTP_ACCEPT_LANGUAGE=accept).json()["label"] == label, accept
    # A payment that failed before the service knew it: its reason is ours, in the payer's language too.
    unopened = Payment.objects.create(amount=Decimal(8), currency="CNY", state="failed", reason="HTTP 502 from ...")
    for accept, reason in (("zh-CN", "支付未能发起"), ("en", "the payment could not be opened")):
        assert client.get(status_url(unopened), HTTP_ACCEPT_LANGUAGE=accept).json()["reason"] == reason, accept


@pytest.mark.django_db
def test_the_admin_speaks_chinese_to_chinese_staff(chinese, admin_client, settings, keys):
    settings.MIDDLEWARE = ["django.middleware.locale.LocaleMiddleware", *settings.MIDDLEWARE]
    Payment.objects.create(order_id="ord_zh", amount=Decimal(8), currency="CNY")
    page = admin_client.get("/admin/zentov_pay_django/payment/", HTTP_ACCEPT_LANGUAGE="zh-CN").content.decode()
    for text in ("待支付", "有异常", "有未投递的事件", "从支付服务刷新（query_order）", "金额"):
        assert text in page, text
    english = admin_client.get("/admin/zentov_pay_django/payment/", HTTP_ACCEPT_LANGUAGE="en").content.decode()
    assert "Pending" in english and "待支付" not in english
