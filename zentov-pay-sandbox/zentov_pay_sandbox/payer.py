"""The payer's pages: an order's payment page, and its Pay, Fail and Cancel buttons."""

from __future__ import annotations

from flask import Blueprint, Response, redirect, render_template, request

from .checks import ApiError, web_url_error
from .context import service
from .replies import page_error
from .states import PAY_PENDING
from .views import iso_time

PAY_PREFIX = "/pay/"
"""Every payment page's path starts with this, the order id follows."""

# The payer's page in each language it speaks; English is shown when the browser asks for neither.
# "state" and "mode" name the order's values as the payer reads them (English shows the values themselves).
TEXTS = {
    "en": {
        "html_lang": "en",
        "site": "Zentov Pay sandbox",
        "note": "Sandbox payment service: no real money moves.",
        "titles": {
            "pending": "Pay {amount} {currency}",
            "paid": "Payment complete",
            "failed": "Payment failed",
            "closed": "Payment cancelled",
            "closed (expired)": "This order has expired",
            "settled": "Payment complete",
            "refunded": "Payment refunded",
        },
        "order": "Order", "amount": "Amount", "currency": "Currency", "mode": "Mode", "recipient": "Recipient",
        "status": "Status", "expires": "Expires",
        "state": {},
        "modes": {},
        "pay": "Pay", "fail": "Fail", "cancel": "Cancel",
        "help": "Pay completes the payment. Fail simulates a declined payment.\n"
                "Cancel closes the order as the payer would by walking away.",
        "back": "Back to the shop",
        "too_late": "This order can no longer be paid.",
    },
    "zh": {
        "html_lang": "zh-Hans",
        "site": "Zentov Pay 沙盒",
        "note": "沙盒支付服务：不会发生真实的资金往来。",
        "titles": {
            "pending": "支付 {amount} {currency}",
            "paid": "支付成功",
            "failed": "支付失败",
            "closed": "支付已取消",
            "closed (expired)": "此订单已过期",
            "settled": "支付成功",
            "refunded": "已退款",
        },
        "order": "订单号", "amount": "金额", "currency": "币种", "mode": "支付方式", "recipient": "收款账户",
        "status": "状态", "expires": "过期时间",
        "state": {"pending": "待支付", "paid": "已支付", "failed": "支付失败", "closed": "已关闭",
                  "closed (expired)": "已关闭（已过期）", "settled": "已结算", "refunded": "已退款"},
        "modes": {"split": "分账", "direct": "直接支付"},
        "pay": "支付", "fail": "失败", "cancel": "取消",
        "help": "“支付”完成这笔付款；“失败”模拟付款被拒绝；“取消”如同付款人中途离开，关闭订单。",
        "back": "返回商户",
        "too_late": "此订单已无法支付。",
    },
}
DEFAULT_LANGUAGE = "en"
_TRADITIONAL = ("zh-hant-", "zh-tw-", "zh-hk-", "zh-mo-")  # Chinese the simplified page does not serve


def payer_language(accept_language: str | None) -> str:
    """The language of TEXTS the browser prefers most, by its Accept-Language header; English otherwise.

    Each range counts with its q-value (1 when absent; 0, or a malformed one,
    means not wanted), earlier ranges winning ties; ``zh`` and its simplified
    variants (``zh-CN``, ``zh-Hans``, ``zh-SG``) choose Chinese.
    """
    best, best_q = DEFAULT_LANGUAGE, 0.0
    for item in (accept_language or "").split(",")[:64]:
        tag, *params = [part.strip() for part in item.split(";")]
        tag, q = tag.lower(), 1.0
        for param in params:
            name, _, value = param.partition("=")
            if name.strip().lower() == "q":
                try:
                    q = float(value)
                except ValueError:
                    q = 0.0
                q = q if 0.0 <= q <= 1.0 else 0.0
        language = tag.split("-")[0]
        if q > best_q and language in TEXTS and not (tag + "-").startswith(_TRADITIONAL):
            best, best_q = language, q
    return best


blueprint = Blueprint("payer", __name__)


def pay_path(order_id: str) -> str:
    """The path of an order's payment page."""
    return PAY_PREFIX + order_id


def _render(order: dict, status: int = 200, message: str = "") -> Response:
    language = payer_language(request.headers.get("Accept-Language"))
    texts = TEXTS[language]
    html = render_template(
        "pay.html",
        t=texts,
        title=texts["titles"].get(order["state"], order["state"]).format(**order),
        state=texts["state"].get(order["state"], order["state"]),
        mode=texts["modes"].get(order["pay_mode"], order["pay_mode"]),
        order=order,
        message=texts[message] if message else "",
        action=pay_path(order["order_id"]),
        pending=PAY_PENDING,
        expires=iso_time(order["expires_at"]) if order["pay_status"] == PAY_PENDING else None,
    )
    response = Response(html, status=status, mimetype="text/html")
    response.headers["Content-Language"] = texts["html_lang"]
    response.vary.add("Accept-Language")  # a cache must not show one payer's language to another
    return response


@blueprint.get(f"{PAY_PREFIX}<order_id>")
def pay_page(order_id: str):
    return _render(service().order(order_id))


@blueprint.post(f"{PAY_PREFIX}<order_id>")
def pay_choice(order_id: str):
    action = request.form.get("action", "")
    if action not in ("pay", "fail", "cancel"):
        return page_error(400, f"unknown action '{action[:40]}'; expected pay, fail or cancel")
    try:
        order = service().apply(order_id, action)
    except ApiError as exc:
        if exc.status != 409:
            raise
        return _render(service().order(order_id), 409, "too_late")
    back = order["return_url"]
    if back and web_url_error(back) is None:  # a database from before URLs were checked may hold any
        return redirect(back, code=303)
    return _render(order)
