"""The interpreter ends while daemon threads run HTTPS transfers: the TLS
library inside the transport may be torn down by the exit, so the process
must still end with its own exit code, soon, and never with a signal."""
import os
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from loopback_ports import accepts, free_loopback_port

NGINX = "/usr/sbin/nginx"
OPENSSL = "/usr/bin/openssl"


@pytest.fixture(scope="module")
def tls_site(tmp_path_factory):
    """An nginx serving <prefix>/www over TLS on a free loopback port, with a
    certificate made for 127.0.0.1; every request takes a new connection, so
    every transfer runs a full handshake. Yields (www, url, certificate)."""
    for tool in (NGINX, OPENSSL):
        if not os.path.exists(tool):
            pytest.fail(f"{tool} is not installed")
    prefix = tmp_path_factory.mktemp("tls_nginx")
    (prefix / "www").mkdir()
    (prefix / "logs").mkdir()
    cert, key = prefix / "cert.pem", prefix / "key.pem"
    made = subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                           "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", str(key), "-out", str(cert)], capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    for _ in range(5):
        port = free_loopback_port()
        temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (prefix / "nginx.conf").write_text(f"""
daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  keepalive_timeout 0;
{temp}
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    root {prefix}/www;
  }}
}}
""")
        proc = subprocess.Popen([NGINX, "-p", f"{prefix}/", "-c", f"{prefix}/nginx.conf",
                                 "-e", f"{prefix}/logs/error.log"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and proc.poll() is None and not accepts(port):
            time.sleep(0.02)
        if proc.poll() is None and accepts(port):
            break
        proc.kill()
        proc.wait()
    else:
        pytest.fail("nginx did not start: " + (prefix / "logs" / "error.log").read_text())
    yield prefix / "www", f"https://127.0.0.1:{port}", cert
    proc.terminate()
    proc.wait()


@pytest.fixture(scope="module")
def silent_tls_port():
    """A loopback port that accepts connections and never says a word: a TLS
    handshake against it waits until the client gives up."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(64)
    held = []
    stop = threading.Event()

    def accept():
        server.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(server.accept()[0])
            except OSError:
                pass

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    yield server.getsockname()[1]
    stop.set()
    thread.join()
    for conn in held:
        conn.close()
    server.close()


# The child: the TLS library is initialised by the interpreter first (as an
# application importing ssl does), then daemon threads loop on transfers and
# the interpreter exits once each fast loop has gone round `rounds` times and
# `linger` seconds have passed: at once, or with the slow threads waiting.
CHILD = """
import ssl, sys, threading, time
import _morvenic
url, silent, data_path, fast, rounds, linger = sys.argv[1:]
expected = open(data_path, "rb").read()
reader = _morvenic.storage.Reader(url + "/")
assert bytes(reader.get("data")) == expected
stalled = _morvenic.storage.Reader(f"https://127.0.0.1:{silent}/")
done = [0] * int(fast)
def run(i, target, key):
    while True:
        try:
            target.get(key)
        except Exception:
            pass
        if i is not None:
            done[i] += 1
for i in range(int(fast)):
    threading.Thread(target=run, args=(i, reader, "small" if i % 4 else "data"), daemon=True).start()
# Two threads wait in handshakes with a server that never answers.
for key in ("x", "y"):
    threading.Thread(target=run, args=(None, stalled, key), daemon=True).start()
deadline = time.monotonic() + 30
while min(done) < int(rounds) and time.monotonic() < deadline:
    time.sleep(0.001)
time.sleep(float(linger))
print("leaving", flush=True)
sys.exit(7)
"""


def run_child(site, silent, fast, rounds, linger):
    www, url, cert = site
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "SSL_CERT_FILE": str(cert),
           "no_proxy": "127.0.0.1,localhost", "NO_PROXY": "127.0.0.1,localhost"}
    child = subprocess.Popen([sys.executable, "-c", CHILD, url, str(silent), str(www / "data"), str(fast),
                              str(rounds), str(linger)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    first = child.stdout.readline()
    left = time.monotonic()
    try:
        out, err = child.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
    return child.returncode, first + out, err, time.monotonic() - left


@pytest.fixture(scope="module")
def served(tls_site):
    www, _, _ = tls_site
    (www / "data").write_bytes(os.urandom(4 << 20))
    (www / "small").write_bytes(b"s" * 100)
    return tls_site


def failures_of(results):
    return [(code, out, err[-2000:]) for code, out, err, _ in results
            if (code, out.split()) != (7, ["leaving"]) or "terminate called" in err]


def test_interpreter_exit_while_daemon_threads_run_tls_handshakes_and_transfers(served, silent_tls_port):
    # The exit meets a handshake or a read inside the TLS library only now
    # and then, so the child runs many times.
    runs = 160
    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(lambda _: run_child(served, silent_tls_port, 12, 2, 0), range(runs)))
    assert failures_of(results) == []


def test_interpreter_exit_while_daemon_threads_wait_in_tls_handshakes(served, silent_tls_port):
    # The stalled threads have waited beyond a slice of their interruptible
    # waits when the interpreter exits; the exit stops their transfers within
    # the gate's bounded wait instead of waiting for the handshakes, which
    # the server never ends: an exit that waited for them would last until
    # the child is killed a minute later, however fast the machine. (How
    # soon the exit comes is no bound of this test.)
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda _: run_child(served, silent_tls_port, 1, 1, 0.7), range(6)))
    assert failures_of(results) == []
    assert max(seconds for *_, seconds in results) < 30, [seconds for *_, seconds in results]
