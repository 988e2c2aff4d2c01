"""Threads whose first numpy conversions overlap, in a fresh interpreter that
has not imported numpy before the module."""

import os
import subprocess
import textwrap

# Appends and cell reads (numeric arrays, embeddings, text) start together
# on every thread, right after the import.
SCRIPT = textwrap.dedent("""
    import os, sys, tempfile, threading
    import _morvenic

    root = tempfile.mkdtemp()
    THREADS = 8
    barrier = threading.Barrier(THREADS)
    failures = []

    def work(i):
        try:
            ds = _morvenic.create(os.path.join(root, f"ds{i}"),
                                  schema={"a": "int64", "f": "float32", "t": "text"})
            barrier.wait()
            ds.append({"a": [1, 2, 3], "f": [0.5, 1.5, 2.5], "t": ["x", "y", "z"]})
            ds.append([{"a": 4, "f": 3.5, "t": "w"}])
            assert [int(ds[k]["a"]) for k in range(4)] == [1, 2, 3, 4]
            assert ds["f"][:].tolist() == [0.5, 1.5, 2.5, 3.5]
            assert ds[3]["t"] == "w"
        except BaseException as error:
            failures.append(repr(error))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(failures or "ok")
""")


def test_threads_whose_first_conversions_overlap_all_finish():
    for attempt in range(3):
        done = subprocess.run(["/usr/bin/python3", "-c", SCRIPT], capture_output=True, text=True, timeout=60, env=dict(os.environ))
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "ok", (attempt, done.stdout)
