"""Untrusted input, limits, TLS, the deployment file and a clean stop."""

import datetime
import http.client
import json
import os
import select
import signal
import socket
import ssl
import tempfile
import threading
import time
import unittest

from qxserver import Container, Server, b64url, error_code


class MalformedInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = Server()
        s.add_user("alice@example.com")
        cls.token = s.sign_in("alice@example.com", password="Passw0rd!")
        cls.c = Container(s.settings("alice@example.com", cls.token), "alice@example.com")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_malformed_key_requests(self):
        s, c = self.server, self.c
        good = {"header": "2", "md": c.md, "path": "/Q/a", "operation": "READ"}
        cases = [
            ("missing md", c.fingerprint, {k: v for k, v in good.items() if k != "md"}, 400, 17),
            ("missing path", c.fingerprint, {k: v for k, v in good.items() if k != "path"}, 400, 17),
            ("short fingerprint", c.fingerprint[:-1], good, 400, 17),
            ("v1 length for v2", b64url(os.urandom(48)), good, 400, 17),
            ("padded fingerprint", c.fingerprint + "=", good, 400, 17),
            ("empty fingerprint", "", good, 400, 17),
            ("bad header", c.fingerprint, {**good, "header": "3"}, 400, 19),
            ("bad operation", c.fingerprint, {**good, "operation": "WRITE"}, 400, 17),
            ("md not base64url", c.fingerprint, {**good, "md": "a+b/"}, 400, 17),
            ("md not JSON", c.fingerprint, {**good, "md": b64url(b"x" * 64)}, 400, 19),
            ("md JSON without key", c.fingerprint, {**good, "md": b64url(b"{}" + b"h" * 20)},
             400, 19),
            ("md too short", c.fingerprint, {**good, "md": b64url(b"{}")}, 400, 19),
            ("wrapped key garbage", c.fingerprint, {**good, "md": b64url(
                c.meta_json.replace(b'"file_encryption_key":"', b'"file_encryption_key":"AA')
                + b"h" * 20)}, 400, 19),
            ("unknown key id", c.fingerprint, {**good, "md": b64url(
                c.meta_json.replace(b'"public_key_id":"', b'"public_key_id":"x') + b"h" * 20)},
             404, 16),
            ("timestamp not a number", c.fingerprint, {**good, "timestamp": "yesterday"}, 400, 17),
            ("timestamp in the future", c.fingerprint, {**good, "timestamp": "99999999999"},
             400, 17),
        ]
        for name, fingerprint, params, status, code in cases:
            with self.subTest(name):
                got, body = s.signed("POST", "/api/v3/keys/file/" + fingerprint, params,
                                     token=self.token)
                self.assertEqual((got, error_code(body)), (status, code), body)

    def test_malformed_bodies_and_headers(self):
        s = self.server
        cases = [
            ("bad percent escape", {"body": b"a=%zz"}),
            ("truncated escape", {"body": b"a=%4"}),
            ("field without =", {"body": b"abc"}),
            ("duplicate field", {"body": b"a=1&a=2"}),
            ("invalid UTF-8", {"body": b"a=%ff%fe"}),
            ("NUL in value", {"body": b"a=%00"}),
            ("oauth param in body", {"body": b"oauth_token=x"}),
            ("query with bad escape", {"path": "/api/alerts?x=%G1", "method": "GET"}),
        ]
        for name, case in cases:
            with self.subTest(name):
                status, body = s.request(
                    case.get("method", "POST"), case.get("path", "/api/v3/link/create"),
                    body=case.get("body"),
                    headers={"Content-Type": "application/x-www-form-urlencoded",
                             "Authorization": 'OAuth oauth_consumer_key="x"'})
                self.assertEqual(status, 400, body)
                error_code(body)
        headers = [
            'Basic abc', 'OAuth oauth_consumer_key=unquoted', 'OAuth oauth_consumer_key="a',
            'OAuth oauth_consumer_key="a", oauth_consumer_key="b"',
            'OAuth oauth_consumer_key="%zz"', 'OAuth ' + "x" * 5000]
        for value in headers:
            with self.subTest(value[:40]):
                status, body = s.request("GET", "/api/alerts", headers={"Authorization": value})
                self.assertEqual(status, 401, body)
                self.assertEqual(error_code(body), 10)
        status, body = s.request("POST", "/api/v3/link/create", body=b"{}",
                                 headers={"Content-Type": "application/json"})
        self.assertEqual((status, error_code(body)), (415, 17))
        status, body = s.request("GET", "/no/such/page")
        self.assertEqual((status, error_code(body)), (404, 16))

    def test_huge_body_is_refused(self):
        status, body = self.server.request(
            "POST", "/api/v3/keys/file/x", body=b"a=" + b"b" * (2 << 20),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, error_code(body)), (413, 18))
        # Still serving afterwards.
        self.assertEqual(self.server.signed("GET", "/api/alerts", token=self.token)[0], 200)

    def test_log_holds_no_secrets(self):
        self.server.sign_in("alice@example.com", password="Passw0rd!", device="log-dev")
        log = "\n".join(self.server.log_lines)
        self.assertIn("/api/oauth/access_token", log)
        for secret in ("Passw0rd", self.token[1], self.server.consumer_secret, self.c.md[:40]):
            self.assertNotIn(secret, log)


class SlowClientTest(unittest.TestCase):
    def test_half_sent_requests_do_not_starve_real_clients(self):
        with Server() as s:
            s.add_user("busy@example.com")
            token = s.sign_in("busy@example.com")
            stalled = []
            try:
                # Many at once: half a request each, then nothing.
                for _ in range(64):
                    conn = socket.create_connection((s.host, s.port), timeout=30)
                    conn.sendall(b"POST /api/v3/link/create HTTP/1.1\r\nHost: x\r\n"
                                 b"Content-Length: 100\r\n")
                    stalled.append(conn)
                # The socket time-out is the deadline: a stalled worker holds on for longer.
                real = http.client.HTTPConnection(s.host, s.port, timeout=6)
                try:
                    status, body = s.signed("GET", "/api/alerts", token=token,
                                            send=lambda *a, **k: _send(real, *a, **k))
                except TimeoutError:
                    self.fail("a real request waited behind the stalled connections")
                finally:
                    real.close()
                self.assertEqual(status, 200, body)
                # The stalled connections are closed by the server, not kept open.
                for conn in stalled:
                    ready, _, _ = select.select([conn], [], [], 10)
                    self.assertTrue(ready, "a stalled connection was kept open")
                    while conn.recv(4096):
                        pass
            finally:
                for conn in stalled:
                    conn.close()


    def test_dribbling_clients_are_cut_off_and_do_not_starve_real_clients(self):
        # A request must arrive whole within this many seconds of its first byte (the server's
        # request deadline); the slack covers a loaded machine.
        request_seconds, slack = 4, 6
        with Server() as s:
            s.add_user("drip@example.com")
            token = s.sign_in("drip@example.com")
            dribblers, stalled, opened = {}, [], []
            try:
                for i in range(64):
                    conn = socket.create_connection((s.host, s.port), timeout=30)
                    if i % 2:
                        # Headers complete, the body a byte at a time.
                        conn.sendall(b"POST /api/v3/link/create HTTP/1.1\r\nHost: x\r\n"
                                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                                     b"Content-Length: 100000\r\n\r\na")
                    else:
                        # A header line that never ends, a byte at a time.
                        conn.sendall(b"GET /api/alerts HTTP/1.1\r\nX-Pad: a")
                    dribblers[conn] = time.monotonic()
                    opened.append(conn)
                for _ in range(64):
                    conn = socket.create_connection((s.host, s.port), timeout=30)
                    conn.sendall(b"POST /api/v3/link/create HTTP/1.1\r\nHost: x\r\n"
                                 b"Content-Length: 100\r\n")
                    stalled.append(conn)

                stop = threading.Event()
                cut_off, late = [], []

                def dribble():
                    # One byte a second to each dribbler until the server closes it.
                    while dribblers and not stop.is_set():
                        ready, _, _ = select.select(list(dribblers), [], [], 1.0)
                        for conn in ready:
                            try:
                                closed = conn.recv(4096) == b""
                            except OSError:
                                closed = True
                            if closed:
                                started = dribblers.pop(conn)
                                elapsed = time.monotonic() - started
                                (cut_off if elapsed <= request_seconds + slack else late).append(
                                    elapsed)
                        for conn in list(dribblers):
                            try:
                                conn.send(b"a")
                            except OSError:
                                pass  # the close shows up as readable next round

                dribbler_thread = threading.Thread(target=dribble, daemon=True)
                dribbler_thread.start()
                try:
                    # Meanwhile a real client is served at once; the time-out is the deadline.
                    real = http.client.HTTPConnection(s.host, s.port, timeout=5)
                    try:
                        status, body = s.signed("GET", "/api/alerts", token=token,
                                                send=lambda *a, **k: _send(real, *a, **k))
                    except TimeoutError:
                        self.fail("a real request waited behind the slow connections")
                    finally:
                        real.close()
                    self.assertEqual(status, 200, body)
                    dribbler_thread.join(timeout=request_seconds + slack + 10)
                finally:
                    stop.set()
                    dribbler_thread.join()
                self.assertEqual(len(dribblers), 0, "dribbling connections were kept open")
                self.assertEqual(late, [], "dribbling connections were closed late")
                self.assertEqual(len(cut_off), 64)
            finally:
                for conn in opened + stalled:
                    conn.close()


def _send(conn, method, path, body=None, headers=None):
    conn.request(method, path, body=body, headers=headers or {})
    resp = conn.getresponse()
    return resp.status, resp.read()


class OperationTest(unittest.TestCase):
    def test_sigterm_stops_cleanly_and_state_survives(self):
        with tempfile.TemporaryDirectory() as data:
            first = Server(data_dir=data)
            first.add_user("keep@example.com")
            key = first.consumer_key
            self.assertEqual(first.stop(), 0)
            second = Server(data_dir=data)
            try:
                self.assertEqual(second.consumer_key, key)
                second.sign_in("keep@example.com")
            finally:
                self.assertEqual(second.stop(), 0)

    def test_given_consumer_pair_and_deployment_file(self):
        pair = ["--consumer-key", "K" * 18, "--consumer-secret", "S" * 32]
        with Server(extra_args=pair) as s:
            dep = json.loads(s.run("deployment", "--url", s.url + "/").stdout)
            self.assertEqual(dep, {
                "web_host": s.url, "api_host": s.url + "/api", "staging_host": s.url,
                "probe_host": f"127.0.0.1:{s.port}", "consumer_key": "K" * 18,
                "consumer_secret": "S" * 32, "support_email": "support@localhost"})
            self.assertNotEqual(s.run("deployment", "--url", "ftp://x", check=False).returncode, 0)

    def test_tls(self):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        with tempfile.TemporaryDirectory() as tmp:
            key = ec.generate_private_key(ec.SECP256R1())
            name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
            now = datetime.datetime.utcnow()
            import ipaddress
            cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
                    .public_key(key.public_key()).serial_number(1)
                    .not_valid_before(now - datetime.timedelta(days=1))
                    .not_valid_after(now + datetime.timedelta(days=1))
                    .add_extension(x509.SubjectAlternativeName(
                        [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
                    .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                    .sign(key, hashes.SHA256()))
            cert_path, key_path = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            with open(cert_path, "wb") as f:
                f.write(cert.public_bytes(serialization.Encoding.PEM))
            with open(key_path, "wb") as f:
                f.write(key.private_bytes(serialization.Encoding.PEM,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption()))
            with Server(extra_args=["--tls-cert", cert_path, "--tls-key", key_path]) as s:
                self.assertTrue(s.url.startswith("https://"))
                dep = json.loads(s.run("deployment", "--url", s.url).stdout)
                self.assertEqual(dep["ca_file"], cert_path)
                ctx = ssl.create_default_context(cafile=cert_path)
                conn = http.client.HTTPSConnection(s.host, s.port, context=ctx, timeout=30)
                conn.request("GET", "/api/alerts")
                resp = conn.getresponse()
                self.assertEqual((resp.status, error_code(resp.read())), (401, 10))
                conn.close()


if __name__ == "__main__":
    unittest.main()
