"""manage.py check and check --deploy: one table of settings and what each reports, then the texts that matter."""

from __future__ import annotations

import pathlib

import pytest
from django.core.checks import run_checks

from zentov_pay_django.models import Payment
from zentov_pay_django.signals import payment_paid

NOTIFY = {"NOTIFY_URL": "https://shop.example/zentov/notify/"}
ENV_KEYS = {"COMMUNITY_KEY_ENV": "ZENTOV_TEST_COMMUNITY_KEY", "SPONSOR_KEY_ENV": "ZENTOV_TEST_SPONSOR_KEY"}
LIVE = ("ck_live", "sk_live")
STANDIN = ("sandbox_ck_unit", "sandbox_sk_unit")
AUTH_KEY = 'COMMUNITY_KEY = "ck"\nSPONSOR_KEY = "sk"\n'


def _ship(sender, payment, event, **kwargs):
    pass


@pytest.fixture
def shop_receiver():
    """A shop's receiver of payment_paid, as its AppConfig.ready() connects it."""
    payment_paid.connect(_ship, sender=Payment)
    yield
    payment_paid.disconnect(_ship, sender=Payment)


def ours(deploy: bool) -> list[str]:
    return sorted(m.id.removeprefix("zentov_pay_django.") for m in run_checks(include_deployment_checks=deploy)
                  if m.id and m.id.startswith("zentov_pay_django."))


# Each row: ZENTOV_PAY; the credentials (two keys in the variables ENV_KEYS names, the text of auth_key.py in
# WORKING_SPACE, or None: neither, and no auth_key.py in the current folder); other settings; the environment
# (BASE for ZENTOV_PAY_BASE_URL, SANDBOX for ZENTOV_PAY_SANDBOX_URL); what check reports; what --deploy adds.
CASES = {
    "fine": ({**NOTIFY, **ENV_KEYS}, LIVE, {}, {}, [], []),
    "no-credentials": (NOTIFY, None, {}, {}, ["W001"], ["E010"]),
    "auth-key-file": (NOTIFY, AUTH_KEY, {}, {}, [], []),
    "auth-key-file-empty-key": (NOTIFY, 'COMMUNITY_KEY = "ck_live"\nSPONSOR_KEY = ""\n', {}, {}, ["W001"], ["E010"]),
    "working-space-path": (NOTIFY, AUTH_KEY, {"WORKING_SPACE": "a-path"}, {}, ["W001", "W002"], ["E010"]),
    "empty-sponsor-key": ({**NOTIFY, **ENV_KEYS}, ("ck_live", ""), {}, {}, ["W001"], ["E010"]),
    "blank-community-key": ({**NOTIFY, **ENV_KEYS}, (" ", "sk_live"), {}, {}, ["W001"], ["E010"]),
    "one-env-name": ({**NOTIFY, "COMMUNITY_KEY_ENV": "A"}, LIVE, {}, {}, ["E005"], []),
    "unknown-key": ({**NOTIFY, **ENV_KEYS, "SIGNATURE": "X"}, LIVE, {}, {}, ["E005"], []),
    "timeout-zero": ({**NOTIFY, **ENV_KEYS, "TIMEOUT": 0}, LIVE, {}, {}, ["E005"], []),
    "urls-missing": ({**NOTIFY, **ENV_KEYS}, LIVE, {"ROOT_URLCONF": "urls_without_app"}, {}, ["E004"], []),
    "no-notify-url": (ENV_KEYS, LIVE, {}, {}, ["W006"], []),
    "notify-url-relative": ({**ENV_KEYS, "NOTIFY_URL": "/zentov/notify/"}, LIVE, {}, {}, ["E007"], []),
    "notify-url-elsewhere": ({**ENV_KEYS, "NOTIFY_URL": "https://shop.example/hooks/"}, LIVE, {}, {}, ["E008"], []),
    "notify-url-no-slash": ({**ENV_KEYS, "NOTIFY_URL": "https://shop.example/zentov/notify"}, LIVE, {}, {},
                            ["E008"], []),
    "notify-url-under-another-path": ({**ENV_KEYS, "NOTIFY_URL": "https://shop.example/shop/zentov/notify/"}, LIVE,
                                      {}, {}, ["E008"], []),
    "notify-plain-http": ({**ENV_KEYS, "NOTIFY_URL": "http://shop.example/zentov/notify/"}, LIVE, {}, {}, [],
                          ["W013"]),
    "notify-loopback": ({**ENV_KEYS, "NOTIFY_URL": "https://127.0.0.1/zentov/notify/"}, LIVE, {}, {}, [], ["W013"]),
    "env-base-url-no-scheme": ({**NOTIFY, **ENV_KEYS}, LIVE, {}, {"BASE": "127.0.0.1:8765"}, ["E003"], ["E011"]),
    "env-base-url-ftp": ({**NOTIFY, **ENV_KEYS}, LIVE, {}, {"BASE": "ftp://127.0.0.1"}, ["E003"], ["E011"]),
    "env-base-url-trailing-slash": ({**NOTIFY, **ENV_KEYS}, LIVE, {}, {"BASE": "http://127.0.0.1:8765/"}, [],
                                    ["E011"]),
    "base-url-no-scheme": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "pay.example"}, LIVE, {}, {}, ["E003"], ["E011"]),
    "plain-http-service": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "http://pay.example"}, LIVE, {}, {}, [], ["E011"]),
    "https-service": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "https://pay.example"}, LIVE, {}, {}, [], []),
    "standin-keys-to-live": ({**NOTIFY, **ENV_KEYS}, STANDIN, {}, {}, ["E009"], ["E012"]),
    "padded-standin-key-to-live": ({**NOTIFY, **ENV_KEYS}, (" sandbox_ck_unit\n", "sk_live"), {}, {}, ["E009"],
                                   ["E012"]),
    "swapped-standin-keys-to-live": ({**NOTIFY, **ENV_KEYS}, STANDIN[::-1], {}, {}, ["E009"], ["E012"]),
    # The development setting: the stand-in's address in settings.py, in every shell.
    "standin-keys-loopback": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "http://127.0.0.1:8765"}, STANDIN, {}, {}, [],
                              ["E011", "E012"]),
    "standin-keys-elsewhere": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "http://sandbox.internal:8765"}, STANDIN, {}, {},
                               ["E009"], ["E011", "E012"]),
    "standin-keys-declared-sandbox": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "http://sandbox.internal:8765",
                                       "SANDBOX": True}, STANDIN, {}, {}, [], ["E011", "E012"]),
    "standin-keys-env-loopback": ({**NOTIFY, **ENV_KEYS}, STANDIN, {}, {"BASE": "http://localhost:8765"}, [],
                                  ["E011", "E012"]),
    # A test's stand-in wins over the settings, so the stand-in's keys may go there.
    "standin-keys-test-sandbox": ({**NOTIFY, **ENV_KEYS, "BASE_URL": "https://pay.example"}, STANDIN, {},
                                  {"SANDBOX": "http://127.0.0.1:8765"}, [], ["E011", "E012"]),
    "test-sandbox-elsewhere": ({**NOTIFY, **ENV_KEYS}, LIVE, {}, {"SANDBOX": "http://10.0.0.1:8765"}, ["E014"], []),
    "test-sandbox-no-scheme": ({**NOTIFY, **ENV_KEYS}, LIVE, {}, {"SANDBOX": "127.0.0.1:8765"}, ["E014"], []),
}


@pytest.mark.parametrize("zentov_pay, credentials, extra, environment, plain, deploy", CASES.values(),
                         ids=CASES.keys())
def test_checks_and_deploy_checks(keys, shop_receiver, settings, monkeypatch, tmp_path, zentov_pay, credentials,
                                  extra, environment, plain, deploy):
    monkeypatch.chdir(tmp_path)  # Client() without WORKING_SPACE looks here: no auth_key.py
    if isinstance(credentials, tuple):
        keys(*credentials)
    elif isinstance(credentials, str):
        (tmp_path / "auth").mkdir()
        (tmp_path / "auth" / "auth_key.py").write_text(credentials)
        settings.WORKING_SPACE = str(tmp_path / "auth")
    for name, value in extra.items():
        setattr(settings, name, pathlib.Path(tmp_path / "auth") if name == "WORKING_SPACE" else value)
    for name, variable in (("BASE", "ZENTOV_PAY_BASE_URL"), ("SANDBOX", "ZENTOV_PAY_SANDBOX_URL")):
        if name in environment:
            monkeypatch.setenv(variable, environment[name])
        else:
            monkeypatch.delenv(variable, raising=False)
    settings.ZENTOV_PAY = zentov_pay
    assert ours(False) == plain
    assert ours(True) == sorted({*plain, *deploy})


def test_nothing_connected_to_payment_paid_is_a_warning_that_says_how_to_send_events_again(keys):
    assert not payment_paid.has_listeners(Payment)
    [warning] = [m for m in run_checks() if m.id == "zentov_pay_django.W015"]
    assert "zentov_pay_deliver --again --since" in warning.hint and "AppConfig.ready()" in warning.hint


def _credential_messages(deploy: bool = True) -> dict[str, tuple[str, str | None]]:
    return {m.id.removeprefix("zentov_pay_django."): (m.msg, m.hint) for m in run_checks(
        include_deployment_checks=deploy) if m.id in ("zentov_pay_django.W001", "zentov_pay_django.E010")}


@pytest.mark.parametrize(
    "community, sponsor, says",
    [
        ("", "sk", "environment variable ZENTOV_TEST_COMMUNITY_KEY not set or empty (ZENTOV_PAY['COMMUNITY_KEY_ENV']"
                   " and ZENTOV_PAY['SPONSOR_KEY_ENV'] name the variables): set it in the environment the Django"
                   " process runs in (its service unit, container or shell)"),
        (" ", "\t", "environment variables ZENTOV_TEST_COMMUNITY_KEY and ZENTOV_TEST_SPONSOR_KEY not set or empty"
                    " (ZENTOV_PAY['COMMUNITY_KEY_ENV'] and ZENTOV_PAY['SPONSOR_KEY_ENV'] name the variables): set"
                    " them in the environment the Django process runs in (its service unit, container or shell)"),
    ],
    ids=["one", "both"],
)
@pytest.mark.django_db
def test_keys_from_the_environment_are_asked_for_once_by_name_and_never_in_auth_key_py(keys, community, sponsor,
                                                                                     says):
    from zentov_pay_django import PaymentError, start_payment

    keys(community, sponsor)
    with pytest.raises(PaymentError) as caught:
        start_payment(1, "CNY", pay_mode="direct")
    assert caught.value.reason == says
    messages = _credential_messages()
    assert messages["W001"][0] == f"Zentov Pay credentials cannot be found: {says}."
    error, error_hint = messages["E010"]  # the cause is W001's to say, once
    assert "ZENTOV_TEST" not in error + error_hint and "W001" in error_hint
    assert all("auth_key.py" not in text for text in (*messages["W001"], error, error_hint))


def test_keys_from_auth_key_py_are_asked_for_there(settings, tmp_path):
    (tmp_path / "auth_key.py").write_text('COMMUNITY_KEY = ""\nSPONSOR_KEY = ""\n')
    settings.WORKING_SPACE = str(tmp_path)
    settings.ZENTOV_PAY = NOTIFY
    (warning, hint), (error, _) = _credential_messages()["W001"], _credential_messages()["E010"]
    assert (f"COMMUNITY_KEY and SPONSOR_KEY are missing or empty in {tmp_path}/auth_key.py (the folder"
            " settings.WORKING_SPACE names)") in warning
    assert "auth_key.py" in hint and str(tmp_path) not in error
