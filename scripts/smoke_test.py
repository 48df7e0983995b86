"""A quick check of an installed zentov_pay: it is the installed copy, has
the given version, signs and verifies, and makes one request through urllib
to a server on 127.0.0.1.

Usage: python smoke_test.py EXPECTED_VERSION   (run outside the source tree)"""
import hashlib
import hmac
import http.server
import json
import os
import sys
import threading

import zentov_pay

assert zentov_pay.__file__.startswith(sys.prefix), f"not the installed module: {zentov_pay.__file__}"
assert zentov_pay.__version__ == sys.argv[1], f"__version__ {zentov_pay.__version__!r}, expected {sys.argv[1]!r}"

client = zentov_pay.Client("ck", "sk")
body = '{"status": "paid", "order_id": "A1"}'
signature = hmac.new(b"sk", body.encode(), hashlib.sha256).hexdigest()
assert client.verify_callback(body, signature) == {"status": "paid", "order_id": "A1"}


class Reply(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        data = json.dumps({"data": {"order_id": "A1", "pay_url": "https://pay.example/A1"}}).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Reply)
threading.Thread(target=server.serve_forever, daemon=True).start()
os.environ["ZENTOV_PAY_BASE_URL"] = f"http://127.0.0.1:{server.server_port}"
result = client.create_payment(10.5, "CNY", "r@example.com", "https://shop.example/notify")
assert (result.order_id, result.pay_url) == ("A1", "https://pay.example/A1"), repr(result)
server.shutdown()
print(f"smoke test passed: zentov_pay {zentov_pay.__version__} from {zentov_pay.__file__}")
