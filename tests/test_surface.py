"""What `import zentov_pay` exposes: names, docs, signatures, class flags,
re-import and the refusal to load in a second interpreter."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import tomllib
import weakref
from pathlib import Path

import pytest

import zentov_pay
from zentov_pay import Client, OrderStatus, PaymentResult

CLASSES = [Client, PaymentResult, OrderStatus]

CREATE_PAYMENT_DOC = "\n".join(
    [
        "Create a payment order.",
        "",
        "pay_mode:",
        '  - "split"  (default): royalty split, requires recipient_account and',
        "    the merchant's Alipay app must have the royalty-split API enabled.",
        '  - "direct": direct payment, funds go straight to the merchant account.',
        "    recipient_account is ignored, no royalty-split permission needed.",
    ]
)


class TestModule:
    def test_version_all_and_doc(self) -> None:
        # The version the project declares, whether the module was installed or built in place.
        with open(Path(__file__).resolve().parent.parent / "pyproject.toml", "rb") as f:
            assert zentov_pay.__version__ == tomllib.load(f)["project"]["version"]
        assert zentov_pay.__all__ == ["Client", "PaymentResult", "OrderStatus", "__version__"]
        assert zentov_pay.__doc__ == ""

    def test_only_callables_are_the_three_classes(self) -> None:
        callables = {name for name, value in vars(zentov_pay).items() if callable(value)}
        assert callables == {"Client", "PaymentResult", "OrderStatus"}

    def test_reimport_after_removal_gives_the_same_module(self, monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.delitem(sys.modules, "zentov_pay")
        import zentov_pay as again

        assert again is zentov_pay
        assert again.Client is Client


class TestClasses:
    @pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
    def test_module_and_repr(self, cls: type) -> None:
        assert cls.__module__ == "builtins"
        assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"

    @pytest.mark.parametrize(
        ("cls", "doc", "text_signature"),
        [
            (Client, "", "(community_key=None, sponsor_key=None)"),
            (PaymentResult, "Payment result returned by create_payment.", None),
            (OrderStatus, "Order status returned by query_order.", None),
        ],
        ids=lambda v: v.__name__ if isinstance(v, type) else None,
    )
    def test_class_doc_and_signature(self, cls: type, doc: str, text_signature: str | None) -> None:
        assert cls.__doc__ == doc
        assert cls.__text_signature__ == text_signature

    @pytest.mark.parametrize(
        ("method", "text_signature", "doc"),
        [
            ("query_order", "($self, order_id)", "Query order status."),
            ("verify_callback", "($self, body, signature)", "Verify a callback from Zentov."),
            (
                "create_payment",
                '($self, amount, currency, recipient_account, notify_url, pay_mode="split", return_url=None)',
                CREATE_PAYMENT_DOC,
            ),
        ],
    )
    def test_method_signature_and_doc(self, method: str, text_signature: str, doc: str) -> None:
        func = getattr(Client, method)
        assert func.__text_signature__ == text_signature
        assert func.__doc__ == doc

    @pytest.mark.parametrize("cls", [PaymentResult, OrderStatus], ids=lambda c: c.__name__)
    @pytest.mark.parametrize(("args", "kwargs"), [((), {}), ((1, 2), {}), ((), {"x": 1})])
    def test_results_cannot_be_constructed(self, cls: type, args: tuple, kwargs: dict) -> None:
        with pytest.raises(TypeError) as info:
            cls(*args, **kwargs)
        assert str(info.value) == f"No constructor defined for {cls.__name__}"

    @pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
    def test_cannot_be_subclassed(self, cls: type) -> None:
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})

    def test_client_instances_are_closed(self, client: Client) -> None:
        with pytest.raises(AttributeError):
            client.extra = 1  # type: ignore[attr-defined]
        with pytest.raises(TypeError):
            weakref.ref(client)
        assert not hasattr(client, "__dict__")


SUBINTERPRETER_SCRIPT = textwrap.dedent(
    """
    import sys
    import _testcapi
    import zentov_pay

    out = sys.argv[1]
    code = f'''
    try:
        import zentov_pay
    except ImportError as e:
        result = "ImportError: " + str(e)
    else:
        result = "imported"
    with open({out!r}, "w") as f:
        f.write(result)
    '''
    rc = _testcapi.run_in_subinterp(code)
    assert rc == 0, rc
    # The main interpreter's module still works.
    try:
        zentov_pay.Client("ck", "sk").verify_callback("{}", "0")
    except RuntimeError as e:
        assert str(e) == "Invalid callback signature", e
    else:
        raise AssertionError("a wrong signature was accepted")
    print("main ok")
    """
)


def test_second_interpreter_gets_import_error(tmp_path) -> None:
    try:
        import _testcapi  # noqa: F401
    except ImportError:
        pytest.skip("_testcapi is not available")
    out = tmp_path / "result.txt"
    proc = subprocess.run(
        [sys.executable, "-c", SUBINTERPRETER_SCRIPT, str(out)],
        env=dict(os.environ),
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "main ok"
    assert out.read_text().startswith("ImportError: "), out.read_text()
