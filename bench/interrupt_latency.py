#!/usr/bin/python3
"""How soon Ctrl-C ends a wait for a query: the seconds from the signal to
the KeyboardInterrupt in the caller, for a query, a tag's re-run and an
unpickled view's re-run whose rows are held by a Python function, next to
the interpreter's own wait on an event, measured in alternating rounds of
the same run.

    PYTHONPATH=build /usr/bin/python3 bench/interrupt_latency.py [rounds]

Every row is held until the round ends, so no wait can end on its own; the
dataset lives in a temporary directory removed at the end."""

import os
import pickle
import shutil
import signal
import statistics
import sys
import tempfile
import threading
import time
import uuid

import numpy as np

import _morvenic

# When the interrupt comes after the wait began.
DELAY_S = 0.2


def interrupt(signum, frame):
    raise KeyboardInterrupt


def latency(wait, release):
    """Seconds from the timer's signal to the KeyboardInterrupt out of
    `wait`; `release` lets go of what the wait holds afterwards."""
    previous = signal.signal(signal.SIGALRM, interrupt)
    try:
        armed = time.monotonic()
        signal.setitimer(signal.ITIMER_REAL, DELAY_S)
        try:
            wait()
        except KeyboardInterrupt:
            return time.monotonic() - armed - DELAY_S
        raise RuntimeError("the wait ended before the interrupt")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        release()


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    root = tempfile.mkdtemp(prefix="morvenic-interrupt-bench-")
    try:
        url = os.path.join(root, "held")
        ds = _morvenic.create(url, schema={"id": np.int64})
        ds.append({"id": np.arange(200, dtype=np.int64)})
        ds.commit("rows")
        holding = [False]
        released = [threading.Event()]

        def held(x):
            if holding[0]:
                released[0].wait(120)
            return x

        held.__name__ = "held_" + uuid.uuid4().hex[:8]
        _morvenic.sqx.register_function(held)
        text = f"SELECT * WHERE {held.__name__}(id) >= 0"
        view = _morvenic.open_read_only(url).query(text)
        tag = view.tag("held", fixed_version=False)
        data = pickle.dumps(view)
        waits = {
            "event wait (baseline)": lambda: released[0].wait(120),
            "query": lambda: ds.query(text),
            "tag re-run": tag.open,
            "unpickled re-run": lambda: pickle.loads(data),
        }

        def release():
            holding[0] = False
            released[0].set()

        figures = {name: [] for name in waits}
        for _ in range(rounds):
            for name, wait in waits.items():
                released[0] = threading.Event()
                holding[0] = True
                figures[name].append(latency(wait, release))
        baseline = statistics.median(figures["event wait (baseline)"])
        print(f"Ctrl-C to KeyboardInterrupt, median of {rounds} rounds (ratio = ours / event wait)")
        for name, values in figures.items():
            median = statistics.median(values)
            print(f"  {name:22} {median * 1e3:9.2f} ms   max {max(values) * 1e3:9.2f} ms   "
                  f"ratio {median / max(baseline, 1e-6):8.1f}x")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
