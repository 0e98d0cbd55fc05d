"""Signaling events as they arrive from a camera-side test program, and waits for them."""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from test_timing import bound  # noqa: E402


class SignalEvents:
    def __init__(self):
        self.events = []
        self.waiters = []

    def push(self, event):
        self.events.append(event)
        for waiter in self.waiters:
            if not waiter.done():
                waiter.set_result(True)
        self.waiters = []

    async def wait_for(self, predicate, timeout, since=0):
        """The first event from index `since` on that satisfies predicate, None after timeout s (stretched)."""
        deadline = time.monotonic() + bound(timeout)
        while True:
            for event in self.events[since:]:
                if predicate(event):
                    return event
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            future = asyncio.get_running_loop().create_future()
            self.waiters.append(future)
            try:
                await asyncio.wait_for(future, remaining)
            except asyncio.TimeoutError:
                return None
