"""A loopback stand-in for the object storage JSON API, for the tests.

It keeps objects in memory and answers the requests the GCS client makes:
object metadata, ranged "alt=media" reads with generations, paged listings
with prefix and delimiter, multipart and media uploads with
"ifGenerationMatch" (412 when it fails), deletes, and an OAuth token
endpoint that exchanges service-account assertions (RS256, checked against
a configured public modulus) for tokens.

Control requests under "/_standin/" let a test inject faults (a status for
the next N matching requests, or a reply lost after the request took
effect), expire the tokens issued so far, and read the request log.

Run as a program it binds a free loopback port and prints "PORT <n>".
"""
import base64
import hashlib
import json
import sys
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SHA256_DIGEST_INFO = bytes.fromhex("3031300d060960864801650304020105000420")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def rfc3339(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".%03dZ" % int((seconds % 1) * 1000)


class State:
    def __init__(self, page_size=1000):
        self.lock = threading.Lock()
        self.page_size = page_size
        self.buckets = {}
        self.generation = 1700000000000000
        self.faults = []
        self.log = []
        self.issued = []
        self.expired = set()
        self.modulus = None
        self.exponent = 65537

    def next_generation(self):
        self.generation += 1
        return self.generation


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in separate writes; without this every answer
    # waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    state = None

    def log_message(self, *args):
        pass

    # -- plumbing ---------------------------------------------------------

    def reply(self, status, body=b"", headers=None, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if body:
            self.send_header("Content-Type", content_type)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def error(self, status, message):
        self.reply(status, {"error": {"code": status, "message": message}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = dict(urllib.parse.parse_qsl(parsed.query, keep_blank_values=True))
        path = parsed.path
        data = self.body()
        s = self.state
        if path.startswith("/_standin/"):
            return self.control(path[len("/_standin/"):], data)
        auth = self.headers.get("Authorization", "")
        with s.lock:
            s.log.append({"method": self.command, "path": path, "query": query, "auth": auth})
            fault = None
            for f in s.faults:
                if f["remaining"] > 0 and f.get("method", self.command) == self.command and \
                        f.get("path_contains", "") in self.path:
                    f["remaining"] -= 1
                    fault = f
                    break
        if fault is not None and fault.get("mode", "status") == "status":
            return self.error(fault["status"], fault.get("message", "injected fault"))
        if path == "/token":
            return self.token(data)
        if auth.startswith("Bearer ") and auth[7:] in s.expired:
            return self.error(401, "The access token has expired")
        if fault is not None:
            # The request takes effect, then its answer is lost.
            self.route(path, query, data, lose_reply=True)
            self.close_connection = True
            return
        self.route(path, query, data)

    def route(self, path, query, data, lose_reply=False):
        if lose_reply:
            real_reply, real_error = self.reply, self.error
            self.reply = lambda *a, **k: None
            self.error = lambda *a, **k: None
        try:
            parts = path.split("/")
            # /storage/v1/b/{bucket}/o[/{object}]
            if path.startswith("/storage/v1/b/") and len(parts) >= 6 and parts[5] == "o":
                bucket = urllib.parse.unquote(parts[4])
                if len(parts) == 6 or (len(parts) == 7 and parts[6] == ""):
                    if self.command == "GET":
                        return self.listing(bucket, query)
                else:
                    name = urllib.parse.unquote("/".join(parts[6:]))
                    if self.command == "GET":
                        return self.media(bucket, name) if query.get("alt") == "media" else self.metadata(bucket, name)
                    if self.command == "DELETE":
                        return self.delete(bucket, name)
            if path.startswith("/upload/storage/v1/b/") and self.command == "POST":
                return self.upload(urllib.parse.unquote(parts[5]), query, data)
            return self.error(404, "No such API: " + self.command + " " + path)
        finally:
            if lose_reply:
                self.reply, self.error = real_reply, real_error

    do_GET = do_POST = do_DELETE = do_PUT = lambda self: self.dispatch()

    # -- storage ----------------------------------------------------------

    def resource(self, bucket, name, o):
        return {"kind": "storage#object", "bucket": bucket, "name": name, "size": str(len(o["data"])),
                "generation": str(o["generation"]), "metageneration": "1", "updated": rfc3339(o["updated"]),
                "timeCreated": rfc3339(o["created"]), "metadata": o["metadata"],
                "md5Hash": base64.b64encode(hashlib.md5(o["data"]).digest()).decode()}

    def find(self, bucket, name):
        return self.state.buckets.get(bucket, {}).get(name)

    def metadata(self, bucket, name):
        with self.state.lock:
            o = self.find(bucket, name)
            if o is None:
                return self.error(404, f"No such object: {bucket}/{name}")
            body = self.resource(bucket, name, o)
        self.reply(200, body)

    def media(self, bucket, name):
        with self.state.lock:
            o = self.find(bucket, name)
            if o is None:
                return self.error(404, f"No such object: {bucket}/{name}")
            data, generation = o["data"], o["generation"]
        headers = {"x-goog-generation": str(generation)}
        spec = self.headers.get("Range")
        if not spec:
            return self.reply(200, data, headers, "application/octet-stream")
        first, _, last = spec[len("bytes="):].partition("-")
        first = int(first)
        last = min(int(last), len(data) - 1) if last else len(data) - 1
        if first >= len(data):
            return self.error(416, "Requested range not satisfiable")
        headers["Content-Range"] = f"bytes {first}-{last}/{len(data)}"
        self.reply(206, data[first:last + 1], headers, "application/octet-stream")

    def listing(self, bucket, query):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        size = min(int(query.get("maxResults") or self.state.page_size), self.state.page_size)
        token = query.get("pageToken", "")
        with self.state.lock:
            names = sorted(n for n in self.state.buckets.get(bucket, {}) if n.startswith(prefix))
            entries = []
            seen_prefixes = set()
            for n in names:
                if delimiter:
                    cut = n.find(delimiter, len(prefix))
                    if cut >= 0:
                        p = n[:cut + len(delimiter)]
                        if p not in seen_prefixes:
                            seen_prefixes.add(p)
                            entries.append(("prefix", p))
                        continue
                entries.append(("item", n))
            entries = [e for e in entries if e[1] > token]
            page, rest = entries[:size], entries[size:]
            body = {"kind": "storage#objects",
                    "items": [self.resource(bucket, n, self.find(bucket, n)) for kind, n in page if kind == "item"],
                    "prefixes": [n for kind, n in page if kind == "prefix"]}
            if rest:
                body["nextPageToken"] = page[-1][1]
        self.reply(200, body)

    def upload(self, bucket, query, data):
        kind = query.get("uploadType")
        metadata = {}
        if kind == "media":
            name, content = query.get("name", ""), data
        elif kind == "multipart":
            ctype = self.headers.get("Content-Type", "")
            boundary = ctype.partition("boundary=")[2].strip('"')
            if not boundary:
                return self.error(400, "no multipart boundary")
            parts = data.split(b"--" + boundary.encode())
            # ["", json part, media part, "--\r\n"]
            if len(parts) < 4 or not parts[-1].startswith(b"--"):
                return self.error(400, "malformed multipart body")
            def payload(part):
                head, _, rest = part.partition(b"\r\n\r\n")
                if not rest.endswith(b"\r\n"):
                    raise ValueError("part without CRLF")
                return rest[:-2]
            try:
                resource = json.loads(payload(parts[1]))
                content = payload(parts[2])
            except (ValueError, json.JSONDecodeError):
                return self.error(400, "malformed multipart part")
            name = resource.get("name", "")
            metadata = resource.get("metadata") or {}
        else:
            return self.error(400, "unsupported uploadType")
        if not name:
            return self.error(400, "no object name")
        with self.state.lock:
            current = self.find(bucket, name)
            match = query.get("ifGenerationMatch")
            if match is not None:
                expected = int(match)
                if (expected == 0 and current is not None) or \
                        (expected != 0 and (current is None or current["generation"] != expected)):
                    return self.error(412, "At least one of the pre-conditions you specified did not hold.")
            now = time.time()
            o = {"data": content, "generation": self.state.next_generation(), "metadata": metadata,
                 "updated": now, "created": now}
            self.state.buckets.setdefault(bucket, {})[name] = o
            body = self.resource(bucket, name, o)
        self.reply(200, body)

    def delete(self, bucket, name):
        with self.state.lock:
            if self.find(bucket, name) is None:
                return self.error(404, f"No such object: {bucket}/{name}")
            del self.state.buckets[bucket][name]
        self.reply(204)

    # -- tokens -----------------------------------------------------------

    def token(self, data):
        form = dict(urllib.parse.parse_qsl(data.decode()))
        if form.get("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            return self.reply(400, {"error": "unsupported_grant_type"})
        pieces = form.get("assertion", "").split(".")
        try:
            header, claims = (json.loads(b64url_decode(p)) for p in pieces[:2])
            signature = b64url_decode(pieces[2])
        except (ValueError, IndexError):
            return self.reply(400, {"error": "invalid_grant"})
        now = time.time()
        if header.get("alg") != "RS256" or not claims.get("iss") or not claims.get("scope") or \
                claims.get("aud") != f"http://{self.headers.get('Host')}/token" or \
                not claims.get("iat", 0) - 300 <= now <= claims.get("exp", 0):
            return self.reply(400, {"error": "invalid_grant"})
        modulus = self.state.modulus
        if modulus is not None:
            length = (modulus.bit_length() + 7) // 8
            digest = hashlib.sha256(".".join(pieces[:2]).encode()).digest()
            padded = b"\x00\x01" + b"\xff" * (length - 3 - 19 - 32) + b"\x00" + SHA256_DIGEST_INFO + digest
            if pow(int.from_bytes(signature, "big"), self.state.exponent, modulus) != int.from_bytes(padded, "big"):
                return self.reply(400, {"error": "invalid_grant"})
        with self.state.lock:
            token = f"standin-token-{len(self.state.issued) + 1}"
            self.state.issued.append(token)
        self.reply(200, {"access_token": token, "expires_in": 3600, "token_type": "Bearer"})

    # -- control ----------------------------------------------------------

    def control(self, what, data):
        s = self.state
        args = json.loads(data) if data else {}
        with s.lock:
            if what == "fault":
                s.faults.append({**args, "remaining": args.get("count", 1)})
                body = {}
            elif what == "log":
                body = {"log": s.log, "issued": s.issued}
            elif what == "reset":
                s.faults.clear()
                s.log.clear()
                body = {}
            elif what == "seed":
                # Many small objects at once, without a request each.
                objects = s.buckets.setdefault(args["bucket"], {})
                now = time.time()
                for i in range(args["count"]):
                    objects[f"{args['prefix']}{i:06d}"] = {"data": b"v", "generation": s.next_generation(),
                                                         "metadata": {}, "updated": now, "created": now}
                body = {}
            elif what == "expire_tokens":
                s.expired.update(s.issued)
                body = {}
            elif what == "config":
                if "modulus" in args:
                    s.modulus = int(args["modulus"], 16)
                if "page_size" in args:
                    s.page_size = int(args["page_size"])
                body = {}
            else:
                body = None
        if body is None:
            return self.error(404, "no such control")
        self.reply(200, body)


def serve(port=0):
    """Starts a server in a thread of this process; returns it."""
    handler = type("StandinHandler", (Handler,), {"state": State()})
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Client:
    """The tests' side of a stand-in running in another process."""

    def __init__(self, port):
        self.port = port
        self.endpoint = f"127.0.0.1:{port}"

    def control(self, what, **args):
        request = urllib.request.Request(f"http://{self.endpoint}/_standin/{what}", method="POST",
                                         data=json.dumps(args).encode())
        with urllib.request.urlopen(request, timeout=10) as r:
            return json.loads(r.read() or b"{}")

    def settings(self, **extra):
        return {"endpoint_override": self.endpoint, "scheme": "http", "retry_limit_seconds": "2", **extra}


if __name__ == "__main__":
    server = serve(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
    print(f"PORT {server.server_address[1]}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
