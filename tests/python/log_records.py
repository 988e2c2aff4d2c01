"""Waiting for the module's log records: they reach Python's logging from a
thread of their own, a moment after what logged them returned, and only while
the logger still takes their level (wait inside a `caplog.at_level` block)."""
import time


def wait_for_record(caplog, text, seconds=20):
    """The records so far whose message holds `text`, once there is one."""
    deadline = time.monotonic() + seconds
    while True:
        found = [r for r in caplog.records if text in r.getMessage()]
        if found:
            return found
        assert time.monotonic() < deadline, caplog.text
        time.sleep(0.05)
