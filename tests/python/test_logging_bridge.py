import json
import os
import subprocess
import sys
import textwrap

# Runs in a fresh interpreter: the start-up records are logged at import, so
# the handler must be on the component's logger before `_morvenic` loads.
COLLECT = textwrap.dedent("""
    import json, logging, threading, time
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append([record.name, record.levelname, record.getMessage(),
                            record.thread != threading.main_thread().ident])
    logger = logging.getLogger("morvenic.storage")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Keep())
    import _morvenic
    end = time.monotonic() + 20
    while len(records) < EXPECTED and time.monotonic() < end:
        time.sleep(0.01)
    time.sleep(0.1)
    print(json.dumps(records))
""")


def start_up_records(expected, **environment):
    env = {key: value for key, value in os.environ.items()
           if key not in ("MORVENIC_REDIS_URL", "MORVENIC_FS_CACHE_PATH", "MORVENIC_FS_CACHE_SIZE_MB")}
    env.update(environment)
    done = subprocess.run([sys.executable, "-c", COLLECT.replace("EXPECTED", str(expected))],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    return [tuple(record) for record in json.loads(done.stdout.strip().splitlines()[-1])]


def test_start_up_records_reach_the_storage_logger_from_the_bridge_thread(tmp_path):
    cache = tmp_path / "cache"
    records = start_up_records(
        3, MORVENIC_REDIS_URL="redis://:secret@127.0.0.1:6380", MORVENIC_FS_CACHE_PATH=str(cache))
    # Redis first, then the filesystem cache; each on the bridge's own thread.
    # (The storage layer also configures the redis cache on its first use, so
    # its two records may come twice.)
    first_seen = list(dict.fromkeys(records))
    assert first_seen == [
        ("morvenic.storage", "INFO", r"redis_cache: path filter: \.(jsonl|jsonl\.lz4)$", True),
        ("morvenic.storage", "INFO", "redis_cache: pool initialized (lazy connect, url=127.0.0.1:6380, ttl=86400s)",
         True),
        ("morvenic.storage", "INFO", f"filesystem_cache: initialized at {cache}, max=8192MB, existing=0MB", True),
    ]
    assert all("secret" not in record[2] for record in records)


def test_a_warning_reaches_python_at_the_warning_level(tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("not a directory")
    records = start_up_records(1, MORVENIC_FS_CACHE_PATH=str(blocker / "cache"))
    assert len(records) == 1, records
    name, level, message, off_main_thread = records[0]
    assert (name, level, off_main_thread) == ("morvenic.storage", "WARNING", True)
    assert message.startswith(f"filesystem_cache: failed to create dir {blocker / 'cache'}: "), message


def test_no_record_without_cache_settings():
    assert start_up_records(0) == []


FORK = textwrap.dedent("""
    import logging, os, threading, time
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())
    logger = logging.getLogger("morvenic.storage")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Keep())

    def cache_record_arrives():
        end = time.monotonic() + 20
        while time.monotonic() < end:
            if any(m.startswith("filesystem_cache: initialized") for m in records):
                return True
            time.sleep(0.01)
        return False

    import _morvenic
    assert cache_record_arrives()
    records.clear()
    pid = os.fork()
    # The parent logs on through its bridge, the child through a new one.
    arrived = cache_record_arrives()
    if pid == 0:
        os._exit(0 if arrived else 3)
    _, status = os.waitpid(pid, 0)
    assert arrived, "no record in the parent after the fork"
    assert os.waitstatus_to_exitcode(status) == 0, "no record in the child after the fork"
    print("ok")
""")


def test_parent_and_child_of_a_fork_each_get_records_through_a_new_bridge(tmp_path):
    env = dict(os.environ, MORVENIC_FS_CACHE_PATH=str(tmp_path / "cache"))
    env.pop("MORVENIC_REDIS_URL", None)
    done = subprocess.run([sys.executable, "-c", FORK], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"


# A level lowered from Python holds for the records logged right after it:
# the native side judges records by the levels as they are now.
SET_LEVEL = textwrap.dedent("""
    import json, logging, sys, time
    import numpy as np
    import _morvenic
    records = []
    class Keep(logging.Handler):
        def emit(self, record):
            records.append((record.name, record.levelno, record.getMessage()))
    logger = logging.getLogger("morvenic.storage")
    logger.addHandler(Keep())
    ds = _morvenic.create(sys.argv[1])
    ds.add_column("a", "int64")
    ds.append({"a": np.arange(10)})
    ds.commit()
    del ds

    def downloads():
        return [r for r in records if r[1] == logging.DEBUG and r[2].startswith("downloading ")]

    logger.setLevel(logging.INFO)
    _morvenic.open(sys.argv[1])
    time.sleep(0.3)
    before = len(downloads())
    logger.setLevel(logging.DEBUG)
    _morvenic.open(sys.argv[1])
    end = time.monotonic() + 20
    while not downloads() and time.monotonic() < end:
        time.sleep(0.01)
    print(json.dumps([before, sorted({r[0] for r in downloads()})]))
""")


def test_debug_records_arrive_right_after_set_level_lowers_the_level(tmp_path):
    env = {key: value for key, value in os.environ.items()
           if key not in ("MORVENIC_REDIS_URL", "MORVENIC_FS_CACHE_PATH", "MORVENIC_FS_CACHE_SIZE_MB")}
    done = subprocess.run([sys.executable, "-c", SET_LEVEL, str(tmp_path / "ds")],
                          capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    before, names = json.loads(done.stdout.strip().splitlines()[-1])
    assert before == 0
    assert names == ["morvenic.storage.local"]



# Every start of the services in the parent of a fork logs a record, which
# the bridge's thread delivers while the next fork begins; `logging` holds its
# module lock across each fork. No fork may wait for that thread.
FORK_WHILE_DELIVERING = textwrap.dedent("""
    import logging, os, time
    count = [0]
    class Slow(logging.Handler):
        def emit(self, record):
            count[0] += 1
            time.sleep(0.002)
    logger = logging.getLogger("morvenic.storage")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Slow())
    import _morvenic
    codes = set()
    for i in range(150):
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        codes.add(os.waitstatus_to_exitcode(status))
    start = count[0]
    end = time.monotonic() + 20
    while count[0] == start and time.monotonic() < end:
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        time.sleep(0.05)
    print(sorted(codes), count[0] > start)
""")


def test_forks_while_the_bridge_delivers_records_do_not_hang(tmp_path):
    env = dict(os.environ, MORVENIC_FS_CACHE_PATH=str(tmp_path / "cache"))
    env.pop("MORVENIC_REDIS_URL", None)
    # A hang fails here, after the timeout, instead of stalling the suite.
    done = subprocess.run([sys.executable, "-c", FORK_WHILE_DELIVERING], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().splitlines()[-1] == "[0] True"
