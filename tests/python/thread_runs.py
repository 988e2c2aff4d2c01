"""Running a stress test's threads to their end."""


def run_to_end(threads, timeout, message="a thread did not finish in time"):
    """Starts every thread, then waits up to `timeout` seconds for each;
    fails when one is still running."""
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), message
