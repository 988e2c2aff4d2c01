"""Datasets and objects served by a local nginx, read over http://."""
import datetime
import http.server
import json
import os
import subprocess
import threading
import time

import numpy as np
import pytest

import _morvenic
from loopback_ports import accepts, free_loopback_port

NGINX = "/usr/sbin/nginx"


class ListingHandler(http.server.BaseHTTPRequestHandler):
    """Answers "<dir>/?list" for the datasets below /ds/: every file of the
    subtree with its path relative to the dataset's root, and the names of
    the directory's own sub-directories."""
    www = None

    def do_GET(self):
        target = self.path.split("?", 1)[0]
        directory = os.path.join(self.www, target.lstrip("/"))
        if not target.startswith("/ds/") or not os.path.isdir(directory):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        root = os.path.join(self.www, "ds")
        entries = [{"name": name + "/"} for name in sorted(os.listdir(directory))
                   if os.path.isdir(os.path.join(directory, name))]
        for here, _, files in os.walk(directory):
            for name in files:
                full = os.path.join(here, name)
                st = os.stat(full)
                stamp = datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
                entries.append({"path": os.path.relpath(full, root), "size": st.st_size,
                                "lastModified": stamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
                                "etag": f"{st.st_mtime_ns:x}-{st.st_size:x}"})
        body = json.dumps(entries).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def nginx(tmp_path_factory):
    """An nginx on a free loopback port serving <prefix>/www below "/"; a
    "?list" request below /ds/ goes to the test's listing server."""
    if not os.path.exists(NGINX):
        pytest.fail(f"{NGINX} is not installed")
    os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
    prefix = tmp_path_factory.mktemp("nginx")
    (prefix / "www").mkdir()
    (prefix / "logs").mkdir()
    ListingHandler.www = str(prefix / "www")
    listing = http.server.ThreadingHTTPServer(("127.0.0.1", 0), ListingHandler)
    threading.Thread(target=listing.serve_forever, daemon=True).start()
    listing_port = listing.server_address[1]
    for _ in range(5):
        port = free_loopback_port()
        temp = "\n".join(f"  {kind}_temp_path {prefix}/{kind};"
                         for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        (prefix / "nginx.conf").write_text(f"""
daemon off;
master_process off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
{temp}
  server {{
    listen 127.0.0.1:{port};
    root {prefix}/www;
    location /ds/ {{
      if ($args = "list") {{ proxy_pass http://127.0.0.1:{listing_port}; }}
    }}
  }}
}}
""")
        proc = subprocess.Popen([NGINX, "-p", f"{prefix}/", "-c", f"{prefix}/nginx.conf",
                                 "-e", f"{prefix}/logs/error.log"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and proc.poll() is None and not accepts(port):
            time.sleep(0.02)
        if proc.poll() is None and accepts(port):
            break
        proc.kill()
        proc.wait()
    else:
        listing.shutdown()
        pytest.fail("nginx did not start: " + (prefix / "logs" / "error.log").read_text())
    yield prefix / "www", f"http://127.0.0.1:{port}"
    proc.terminate()
    proc.wait()
    listing.shutdown()


def test_reader_reads_whole_range_and_tail_of_an_object(nginx):
    www, url = nginx
    data = bytes(range(256)) * 40
    (www / "blob.bin").write_bytes(data)
    reader = _morvenic.storage.Reader(url + "/")
    cases = [((0, 0), data), ((10, 20), data[10:20]), ((100, 0), data[100:])]
    for (start, end), expected in cases:
        assert bytes(reader.get("blob.bin", start, end)) == expected
    assert reader.length("blob.bin") == len(data)
    assert reader.length("missing.bin") == -1


def test_a_dataset_in_a_served_directory_opens_read_only_over_http(nginx):
    www, url = nginx
    ds = _morvenic.create(str(www / "ds"), schema={"label": str, "score": np.float64})
    ds.append({"label": [f"r{i}" for i in range(1000)], "score": np.arange(1000, dtype=np.float64)})
    ds.commit("first")
    version = ds.version
    del ds

    remote = _morvenic.open_read_only(url + "/ds/")
    assert remote.version == version
    assert len(remote) == 1000
    assert remote["label"][998:1000] == ["r998", "r999"]
    assert np.array_equal(remote["score"][:], np.arange(1000, dtype=np.float64))
    with pytest.raises(Exception):
        _morvenic.open(url + "/ds/")
