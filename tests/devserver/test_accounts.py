"""Sign-in, sign-up, user settings, policies, device blocking, alerts, shares, desktop sign-in."""

import base64
import hashlib
import hmac
import json
import time
import unittest
import urllib.parse

from qxserver import Server, error_code


def registration(email, password, device="dev-new"):
    return {"first_name": "New", "last_name": "User", "x_auth_username": email,
            "x_auth_password": password, "x_auth_mode": "client_auth",
            "quelvix_devicename": "Box", "quelvix_deviceid": device}


class AccountTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = Server()
        s.add_user("alice@example.com", team="acme")
        s.add_user("bob@example.com")
        cls.alice = s.sign_in("alice@example.com", device="alice-1")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_sign_in_failures(self):
        s = self.server
        base = {"x_auth_mode": "client_auth", "quelvix_devicename": "Box",
                "quelvix_deviceid": "d"}
        cases = [
            ("wrong password", {"x_auth_username": "alice@example.com",
                                "x_auth_password": "nope"}, 401, 8),
            ("unknown account", {"x_auth_username": "ghost@example.com",
                                 "x_auth_password": "Passw0rd!"}, 401, 8),
            ("missing device", {"x_auth_username": "alice@example.com",
                                "x_auth_password": "Passw0rd!", "quelvix_deviceid": ""}, 400, 17),
            ("wrong mode", {"x_auth_username": "alice@example.com",
                            "x_auth_password": "Passw0rd!", "x_auth_mode": "reverse_auth"},
             400, 17),
        ]
        for name, params, status, code in cases:
            with self.subTest(name):
                got, body = s.signed("POST", "/api/oauth/access_token", {**base, **params})
                self.assertEqual((got, error_code(body)), (status, code))

    def test_sign_in_again_replaces_the_device_token(self):
        s = self.server
        first = s.sign_in("bob@example.com", device="bob-1")
        second = s.sign_in("bob@example.com", device="bob-1")
        self.assertNotEqual(first, second)
        self.assertEqual(s.signed("GET", "/api/alerts", token=second)[0], 200)
        status, body = s.signed("GET", "/api/alerts", token=first)
        self.assertEqual((status, error_code(body)), (401, 14))

    def test_registration(self):
        s = self.server
        status, body = s.signed("POST", "/accounts/device_registration",
                                registration("new@example.com", "Str0ngPass"))
        self.assertEqual(status, 200, body)
        token = tuple(dict(urllib.parse.parse_qsl(body.decode()))[k]
                      for k in ("oauth_token", "oauth_token_secret"))
        self.assertEqual(s.settings("new@example.com", token)["cloud_accounts"][0]["type"],
                         "dropbox")
        status, body = s.signed("POST", "/accounts/device_registration",
                                registration("alice@example.com", "Str0ngPass"))
        self.assertEqual((status, error_code(body)), (403, 22))
        for weak in ("short1A", "nodigitsHERE", "nocapital1"):
            with self.subTest(weak):
                status, body = s.signed("POST", "/accounts/device_registration",
                                        registration("weak@example.com", weak))
                self.assertEqual((status, error_code(body)), (400, 23))

    def test_password_rules(self):
        status, body = self.server.signed("GET", "/accounts/password_strength")
        self.assertEqual(status, 200, body)
        rules = json.loads(body)
        self.assertIsInstance(rules["min_length"], int)
        self.assertEqual(set(rules["complexity"]), {"DIGITS", "PUNCTUATION", "UPPER"})

    def test_user_settings_fields_and_policies(self):
        s = self.server
        settings = s.settings("alice@example.com", self.alice)
        self.assertLessEqual({"user_salt", "public_key", "public_key_id", "team", "cache_lifetime",
                              "auto_logoff_timeout", "cloud_accounts", "secure_folder_name",
                              "auto_update_appcast", "alert_poll_frequency", "pwd_changed_time"},
                             set(settings))
        self.assertEqual(settings["team"]["name"], "acme")
        self.assertEqual((settings["cache_lifetime"], settings["auto_logoff_timeout"]), (86400, 0))
        self.assertEqual(len(base64.urlsafe_b64decode(settings["user_salt"] + "=")), 32)
        from cryptography.hazmat.primitives import serialization
        key = serialization.load_der_public_key(
            base64.urlsafe_b64decode(settings["public_key"] + "=" * (-len(settings["public_key"]) % 4)))
        self.assertEqual(key.key_size, 3072)

        s.admin("policy", "alice@example.com", "cache_lifetime", "3600")
        s.admin("policy", "alice@example.com", "auto_logoff_timeout", "600")
        s.admin("policy", "alice@example.com", "alert_poll_frequency", "00:01:00")
        s.admin("policy", "alice@example.com", "secure_folder_name", "Vault")
        changed = s.settings("alice@example.com", self.alice)
        self.assertEqual((changed["cache_lifetime"], changed["auto_logoff_timeout"],
                          changed["alert_poll_frequency"]), (3600, 600, "00:01:00"))
        self.assertEqual(changed["secure_folder_name"], {"dropbox": "Vault"})
        self.assertEqual(changed["cloud_accounts"][0]["secure_folders"][0]["path"], "Vault")
        for key, value in (("cache_lifetime", "-1"), ("alert_poll_frequency", "5 min"),
                           ("secure_folder_name", "../x"), ("unknown", "1")):
            with self.subTest(key):
                self.assertNotEqual(
                    s.admin("policy", "alice@example.com", key, value, check=False).returncode, 0)

    def test_only_the_owner_reads_settings(self):
        status, body = self.server.signed("GET", "/api/v3/user/bob@example.com", token=self.alice)
        self.assertEqual((status, error_code(body)), (403, 15))

    def test_password_change(self):
        s = self.server
        s.add_user("pw@example.com")
        token = s.sign_in("pw@example.com")
        before = s.settings("pw@example.com", token)["pwd_changed_time"]
        s.admin("password", "pw@example.com", stdin="N3wPassword\n")
        self.assertGreater(s.settings("pw@example.com", token)["pwd_changed_time"], before)
        with self.assertRaises(RuntimeError):
            s.sign_in("pw@example.com")
        s.sign_in("pw@example.com", password="N3wPassword")

    def test_blocked_device_on_every_signed_endpoint(self):
        s = self.server
        s.add_user("blk@example.com")
        token = s.sign_in("blk@example.com", device="blk-dev")
        other = s.sign_in("blk@example.com", device="blk-other")
        s.admin("block", "blk@example.com", "blk-dev")
        calls = [("GET", "/api/v3/user/blk@example.com", {}),
                 ("GET", "/api/alerts", {}),
                 ("POST", "/api/v3/link/create", {"path": "/a", "to_user": "x@example.com"})]
        for method, path, params in calls:
            with self.subTest(path):
                status, body = s.signed(method, path, params, token=token)
                self.assertEqual((status, error_code(body)), (403, 21))
        status, body = s.signed("POST", "/api/oauth/access_token", {
            "x_auth_username": "blk@example.com", "x_auth_password": "Passw0rd!",
            "x_auth_mode": "client_auth", "quelvix_devicename": "B", "quelvix_deviceid": "blk-dev"})
        self.assertEqual((status, error_code(body)), (403, 21))
        self.assertEqual(s.signed("GET", "/api/alerts", token=other)[0], 200)
        s.admin("unblock", "blk@example.com", "blk-dev")
        self.assertEqual(s.signed("GET", "/api/alerts", token=token)[0], 200)

    def test_alerts(self):
        s = self.server
        s.add_user("al@example.com")
        token = s.sign_in("al@example.com")
        alert = {"title": "Hello", "description": "Read this", "nag_interval": "00:10:00",
                 "actions": [{"type": "browser", "uri": "/help"}], "extra": 1}
        first = int(s.admin("alert-add", "al@example.com", json.dumps(alert)).stdout)
        second = int(s.admin("alert-add", "al@example.com",
                             json.dumps({"title": "T", "description": "D"})).stdout)
        listed = json.loads(s.signed("GET", "/api/alerts", token=token)[1])
        self.assertEqual([a["id"] for a in listed], [first, second])
        self.assertEqual(listed[0], {**alert, "id": first})
        s.admin("alert-remove", "al@example.com", str(first))
        status, body = s.signed("POST", f"/api/alerts/{second}/dismiss", token=token)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(s.signed("GET", "/api/alerts", token=token)[1]), [])
        self.assertNotEqual(s.admin("alert-add", "al@example.com", '{"title": 1}',
                                    check=False).returncode, 0)

    def test_link_create(self):
        status, body = self.server.signed("POST", "/api/v3/link/create", {
            "service_name": "Dropbox", "cloud_username": "alice", "path": "/Quelvix/x.txt",
            "to_user": "carol@example.com", "expiry": "7"}, token=self.alice)
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["to_user"], "carol@example.com")
        self.assertTrue(reply["linkURL"].startswith(self.server.url + "/s/"))
        status, page = self.server.request("GET", reply["linkURL"][len(self.server.url):])
        self.assertEqual(status, 200)
        self.assertIn(b"/Quelvix/x.txt", page)
        self.assertEqual(self.server.request("GET", "/s/unknown")[0], 404)
        status, body = self.server.signed("POST", "/api/v3/link/create",
                                          {"path": "/x", "to_user": "not an address"},
                                          token=self.alice)
        self.assertEqual(status, 400)

    def test_desktop_login(self):
        s = self.server
        s.add_user("web@example.com")
        token = s.sign_in("web@example.com", device="web-dev")

        def form(secret, step_offset=0, device="web-dev", username="web@example.com"):
            step = int(time.time()) // 30 + step_offset
            challenge = hmac.new(secret.encode(), step.to_bytes(8, "big"), hashlib.sha1).digest()
            return urllib.parse.urlencode({
                "challenge": base64.b64encode(challenge).decode(),
                "device": base64.b64encode(device.encode()).decode(),
                "username": username, "next": base64.b64encode(b"/myaccount").decode(),
                "version": "Linux 1.0"})

        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        body = form(token[1])
        status, page = s.request("POST", "/accounts/desktop_login", body=body, headers=headers)
        self.assertEqual(status, 200, page)
        self.assertIn(b"web@example.com", page)
        self.assertIn(b"/myaccount", page)
        status, _ = s.request("POST", "/accounts/desktop_login", body=body, headers=headers)
        self.assertEqual(status, 401, "a challenge opens one page only")
        self.assertEqual(s.request("POST", "/accounts/desktop_login", body=form(token[1], -1),
                                   headers=headers)[0], 200)
        for name, bad in (("wrong secret", form("wrong")),
                          ("three steps away", form(token[1], 3)),
                          ("other device", form(token[1], device="else"))):
            with self.subTest(name):
                self.assertEqual(s.request("POST", "/accounts/desktop_login", body=bad,
                                           headers=headers)[0], 401)


if __name__ == "__main__":
    unittest.main()
