"""Every operation and error path, a few times each, against the tests'
scripted server on 127.0.0.1: the loop scripts/valgrind.sh runs under valgrind.

Usage: python valgrind_driver.py REPOSITORY_ROOT"""
import os, socket, sys, tempfile, urllib.error
sys.path.insert(0, os.path.join(sys.argv[1], "tests"))
from scripted_service import ScriptedService
from signature import sign
import zentov_pay

print("module:", zentov_pay.__file__)
svc = ScriptedService()
os.environ["ZENTOV_PAY_BASE_URL"] = svc.base_url
client = zentov_pay.Client("ck", "sk")
payment = {"order_id": "A1", "pay_url": "https://pay.example/A1"}
status = {"order_id": "A1", "pay_status": 1, "pay_status_text": "paid", "amount": "1"}
replies = [(200, None, payment), (200, None, status), (500, "oops", None), (204, "", None),
           (200, "{x", None), (200, '{"detail": "closed"}', None), (200, "{}", None)]
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    closed = f"http://127.0.0.1:{s.getsockname()[1]}"

def attempt(fn, *args, **kwargs):
    try:
        result = fn(*args, **kwargs)
        repr(result)
    except (RuntimeError, TypeError, ValueError, UnicodeEncodeError, urllib.error.URLError):
        pass

for _ in range(5):
    for code, body, data in replies:
        svc.answer(code, body, data=data)
        attempt(client.create_payment, 10.5, "CNY", "r", "n", return_url="https://r.example/")
        attempt(client.query_order, "A1")
    os.environ["ZENTOV_PAY_BASE_URL"] = closed
    attempt(client.query_order, "A1")
    attempt(client.create_payment, 1, "CNY", "r", "n")
    os.environ["ZENTOV_PAY_BASE_URL"] = svc.base_url
    for body, sig in [('{"status":"paid"}', None), ("[1]", None), ("{x", None), ("[" * 600, None), ("{}", "0" * 64)]:
        attempt(client.verify_callback, body, sig or sign(body, "sk"))
    attempt(client.verify_callback, b"{}", "x")
    attempt(client.verify_callback, "\ud800", "x")
    attempt(client.create_payment, "1", "CNY", "r", "n")
    attempt(client.create_payment, 1, "CNY", "r", "n", pay_mode=None)
    attempt(client.create_payment, 1, "CNY", "r", "n", "split", None, 5)
    attempt(client.query_order, order=1)
    attempt(zentov_pay.Client, 1, "x")
    attempt(zentov_pay.Client, "a", "b", foo=1)
    with tempfile.TemporaryDirectory() as d:
        os.chdir(d)
        attempt(zentov_pay.Client)  # no file
        for content in [b'COMMUNITY_KEY = "\xff"\n', b'SPONSOR_KEY = "s"\n', b'COMMUNITY_KEY = "c"\n',
                        b'COMMUNITY_KEY = "c"\nSPONSOR_KEY = "s"\n']:
            with open("auth_key.py", "wb") as f:
                f.write(content)
            attempt(zentov_pay.Client)
        os.chdir("/")
svc.close()
print("driver done")
