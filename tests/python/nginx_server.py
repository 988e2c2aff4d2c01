"""An nginx on the loopback interface serving a test's files over http://,
with a listing server for the datasets below /ds/."""
import datetime
import http.server
import json
import os
import subprocess
import threading
import time

import pytest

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
        deadline = time.monotonic() + 20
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
