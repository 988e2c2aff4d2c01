"""Numpy views handed out by the module and the end of the interpreter."""

import os
import subprocess
import sys
import textwrap


def run_script(code):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)


def test_views_alive_at_exit_do_not_disturb_the_teardown():
    # Views kept in module globals, in a reference cycle and in a
    # self-referencing container outlive everything else: the interpreter
    # releases them (or not) while it finalises, and the process ends cleanly.
    result = run_script("""
        import uuid
        import numpy as np
        import _morvenic

        ds = _morvenic.create(f"mem://teardown-{uuid.uuid4().hex}", schema={"vec": list[np.float32]})
        ds.append({"vec": [np.arange(4, dtype=np.float32) + i for i in range(3)]})
        ds.commit("rows")
        kept = ds[0:3]["vec"]
        assert not kept.flags.writeable

        class Holder:
            pass

        cycle = Holder()
        cycle.self = cycle
        cycle.view = ds[1]["vec"]
        del ds
        print(kept.sum())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "30.0", result.stdout
    assert "Fatal" not in result.stderr and "Traceback" not in result.stderr, result.stderr
