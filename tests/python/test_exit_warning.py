import subprocess
import sys
import textwrap

import pytest

# A fresh interpreter that leaves datasets alive at exit, some with rows
# appended after their last commit.
AT_EXIT = textwrap.dedent(
    """
    import atexit, logging, sys

    records = []
    # Registered before the module's exit function, so it runs after it.
    atexit.register(lambda: print(repr(records)))

    import numpy as np
    import _morvenic

    base = sys.argv[1]

    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.levelname, record.getMessage()))

    logging.getLogger("morvenic").addHandler(Keep())
    logging.getLogger("morvenic").propagate = False

    def made(url, appended, committed):
        ds = _morvenic.create(url)
        ds.add_column("a", "int64")
        if committed:
            ds.append({"a": np.arange(committed)})
            ds.commit()
        if appended:
            ds.append({"a": np.arange(appended)})
        return ds

    kept = [made(base + "/pending", 3, 5), made(base + "/one", 1, 0), made(base + "/clean", 0, 4),
            made("mem://exit-warning-pending", 7, 0)]
    """
)


def test_uncommitted_rows_are_named_at_exit(tmp_path):
    done = subprocess.run([sys.executable, "-c", AT_EXIT, str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    records = eval(done.stdout.strip().splitlines()[-1])
    text = "has {} uncommitted {} at exit: they are not committed and are lost. " \
           "Call commit() before the program ends to keep them."
    assert sorted(records) == sorted([
        ("morvenic", "WARNING", f"The dataset at '{tmp_path}/pending/' " + text.format(3, "rows")),
        ("morvenic", "WARNING", f"The dataset at '{tmp_path}/one/' " + text.format(1, "row")),
        ("morvenic", "WARNING", "The dataset at 'mem://exit-warning-pending/' " + text.format(7, "rows")),
    ])


def test_without_a_handler_the_warning_reaches_stderr(tmp_path):
    script = textwrap.dedent(
        """
        import sys
        import numpy as np
        import _morvenic
        ds = _morvenic.create(sys.argv[1])
        ds.add_column("a", "int64")
        ds.append({"a": np.arange(2)})
        """
    )
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "ds")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert f"The dataset at '{tmp_path}/ds/' has 2 uncommitted rows at exit" in done.stderr


@pytest.mark.parametrize("finish", ["ds.commit()", "del ds", "ds.rollback()"])
def test_nothing_is_said_when_nothing_is_lost(tmp_path, finish):
    script = textwrap.dedent(
        f"""
        import sys
        import numpy as np
        import _morvenic
        ds = _morvenic.create(sys.argv[1])
        ds.add_column("a", "int64")
        ds.append({{"a": np.arange(2)}})
        {finish}
        """
    )
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "ds")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "uncommitted" not in done.stderr
