"""Loopback stand-ins for S3: a moto_server on a free port and a proxy in
front of it that injects faults. Nothing here talks to an address off
127.0.0.1.

Run as a script, the proxy serves until killed:
    s3_loopback.py proxy UPSTREAM_URL PORT
and takes its faults over HTTP (POST /__faults__ with a JSON list of rules;
GET /__log__ returns the requests seen; POST /__reset__ clears both)."""
import http.client
import http.server
import json
import os
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.request

from loopback_ports import free_loopback_port

MOTO_SERVER = "/root/.pyenv/shims/moto_server"
# moto ignores signatures, but a request without one counts as anonymous.
FAKE_AUTH = ("AWS4-HMAC-SHA256 Credential=AKIDLOOPBACK/20260101/us-east-1/s3/aws4_request, "
             "SignedHeaders=host, Signature=0")


def loopback_environment(extra=None):
    """The environment every child gets: no instance metadata, no profile
    files, no keys of the person running the tests."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("AWS_")}
    env["AWS_EC2_METADATA_DISABLED"] = "true"
    env["AWS_CONFIG_FILE"] = os.devnull
    env["AWS_SHARED_CREDENTIALS_FILE"] = os.devnull
    env.update(extra or {})
    return env


class Moto:
    def __init__(self):
        self.proc = None
        self.url = None

    def start(self, free_actions=None):
        """With `free_actions`, moto checks the signature of every request
        after that many unsigned ones."""
        if not os.path.exists(MOTO_SERVER):
            return "moto_server is not installed at " + MOTO_SERVER
        extra = {"INITIAL_NO_AUTH_ACTION_COUNT": str(free_actions)} if free_actions is not None else {}
        for _ in range(3):
            port = free_loopback_port()
            self.proc = subprocess.Popen([MOTO_SERVER, "-H", "127.0.0.1", "-p", str(port)],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         env=loopback_environment(extra))
            deadline = time.time() + 30
            while time.time() < deadline and self.proc.poll() is None:
                try:
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/moto-api/", timeout=1).read()
                    self.url = f"http://127.0.0.1:{port}"
                    return None
                except Exception:
                    time.sleep(0.1)
            self.stop()
        return "moto_server did not start"

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc = None

    def _iam(self, form):
        auth = FAKE_AUTH.replace("/s3/", "/iam/")
        request = urllib.request.Request(self.url + "/", data=form.encode(), method="POST",
                                         headers={"Authorization": auth,
                                                  "Content-Type": "application/x-www-form-urlencoded"})
        return urllib.request.urlopen(request).read().decode()

    def make_user(self):
        """A user allowed everything, and its access key id and secret: three
        of the unsigned actions."""
        import re
        import urllib.parse
        self._iam("Action=CreateUser&UserName=tester&Version=2010-05-08")
        answer = self._iam("Action=CreateAccessKey&UserName=tester&Version=2010-05-08")
        policy = json.dumps({"Version": "2012-10-17",
                             "Statement": [{"Effect": "Allow", "Action": "*", "Resource": "*"}]})
        self._iam("Action=PutUserPolicy&UserName=tester&PolicyName=all&Version=2010-05-08&PolicyDocument="
                  + urllib.parse.quote(policy))
        key = re.search("<AccessKeyId>(.*?)</AccessKeyId>", answer).group(1)
        secret = re.search("<SecretAccessKey>(.*?)</SecretAccessKey>", answer).group(1)
        return key, secret

    def make_bucket(self, name):
        request = urllib.request.Request(f"{self.url}/{name}", method="PUT", headers={"Authorization": FAKE_AUTH})
        urllib.request.urlopen(request).read()


def settings(endpoint, **extra):
    out = {"endpoint_url": endpoint, "aws_access_key_id": "AKIDLOOPBACK",
           "aws_secret_access_key": "loopback-secret-value", "region_name": "us-east-1"}
    out.update(extra)
    return out


ERROR_BODY = ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
              '<Message>{message}</Message><RequestId>fault-{n}</RequestId></Error>')


def _key_id(authorization):
    # The access key id is not secret; the signature and secret never reach
    # the log.
    marker = "Credential="
    at = authorization.find(marker)
    return authorization[at + len(marker):].split("/", 1)[0] if at >= 0 else None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _admin(self):
        proxy = self.server.proxy
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__faults__":
            with proxy.lock:
                proxy.rules.extend(json.loads(body))
            out = b"{}"
        elif self.path == "/__reset__":
            with proxy.lock:
                proxy.rules.clear()
                proxy.log.clear()
            out = b"{}"
        else:
            with proxy.lock:
                out = json.dumps(proxy.log).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def _matching_rule(self):
        proxy = self.server.proxy
        with proxy.lock:
            for rule in proxy.rules:
                if rule.get("count", 1) <= 0:
                    continue
                if rule.get("method") and rule["method"] != self.command:
                    continue
                if rule.get("path_contains") and rule["path_contains"] not in self.path:
                    continue
                if rule.get("header") and rule["header"].lower() not in (h.lower() for h in self.headers.keys()):
                    continue
                rule["count"] = rule.get("count", 1) - 1
                return dict(rule)
        return None

    def _handle(self):
        if self.path.startswith("/__"):
            return self._admin()
        proxy = self.server.proxy
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        rule = self._matching_rule()
        with proxy.lock:
            proxy.log.append({"method": self.command, "path": self.path,
                              "fault": rule["action"] if rule else None,
                              "headers": {k.lower(): v for k, v in self.headers.items()
                                          if k.lower() in ("if-none-match", "if-match", "range")},
                              "key_id": _key_id(self.headers.get("Authorization", "")),
                              "session_token": "x-amz-security-token" in (h.lower() for h in self.headers.keys())})
        if rule and rule["action"] == "hold":
            # Held until the test lets it go, then forwarded.
            proxy.held.set()
            proxy.release.wait(120)
            proxy.let_go.set()
        if rule and rule["action"] == "status":
            out = b"" if self.command == "HEAD" else ERROR_BODY.format(
                code=rule.get("code", "InternalError"), message=rule.get("message", "injected"),
                n=len(proxy.log)).encode()
            self.send_response(rule["status"])
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(out)
            return
        upstream = http.client.HTTPConnection(proxy.upstream_host, proxy.upstream_port, timeout=30)
        headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
        upstream.request(self.command, self.path, body=body, headers=headers)
        answer = upstream.getresponse()
        data = answer.read()
        if rule and rule["action"] == "drop_reply":
            # The request reached the store; its answer never comes back.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response(answer.status)
        for k, v in answer.getheaders():
            if k.lower() not in ("connection", "transfer-encoding", "content-length", "server", "date"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = _handle


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FaultProxy:
    """Forwards to `upstream`; rules (dicts) pick requests by "method",
    "path_contains" and "header", at most "count" times, and act:
    "status" answers with "status"/"code" itself, "drop_reply" forwards and
    then closes the connection without an answer, "hold" waits for
    `release` and then forwards."""

    def __init__(self, upstream, port=0):
        host_port = upstream.split("://", 1)[1]
        self.upstream_host, port_text = host_port.split(":")
        self.upstream_port = int(port_text)
        self.rules = []
        self.log = []
        self.lock = threading.Lock()
        # A "hold" rule sets `held` when it holds a request and forwards it
        # once `release` is set (or two minutes have passed), setting
        # `let_go` first.
        self.held = threading.Event()
        self.release = threading.Event()
        self.let_go = threading.Event()
        self.server = _Server(("127.0.0.1", port), _Handler)
        self.server.proxy = self
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def add(self, **rule):
        with self.lock:
            self.rules.append(rule)

    def requests(self):
        with self.lock:
            return list(self.log)

    def reset(self):
        with self.lock:
            self.rules.clear()
            self.log.clear()

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "proxy":
        proxy = FaultProxy(sys.argv[2], int(sys.argv[3]))
        print(proxy.url, flush=True)
        proxy.thread.join()
    else:
        sys.exit("usage: s3_loopback.py proxy UPSTREAM_URL PORT")
