import os
import subprocess
import sys
import textwrap

import pytest

import _morvenic


@pytest.mark.parametrize("name", [
    "__prepare_atfork", "Future", "FutureVoid", "_SystemReportResult", "_system_report", "_cleanup", "core",
    "client", "telemetry_client",
])
def test_registered_names(name):
    assert hasattr(_morvenic, name)


REPORT_FIELDS = [
    ("total_memory", int),
    ("free_memory", int),
    ("cpu_cores", int),
    ("process_id", int),
    ("has_avx", bool),
    ("has_avx512", bool),
]


def test_system_report_fields_have_their_types_and_are_read_only():
    report = _morvenic._system_report()
    for name, kind in REPORT_FIELDS:
        value = getattr(report, name)
        assert type(value) is kind, (name, value)
        with pytest.raises(AttributeError):
            setattr(report, name, value)
    assert report.process_id == os.getpid()
    assert report.cpu_cores >= 1
    assert 0 < report.free_memory and 0 < report.total_memory
    assert not (report.has_avx512 and not report.has_avx)


def test_system_report_text():
    report = _morvenic._system_report()
    expected = (
        f"<_SystemReportResult total_memory={report.total_memory}, free_memory={report.free_memory}, "
        f"cpu_cores={report.cpu_cores}, process_id={report.process_id}, "
        f"has_avx={report.has_avx}, has_avx512={report.has_avx512}>"
    )
    assert repr(report) == expected
    assert str(report) == expected


def test_system_report_is_a_new_record_each_call_and_has_no_python_constructor():
    assert _morvenic._system_report() is not _morvenic._system_report()
    for cls in (_morvenic._SystemReportResult, _morvenic.Future, _morvenic.FutureVoid):
        with pytest.raises(TypeError):
            cls()


def run_python(code):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    return done.stdout.split()


@pytest.mark.parametrize("prepare_first", [False, True])
def test_fork_after_import_leaves_child_and_parent_working(prepare_first):
    out = run_python(f"""
        import os, _morvenic
        if {prepare_first}:
            assert _morvenic.__prepare_atfork() is None
        for _ in range(2):
            pid = os.fork()
            if pid == 0:
                ok = _morvenic._system_report().process_id == os.getpid()
                os._exit(0 if ok else 3)
            _, status = os.waitpid(pid, 0)
            print(os.waitstatus_to_exitcode(status))
        print(_morvenic._system_report().process_id == os.getpid())
    """)
    assert out == ["0", "0", "True"]


def test_interpreter_exits_cleanly_with_logging_and_threads_around():
    out = run_python("""
        import logging, threading, _morvenic
        logging.basicConfig(level=logging.DEBUG)
        worker = threading.Thread(target=_morvenic._system_report, daemon=True)
        worker.start()
        worker.join()
        del _morvenic._cleanup
        print("done")
    """)
    assert out == ["done"]


def test_prepare_atfork_without_fork_then_exit():
    out = run_python("""
        import _morvenic
        _morvenic.__prepare_atfork()
        _morvenic.__prepare_atfork()
        print("done")
    """)
    assert out == ["done"]


# A user's script named like the standard module `secrets`: importing the
# module loads numpy, whose random module imports `secrets`, which is then
# this script again and imports the module while its first import runs.
# (numpy itself stays unusable beside such a script: it needs the real one.)
REENTERING_SCRIPT = textwrap.dedent("""
    try:
        import _morvenic
    except ImportError as error:
        print(f"{__name__}: {type(error).__name__}: {error}", flush=True)
        raise
    print(f"{__name__}: imported, {_morvenic._system_report().process_id > 0}", flush=True)
""")


def test_an_import_reentered_from_a_script_named_like_a_standard_module_fails_and_the_first_import_works(tmp_path):
    script = tmp_path / "secrets.py"
    script.write_text(REENTERING_SCRIPT)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "secrets: ImportError: The module _morvenic is being imported already: a module that its import loads "
        "imported it again (a file of yours named like a standard module, such as secrets.py, does this)",
        "__main__: imported, True",
    ]
