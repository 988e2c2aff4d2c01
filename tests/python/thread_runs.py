"""Running a stress test's threads to their end."""

import threading


def run_to_end(threads, timeout, message="a thread did not finish in time"):
    """Starts every thread, then waits up to `timeout` seconds for each;
    fails when one is still running."""
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    assert not any(t.is_alive() for t in threads), message


def read_while_writing(readers, write):
    """Runs each of `readers` on a thread of its own while `write()` runs on
    the calling thread. Each reader is called with an Event that is set once
    the writing is over, and loops until then. Returns what the readers
    raised."""
    errors = []
    done = threading.Event()

    def run(reader):
        try:
            reader(done)
        except BaseException as e:  # noqa: BLE001 - handed to the caller
            errors.append(e)

    threads = [threading.Thread(target=run, args=(reader,)) for reader in readers]
    for t in threads:
        t.start()
    try:
        write()
    finally:
        done.set()
        for t in threads:
            t.join()
    return errors
