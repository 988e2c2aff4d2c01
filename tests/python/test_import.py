import subprocess
import sys

import _morvenic


def test_module_imports_under_debian_python():
    assert _morvenic.__name__ == "_morvenic"
    assert sys.version.startswith("3.11")


def test_fresh_interpreter_imports_and_exits_cleanly():
    # Import and interpreter teardown in a separate process: the capsule's
    # destructor runs at shutdown and must not crash.
    done = subprocess.run([sys.executable, "-c", "import _morvenic; print('ok')"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


def test_import_starts_the_timer_thread_before_any_timer():
    # The first query of a process sets its first timer (the loads an index
    # search leaves for later): its thread is made at import, not then.
    code = ("import os, _morvenic\n"
            "names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
            "print(names.count('TimerThread'))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"
