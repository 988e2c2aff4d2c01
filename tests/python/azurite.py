"""A private blob emulator for the tests: Azurite from third_party on a free
loopback port, in memory, with its documented development account."""
import base64
import email.utils
import hashlib
import hmac
import os
import subprocess
import time
import urllib.error
import urllib.request

from loopback_ports import free_loopback_port

ACCOUNT = "devstoreaccount1"
# How long the emulator may take to answer its first request.
START_LIMIT_SECONDS = 150
# The emulator's published development key: public test data.
KEY = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
BINARY = os.path.join(os.path.dirname(__file__), "..", "..", "third_party", "azurite", "node_modules", ".bin",
                      "azurite-blob")


class Azurite:
    def __init__(self):
        # Loopback traffic must never go through a proxy of the environment.
        os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
        self.port = free_loopback_port()
        self.process = subprocess.Popen(
            [BINARY, "--blobHost", "127.0.0.1", "--blobPort", str(self.port), "--inMemoryPersistence",
             "--disableTelemetry", "--skipApiVersionCheck", "--loose", "--silent"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A start that is only slow (a loaded machine) is waited for; each
        # probe is bounded, so the deadline holds even when the emulator
        # accepts connections before it answers them.
        deadline = time.monotonic() + START_LIMIT_SECONDS
        while True:
            try:
                self.create_container("probe", timeout=2)
                return
            except (OSError, urllib.error.URLError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    self.stop()
                    raise RuntimeError("the blob emulator did not start")
                time.sleep(0.1)

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}/{ACCOUNT}"

    def settings(self):
        return {"account_key": KEY, "blob_endpoint": self.endpoint}

    def create_container(self, name, timeout=30):
        date = email.utils.formatdate(usegmt=True)
        headers = {"x-ms-date": date, "x-ms-version": "2021-12-02", "Content-Length": "0",
                   "Content-Type": "application/octet-stream"}
        text = ("PUT\n\n\n\n\napplication/octet-stream\n\n\n\n\n\n\n" + f"x-ms-date:{date}\nx-ms-version:2021-12-02\n"
                + f"/{ACCOUNT}/{ACCOUNT}/{name}\nrestype:container")
        signature = base64.b64encode(hmac.new(base64.b64decode(KEY), text.encode(), hashlib.sha256).digest())
        headers["Authorization"] = f"SharedKey {ACCOUNT}:{signature.decode()}"
        request = urllib.request.Request(f"{self.endpoint}/{name}?restype=container", data=b"", method="PUT",
                                         headers=headers)
        try:
            urllib.request.urlopen(request, timeout=timeout).close()
        except urllib.error.HTTPError as e:
            if e.code != 409:
                raise

    def stop(self):
        self.process.kill()
        self.process.wait()
