import ctypes
import subprocess
import sys
import textwrap

import _morvenic

# Opens a read-only dataset over and over, reading a few rows each time, and
# prints the resident memory after the warm-up and at the end, in MiB.
CYCLES_SCRIPT = textwrap.dedent(
    """
    import sys
    import numpy as np
    import _morvenic

    url, warm_up, cycles = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    ds = _morvenic.create(url, schema={"a": "int64", "b": "int64"})
    ds.append({"a": np.arange(20000), "b": np.arange(20000)})
    ds.commit()
    del ds

    def resident_mib():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096 / 2**20

    def cycle():
        opened = _morvenic.open_read_only(url)
        assert [int(opened[i]["a"]) for i in (0, 5, 19999)] == [0, 5, 19999]

    for _ in range(warm_up):
        cycle()
    settled = resident_mib()
    for _ in range(cycles):
        cycle()
    print(settled, resident_mib())
    """
)


def test_resident_memory_stays_flat_over_repeated_opens(tmp_path):
    done = subprocess.run(
        [sys.executable, "-c", CYCLES_SCRIPT, str(tmp_path / "ds"), "400", "1200"],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    settled, final = map(float, done.stdout.split())
    # Objects that worker threads allocate and other threads free used to
    # pile up in the allocator's per-thread heaps: about 20 MiB more over
    # these cycles, and still rising. Now the growth is allocator noise.
    assert final - settled < 10, (settled, final)


def test_operator_new_is_the_runtime_one():
    # Only the containers' allocator adapter uses mimalloc; the module's own
    # new and delete must bind to the C++ runtime, as the dynamic linker
    # resolves them in the module's dependency order.
    module = ctypes.CDLL(_morvenic.__file__, mode=ctypes.RTLD_LOCAL)
    runtime = ctypes.CDLL("libstdc++.so.6")
    for symbol in ("_Znwm", "_ZdlPv", "_ZnwmSt11align_val_t"):
        bound = ctypes.cast(getattr(module, symbol), ctypes.c_void_p).value
        expected = ctypes.cast(getattr(runtime, symbol), ctypes.c_void_p).value
        assert bound == expected, symbol
