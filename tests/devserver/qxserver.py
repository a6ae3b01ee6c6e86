"""Start a quelvix-server for a test and talk to it the way the client does."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import select
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid

SERVER_BIN = os.environ.get("QX_SERVER_BIN", "quelvix-server")


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def encode(text: str) -> str:
    """The client's percent-encoding: everything but ALPHA DIGIT - . _ ~ as %XX."""
    return urllib.parse.quote(text, safe="-._~")


class Server:
    """A quelvix-server on loopback (a free port unless given) with its own data folder."""

    def __init__(self, extra_args=(), data_dir=None, port=0):
        self._tmp = None
        if data_dir is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="qxserver-")
            data_dir = self._tmp.name
        self.data = data_dir
        self.proc = subprocess.Popen(
            [SERVER_BIN, "serve", "--data", self.data, "--listen", f"127.0.0.1:{port}", *extra_args],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.url = self._first_line(deadline=time.monotonic() + 30)
        self.log_lines = []
        self._drain = threading.Thread(target=self._read_rest, daemon=True)
        self._drain.start()
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.port = parsed.hostname, parsed.port
        dep = json.loads(self.run("deployment", "--url", self.url).stdout)
        self.consumer_key = dep["consumer_key"]
        self.consumer_secret = dep["consumer_secret"]

    def _first_line(self, deadline):
        line = b""
        fd = self.proc.stdout.fileno()
        while not line.endswith(b"\n"):
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.proc.poll() is not None:
                self.proc.kill()
                raise RuntimeError("server did not start: " + self.proc.stderr.read().decode())
            ready, _, _ = select.select([fd], [], [], remaining)
            if ready:
                chunk = os.read(fd, 1)
                if not chunk:
                    continue
                line += chunk
        return line.decode().strip()

    def _read_rest(self):
        for raw in self.proc.stdout:
            self.log_lines.append(raw.decode(errors="replace").rstrip("\n"))

    def stop(self):
        """SIGTERM; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._drain.join(timeout=10)
        status = self.proc.returncode
        self.stderr = self.proc.stderr.read().decode(errors="replace")
        self.proc.stdout.close()
        self.proc.stderr.close()
        if self._tmp:
            self._tmp.cleanup()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def run(self, *args, stdin=None, check=True):
        """quelvix-server SUBCOMMAND --data DIR ARGS..."""
        cmd = [SERVER_BIN, args[0], "--data", self.data, *args[1:]]
        result = subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=60)
        if check and result.returncode != 0:
            raise RuntimeError(f"{cmd} failed: {result.stderr}")
        return result

    def admin(self, *args, stdin=None, check=True):
        return self.run("admin", *args, stdin=stdin, check=check)

    def add_user(self, email, password="Passw0rd!", team=None):
        args = ["user-add", email] + (["--team", team] if team else [])
        return json.loads(self.admin(*args, stdin=password + "\n").stdout)

    # ---- HTTP

    def request(self, method, path, body=None, headers=None):
        """Returns (status, body bytes). `path` includes any query."""
        conn = http.client.HTTPConnection(self.host, self.port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    def signed(self, method, path, params=None, token=None, consumer_secret=None,
               timestamp=None, nonce=None, tamper=None, send=None):
        """A request signed exactly as the client signs it. `token` is (token, secret);
        `send` replaces request() as the transport (e.g. a kept-alive connection)."""
        send = send or self.request
        params = dict(params or {})
        url = self.url + path
        oauth = {
            "oauth_consumer_key": self.consumer_key,
            "oauth_signature_method": "HMAC-SHA1",
            "oauth_timestamp": str(int(time.time()) if timestamp is None else timestamp),
            "oauth_nonce": nonce or str(uuid.uuid4()).upper(),
            "oauth_version": "1.0",
        }
        if token:
            oauth["oauth_token"] = token[0]
        signature = client_signature(method, url, {**params, **oauth},
                                     consumer_secret or self.consumer_secret,
                                     token[1] if token else None)
        oauth["oauth_signature"] = signature
        header = 'OAuth realm=""' + "".join(
            f', {k}="{encode(v)}"' for k, v in oauth.items())
        query = "&".join(f"{k}={encode(v)}" for k, v in
                         sorted(params.items(), key=lambda kv: kv[0].lower()))
        if tamper:
            query = tamper(query)
        headers = {"Authorization": header}
        if method == "GET":
            return send("GET", path + "?" + query, headers=headers)
        headers["Content-Type"] = "application/x-www-form-urlencoded"
        return send(method, path, body=query.encode(), headers=headers)

    def sign_in(self, email, password="Passw0rd!", device="device-1", name="Test-Machine"):
        status, body = self.signed("POST", "/api/oauth/access_token", {
            "x_auth_username": email, "x_auth_password": password, "x_auth_mode": "client_auth",
            "quelvix_devicename": name, "quelvix_deviceid": device})
        if status != 200:
            raise RuntimeError(f"sign-in failed: {status} {body!r}")
        reply = dict(urllib.parse.parse_qsl(body.decode(), strict_parsing=True))
        return reply["oauth_token"], reply["oauth_token_secret"]

    def settings(self, email, token):
        status, body = self.signed("GET", "/api/v3/user/" + email, token=token)
        if status != 200:
            raise RuntimeError(f"user settings failed: {status} {body!r}")
        return json.loads(body)

    def key_request(self, token, fingerprint, md, header="2", path="/Quelvix/a.txt",
                    operation="READ", timestamp=None, send=None):
        params = {"header": header, "md": md, "path": path, "operation": operation}
        if timestamp is not None:
            params["timestamp"] = str(timestamp)
        return self.signed("POST", "/api/v3/keys/file/" + fingerprint, params, token=token,
                           send=send)

    def audit(self, email):
        out = self.admin("audit", email).stdout
        return [json.loads(line) for line in out.splitlines() if line]


def client_signature(method, url, params, consumer_secret, token_secret):
    parts = urllib.parse.urlsplit(url)
    base_url = f"{parts.scheme}://{parts.netloc}{parts.path}"
    normalized = "&".join(f"{k}={encode(v)}" for k, v in
                          sorted(params.items(), key=lambda kv: kv[0].lower()))
    base = f"{method}&{encode(base_url)}&{encode(normalized)}"
    key = encode(consumer_secret) + "&" + (encode(token_secret) if token_secret else "")
    return base64.b64encode(hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()).decode()


def error_code(body: bytes) -> int:
    """What the client reads from an error body: the first key's list, first element's code."""
    obj = json.loads(body)
    assert isinstance(obj, dict) and len(obj) == 1, body
    (value,) = obj.values()
    assert isinstance(value, list) and value, body
    return value[0]["code"]


class Container:
    """A version 2 container for a user's public key, built from the byte layout."""

    def __init__(self, settings, email, plain=b"hello", team=None, descriptor=None):
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import padding

        self.descriptor = descriptor or {
            "type": "AES_PBKDF2_TYPE", "aesKeyString": b64url(os.urandom(32)), "size": "256",
            "mode": "CBC",
            "hmacKey": {"type": "HMAC_PBKDF2_TYPE", "hmacKeyString": b64url(os.urandom(32)),
                        "size": "256"}}
        public = serialization.load_der_public_key(b64url_decode(settings["public_key"]))
        wrapped = public.encrypt(
            json.dumps(self.descriptor, separators=(",", ":")).encode(),
            padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
        meta = {"quelvix_user": email, "machine_udid": "0000000000000", "machine_name": "Linux",
                "clear_file_identifier": "", "file_encryption_key": b64url(wrapped),
                "public_key": settings["public_key"], "public_key_id": settings["public_key_id"],
                "file_extension": "txt", "file_size": str(len(plain))}
        if team is not None:
            meta["team"] = team
        self.meta_json = json.dumps(meta, separators=(",", ":")).encode()
        hmac_key = b64url_decode(self.descriptor["hmacKey"]["hmacKeyString"])
        self.block = self.meta_json + hmac.new(hmac_key, self.meta_json, hashlib.sha1).digest()
        # The payload only has to be unique: the server never sees it.
        self.payload = os.urandom(16) + os.urandom(32) + os.urandom(20)
        self.fingerprint = b64url(hashlib.sha256(self.payload).digest())

    @property
    def md(self):
        return b64url(self.block)

    def bytes(self):
        return (b"\x00\x00\x00\x02" + hashlib.sha256(self.payload).digest() +
                len(self.payload).to_bytes(8, "big") + len(self.block).to_bytes(4, "big") +
                self.block + self.payload)


def parse_container(data: bytes):
    """(fingerprint text, md text) of a version 2 container."""
    assert int.from_bytes(data[0:4], "big") == 2
    fingerprint = data[4:36]
    length = int.from_bytes(data[44:48], "big")
    return b64url(fingerprint), b64url(data[48:48 + length])
