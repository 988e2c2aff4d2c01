"""A platform dataset whose owner asks for terms: the console prompt shows
them, the typed answer decides, the agreement is posted and the dataset
opens. Azure, Google and AWS identities authenticate the same requests. The
platform and the token services are stand-ins on the loopback interface; each case runs
in a child process whose standard input answers the prompt."""
import base64
import http.server
import json
import os
import subprocess
import sys
import threading

import pytest

import _morvenic
from platform_stand_ins import stored  # noqa: F401 (fixture)

TERMS = {"code": 1, "agreements": [{"text": "Cite the authors."}, {"text": "No resale."}]}


class Platform(http.server.ThreadingHTTPServer):
    """Asks for the terms until they are agreed to (unless `agree_status`
    refuses the agreement), then names `storage`; records every request as
    (method, path, headers)."""

    def __init__(self, storage, agree_status=200):
        self.storage = storage
        self.agree_status = agree_status
        self.agreed = False
        self.seen = []
        self.lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), PlatformHandler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class PlatformHandler(http.server.BaseHTTPRequestHandler):
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        with self.server.lock:
            self.server.seen.append(("GET", self.path, dict(self.headers)))
            agreed = self.server.agreed
        if not self.path.startswith("/api/org/acme/ds/faces/creds"):
            self.reply(404, {"description": "no such path"})
        elif agreed:
            self.reply(200, self.server.storage)
        else:
            self.reply(403, TERMS)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        with self.server.lock:
            self.server.seen.append(("POST", self.path, dict(self.headers)))
            ok = self.path == "/api/organization/acme/dataset/faces/agree" and self.server.agree_status == 200
            self.server.agreed = self.server.agreed or ok
        self.reply(self.server.agree_status if ok or self.server.agree_status != 200 else 404, {"detail": "refused"})

    def log_message(self, *args):
        pass


class Authority(http.server.ThreadingHTTPServer):
    """A token endpoint (Entra ID, Google) that hands out "cloud-bearer-1"."""

    def __init__(self):
        self.seen = []
        super().__init__(("127.0.0.1", 0), AuthorityHandler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class AuthorityHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0)).decode()
        self.server.seen.append((self.path, body))
        data = json.dumps({"access_token": "cloud-bearer-1", "expires_in": 3600}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def serve():
    servers = []

    def start(server):
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


CHILD = """
import json, sys
import _morvenic
_morvenic.client.endpoint = sys.argv[1]
try:
    ds = _morvenic.open_read_only("tw://acme/faces", token="user-tok")
    print("RESULT " + json.dumps({"labels": ds["label"][0:len(ds)]}))
except Exception as e:
    print("RESULT " + json.dumps({"error": type(e).__name__, "message": str(e)}))
"""


def run_child(endpoint, answer, extra_env=None):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("AZURE_", "MSI_", "TALLOWMERE_", "MORVENIC_TEST_AZURE", "AWS_", "GOOGLE_"))}
    env["PYTHONPATH"] = os.path.dirname(_morvenic.__file__)
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost"
    env.update(extra_env or {})
    done = subprocess.run([sys.executable, "-c", CHILD, endpoint], input=answer, capture_output=True, text=True,
                          env=env, timeout=60)
    results = [line[len("RESULT "):] for line in done.stdout.splitlines() if line.startswith("RESULT ")]
    assert done.returncode == 0 and len(results) == 1, (done.stdout, done.stderr)
    return json.loads(results[0]), done.stdout


def test_typing_the_dataset_name_agrees_and_the_dataset_opens(serve, stored):
    platform = serve(Platform({"path": stored, "repo_type": "file", "mode": "r"}))
    result, shown = run_child(platform.url, "faces\n")
    assert result == {"labels": ["first", "second", "third"]}
    assert "Dataset Owner: acme" in shown and "Dataset Name: faces" in shown
    assert "Cite the authors." in shown and "No resale." in shown
    requests = [(m, p.split("?")[0]) for m, p, _ in platform.seen]
    assert requests[:3] == [("GET", "/api/org/acme/ds/faces/creds"),
                            ("POST", "/api/organization/acme/dataset/faces/agree"),
                            ("GET", "/api/org/acme/ds/faces/creds")]
    assert platform.seen[1][2]["Authorization"] == "Bearer user-tok"


@pytest.mark.parametrize("answer, agree_status, error, message, posts", [
    ("Faces\n", 200, "AgreementNotAcceptedError", "You did not accept the agreement.", 0),
    ("", 200, "AgreementNotAcceptedError", "You did not accept the agreement.", 0),
    ("faces\n", 500, "AgreementError", "failed: the platform answered with status 500", 1),
])
def test_a_declined_or_refused_agreement_is_an_error(serve, stored, answer, agree_status, error, message, posts):
    platform = serve(Platform({"path": stored, "repo_type": "file", "mode": "r"}, agree_status))
    result, _ = run_child(platform.url, answer)
    assert result["error"] == error
    assert message in result["message"]
    assert "user-tok" not in result["message"]
    assert sum(1 for m, _, _ in platform.seen if m == "POST") == posts


def azure_settings(authority, tmp_path):
    return {"TALLOWMERE_AUTH_PROVIDER": "Azure", "MORVENIC_TEST_AZURE_AUTHORITY_HOST": authority.url,
            "AZURE_TENANT_ID": "tenant-1", "AZURE_CLIENT_ID": "app-1", "AZURE_CLIENT_SECRET": "client-s3cr3t"}


def gcp_settings(authority, tmp_path):
    adc = tmp_path / "adc.json"
    adc.write_text(json.dumps({"type": "authorized_user", "client_id": "cid", "client_secret": "g-s3cr3t",
                               "refresh_token": "g-refresh", "token_uri": authority.url + "/token"}))
    return {"TALLOWMERE_AUTH_PROVIDER": "gcp", "GOOGLE_APPLICATION_CREDENTIALS": str(adc)}


def aws_settings(authority, tmp_path):
    return {"TALLOWMERE_AUTH_PROVIDER": "aws", "AWS_ACCESS_KEY_ID": "AKIDPLATFORM",
            "AWS_SECRET_ACCESS_KEY": "aws-s3cr3t", "AWS_REGION": "eu-west-3", "AWS_EC2_METADATA_DISABLED": "true",
            "AWS_CONFIG_FILE": str(tmp_path / "none"), "AWS_SHARED_CREDENTIALS_FILE": str(tmp_path / "none")}


def bearer_of(headers):
    assert headers["Authorization"].startswith("Bearer ")
    return headers["Authorization"][len("Bearer "):]


def check_azure(bearer, authority):
    assert bearer == "cloud-bearer-1"
    assert authority.seen[0][0] == "/tenant-1/oauth2/v2.0/token"
    assert "client_secret=client-s3cr3t" in authority.seen[0][1]


def check_gcp(bearer, authority):
    assert bearer == "cloud-bearer-1"
    assert authority.seen[0][0] == "/token"
    assert "refresh_token=g-refresh" in authority.seen[0][1]


def check_aws(bearer, authority):
    proof = json.loads(base64.b64decode(bearer))
    assert list(proof) == ["url", "method", "headers"]
    assert proof["url"] == "https://sts.eu-west-3.amazonaws.com/?Action=GetCallerIdentity&Version=2011-06-15"
    headers = {h["key"]: h["value"] for h in proof["headers"]}
    assert headers["host"] == "sts.amazonaws.com"
    assert "/us-east-1/sts/aws4_request" in headers["authorization"]
    assert headers["authorization"].startswith("AWS4-HMAC-SHA256 Credential=AKIDPLATFORM/")
    assert "aws-s3cr3t" not in bearer and "aws-s3cr3t" not in json.dumps(proof)
    assert authority.seen == []


@pytest.mark.parametrize("name, settings, check", [
    ("azure", azure_settings, check_azure),
    ("gcp", gcp_settings, check_gcp),
    ("aws", aws_settings, check_aws),
])
def test_a_cloud_identity_opens_a_platform_dataset(serve, stored, tmp_path, name, settings, check):
    platform = serve(Platform({"path": stored, "repo_type": "file", "mode": "r"}))
    platform.agreed = True
    authority = serve(Authority())
    result, _ = run_child(platform.url, "", settings(authority, tmp_path))
    assert result == {"labels": ["first", "second", "third"]}
    headers = platform.seen[0][2]
    assert headers["X-Tallowmere-Provider-Type"] == name
    check(bearer_of(headers), authority)


def test_an_azure_identity_that_fails_hides_its_secret(serve, stored):
    platform = serve(Platform({"path": stored, "repo_type": "file", "mode": "r"}))
    result, _ = run_child(platform.url, "", {
        "TALLOWMERE_AUTH_PROVIDER": "azure",
        # Nothing listens there.
        "MORVENIC_TEST_AZURE_AUTHORITY_HOST": "http://127.0.0.1:9",
        "AZURE_TENANT_ID": "tenant-1",
        "AZURE_CLIENT_ID": "app-1",
        "AZURE_CLIENT_SECRET": "client-s3cr3t",
    })
    assert "Failed to authenticate with Azure" in result["message"]
    assert "client-s3cr3t" not in result["message"]
    assert platform.seen == []
