"""What the Python benchmarks share: medians of timed runs and the process's
own memory figures."""

import statistics
import time


def median_rate(runs, measure):
    """Median over `runs` calls of measure(), which returns (units, seconds)."""
    rates = []
    for _ in range(runs):
        units, seconds = measure()
        rates.append(units / seconds)
    return statistics.median(rates)


def timed(body):
    start = time.perf_counter()
    units = body()
    return units, time.perf_counter() - start


def status_kib(field):
    """A field of /proc/self/status in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")
