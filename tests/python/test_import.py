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
