"""Request signatures checked against an independent OAuth 1.0a implementation (oauthlib)."""

import base64
import hashlib
import hmac
import time
import unittest
import urllib.parse

from oauthlib.oauth1 import Client

from qxserver import Server, error_code


class OAuthTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.add_user("alice@example.com")
        cls.token = cls.server.sign_in("alice@example.com")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def oauthlib_request(self, method, path, params=None, token=None, consumer_secret=None,
                         timestamp=None, nonce=None, mutate_body=None):
        s = self.server
        client = Client(s.consumer_key, client_secret=consumer_secret or s.consumer_secret,
                        resource_owner_key=token[0] if token else None,
                        resource_owner_secret=token[1] if token else None,
                        timestamp=None if timestamp is None else str(timestamp), nonce=nonce)
        url = s.url + path
        if method == "GET":
            if params:
                url += "?" + urllib.parse.urlencode(params)
            uri, headers, _ = client.sign(url, http_method="GET")
            target = uri[len(s.url):]
            return s.request("GET", target, headers=headers)
        body = urllib.parse.urlencode(params or {})
        uri, headers, body = client.sign(
            url, http_method=method, body=body,
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        if mutate_body:
            body = mutate_body(body)
        return s.request(method, uri[len(s.url):], body=body, headers=headers)

    def test_oauthlib_signed_requests_are_accepted(self):
        status, body = self.oauthlib_request("GET", "/api/v3/user/alice@example.com",
                                             token=self.token)
        self.assertEqual(status, 200, body)
        # A form body with characters that need encoding, and a GET with a query.
        status, body = self.oauthlib_request(
            "POST", "/api/v3/link/create",
            {"service_name": "Dropbox", "path": "/Quelvix/a b&c=d+é.txt",
             "to_user": "bob@example.com", "cloud_username": "alice", "expiry": "7"},
            token=self.token)
        self.assertEqual(status, 200, body)
        status, body = self.oauthlib_request("GET", "/accounts/password_strength",
                                             {"Mixed": "x y", "lower": "1"})
        self.assertEqual(status, 200, body)

    def test_oauthlib_sign_in_without_token(self):
        self.server.add_user("carol@example.com")
        status, body = self.oauthlib_request("POST", "/api/oauth/access_token", {
            "x_auth_username": "carol@example.com", "x_auth_password": "Passw0rd!",
            "x_auth_mode": "client_auth", "quelvix_devicename": "Box",
            "quelvix_deviceid": "dev-oauthlib"})
        self.assertEqual(status, 200, body)
        reply = dict(urllib.parse.parse_qsl(body.decode(), strict_parsing=True))
        self.assertEqual(set(reply), {"oauth_token", "oauth_token_secret"})

    def test_rejections(self):
        old = int(time.time()) - 301
        cases = [
            ("wrong consumer secret", dict(consumer_secret="x" * 32), 10),
            ("wrong token secret", dict(token=(self.token[0], "wrong")), 10),
            ("old timestamp", dict(timestamp=old), 11),
            ("future timestamp", dict(timestamp=int(time.time()) + 400), 11),
            ("changed parameter",
             dict(mutate_body=lambda b: b.replace("READ", "CACHE")), 10),
        ]
        for name, kwargs, code in cases:
            with self.subTest(name):
                kwargs.setdefault("token", self.token)
                status, body = self.oauthlib_request(
                    "POST", "/api/v3/link/create",
                    {"path": "/p", "to_user": "bob@example.com", "service_name": "READ"}, **kwargs)
                self.assertEqual(status, 401, body)
                self.assertEqual(error_code(body), code)

    def test_replayed_nonce_is_rejected(self):
        nonce = "fixed-nonce-" + str(time.time())
        first = self.oauthlib_request("GET", "/api/alerts", token=self.token, nonce=nonce)
        self.assertEqual(first[0], 200, first[1])
        again = self.oauthlib_request("GET", "/api/alerts", token=self.token, nonce=nonce)
        self.assertEqual(again[0], 401)
        self.assertEqual(error_code(again[1]), 12)

    def test_nonces_outlive_every_accepted_timestamp(self):
        # Captured requests from the far end of the accepted window, replayed after something
        # else (here a desktop sign-in, which also remembers its challenge) purged the table.
        s = self.server
        web = s.sign_in("alice@example.com", device="nonce-web")
        step = int(time.time()) // 30
        challenge = hmac.new(web[1].encode(), step.to_bytes(8, "big"), hashlib.sha1).digest()
        login = urllib.parse.urlencode({
            "challenge": base64.b64encode(challenge).decode(),
            "device": base64.b64encode(b"nonce-web").decode(),
            "username": "alice@example.com", "next": base64.b64encode(b"/").decode()})
        captured = []
        for age in (280, 200, 130):
            nonce = f"captured-{age}-{time.time()}"
            ts = int(time.time()) - age
            status, body = s.signed("GET", "/api/alerts", token=self.token, timestamp=ts,
                                    nonce=nonce)
            self.assertEqual(status, 200, body)
            captured.append((age, ts, nonce))
        status, page = s.request("POST", "/accounts/desktop_login", body=login,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200, page)
        for age, ts, nonce in captured:
            with self.subTest(age=age):
                status, body = s.signed("GET", "/api/alerts", token=self.token, timestamp=ts,
                                        nonce=nonce)
                self.assertEqual((status, error_code(body)), (401, 12))

    def test_unsigned_and_wrongly_tokened_requests(self):
        s = self.server
        status, body = s.request("GET", "/api/alerts")
        self.assertEqual((status, error_code(body)), (401, 10))
        # A token where none belongs, none where one is needed, and an unknown one.
        status, body = s.signed("GET", "/accounts/password_strength", token=self.token)
        self.assertEqual((status, error_code(body)), (401, 14))
        status, body = s.signed("GET", "/api/alerts")
        self.assertEqual((status, error_code(body)), (401, 14))
        status, body = s.signed("GET", "/api/alerts", token=("nope", "nope"))
        self.assertEqual((status, error_code(body)), (401, 14))

    def test_client_signing_with_mixed_case_keys(self):
        # The client sorts keys without regard to case; RFC 5849 sorts bytewise. Both pass.
        status, body = self.server.signed("GET", "/accounts/password_strength",
                                          {"Zeta": "1", "alpha": "2", "Beta": "3"})
        self.assertEqual(status, 200, body)

    def test_client_signature_over_query_is_checked(self):
        status, body = self.server.signed(
            "GET", "/accounts/password_strength", {"a": "1"},
            tamper=lambda q: q.replace("a=1", "a=2"))
        self.assertEqual((status, error_code(body)), (401, 10))


if __name__ == "__main__":
    unittest.main()
