"""Type information for zentov_pay, the client of the Zentov hosted payment service.

The module itself is a compiled extension (one cp312-abi3 build); these
declarations describe exactly what it exposes.
"""

from typing import Self, SupportsFloat, SupportsIndex, final

__all__ = ["Client", "PaymentResult", "OrderStatus", "__version__"]

__version__: str

@final
class Client:
    """Client of the Zentov payment service, holding its two credentials.

    With both keys given they are used as given; with either one missing or
    None, both are read from auth_key.py (Django's settings.WORKING_SPACE,
    the directory of sys.executable when IS_LAN=true, or the current
    directory).

    Raises TypeError for arguments of the wrong type and RuntimeError for
    failures reported by the service or while reading auth_key.py. Internal
    failures (a clock before 1970, OpenSSL, memory) raise PanicException,
    which derives from BaseException and is not exported by name.
    """

    def __new__(cls, community_key: str | None = None, sponsor_key: str | None = None) -> Self: ...
    def create_payment(
        self,
        amount: float | SupportsFloat | SupportsIndex,
        currency: str,
        recipient_account: str,
        notify_url: str,
        pay_mode: str = "split",
        return_url: str | None = None,
    ) -> PaymentResult:
        """Create a payment order.

        pay_mode:
          - "split"  (default): royalty split, requires recipient_account and
            the merchant's Alipay app must have the royalty-split API enabled.
          - "direct": direct payment, funds go straight to the merchant account.
            recipient_account is ignored, no royalty-split permission needed.
        """

    def query_order(self, order_id: str) -> OrderStatus:
        """Query order status."""

    def verify_callback(self, body: str, signature: str) -> dict[str, str]:
        """Verify a callback from Zentov."""

# PaymentResult and OrderStatus have no constructor reachable from Python:
# calling either class raises TypeError, so neither declares one.

@final
class PaymentResult:
    """Payment result returned by create_payment."""

    @property
    def order_id(self) -> str: ...
    @property
    def pay_url(self) -> str: ...

@final
class OrderStatus:
    """Order status returned by query_order."""

    @property
    def order_id(self) -> str: ...
    @property
    def pay_status(self) -> int: ...
    @property
    def pay_status_text(self) -> str: ...
    @property
    def settle_status(self) -> int: ...
    @property
    def settle_status_text(self) -> str: ...
    @property
    def refund_status(self) -> int: ...
    @property
    def refund_status_text(self) -> str: ...
    @property
    def amount(self) -> str: ...
    @property
    def settle_amount(self) -> str: ...
    @property
    def expired(self) -> str: ...
    @property
    def fail_reason(self) -> str: ...
