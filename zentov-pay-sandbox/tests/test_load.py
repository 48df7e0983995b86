"""16 clients creating and querying 2,000 orders at once lose none."""

import threading
import time
from concurrent.futures import ThreadPoolExecutor

from sandbox_wire import Wire

THREADS = 16
ORDERS = 2000


def test_concurrent_create_and_query_lose_nothing(sandbox):
    wire = Wire(sandbox.base_url, sandbox.community_key, sandbox.sponsor_key)
    deadline = time.monotonic() + 45
    lock = threading.Lock()
    created: dict[str, str] = {}

    def one(index: int) -> None:
        if time.monotonic() > deadline:
            raise TimeoutError("load test ran out of time")
        amount = f"{index + 1}.{index % 100:02d}"
        order_id = wire.create_ok(amount=amount, recipient_account=f"r{index}@example.com")
        data = wire.order(order_id)
        assert (data["order_id"], data["amount"], data["pay_status"]) == (order_id, amount, 0)
        with lock:
            created[order_id] = amount

    with ThreadPoolExecutor(THREADS) as pool:
        for future in [pool.submit(one, i) for i in range(ORDERS)]:
            future.result(timeout=max(0.1, deadline - time.monotonic()))

    assert len(created) == ORDERS
    stored = {o["order_id"]: o["amount"] for o in sandbox.orders()}
    assert stored == created
