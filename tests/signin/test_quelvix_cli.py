"""`quelvix signup/signin/signout/status/encrypt` against a quelvix-server of their own.

Each simulated machine is a temporary HOME; credentials go to the file store there, so the tests
can look at the record the command left behind.
"""
import hmac
import json
import os
import subprocess
import tempfile
import unittest
import uuid

import independent_container as ic
from qxserver import Server, parse_container

from quelvix_machine import PASSWORD, QUELVIX, Machine


class QuelvixCommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls._dep = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
        cls._dep.write(cls.server.run("deployment", "--url", cls.server.url).stdout)
        cls._dep.close()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        os.unlink(cls._dep.name)

    def machine(self):
        m = Machine(self._dep.name)
        self.addCleanup(m.close)
        return m

    def email(self):
        return f"user-{uuid.uuid4().hex[:10]}@example.com"

    def assertOk(self, result):
        self.assertEqual(result.returncode, 0, f"stdout={result.stdout!r} stderr={result.stderr!r}")

    def test_signup_then_signin_from_a_fresh_home(self):
        email = self.email()
        first = self.machine()
        self.assertEqual(first.run("status").stdout.splitlines()[0], "signed out")
        self.assertEqual(first.run("status").returncode, 3)
        up = first.run("signup", "--first-name", "Ann", "--last-name", "Lee", "--email", email,
                       "--password-stdin", stdin=PASSWORD + "\n")
        self.assertOk(up)
        self.assertIn("Success!", up.stdout)
        self.assertIn("We created a Quelvix folder inside your Dropbox.", up.stdout)

        second = self.machine()
        signed = second.sign_in(email)
        self.assertOk(signed)
        self.assertIn("Successfully signed in.", signed.stdout)
        record = second.record()
        self.assertEqual(record["user.email"], email)
        self.assertEqual(record["credential_manager.version"], "2")
        self.assertIn("user.salt", record)
        self.assertIn("keycache.token", record, "the key cache was set up with the password")
        self.assertNotEqual(first.token(), second.token(), "each device has its own token")

        # Sign-up enforces the server's rules before anything is sent.
        weak = self.machine().run("signup", "--first-name", "A", "--last-name", "B", "--email",
                                  self.email(), "--password-stdin", stdin="password\n")
        self.assertEqual(weak.returncode, 1)
        self.assertIn("[ ] At least 1 digit", weak.stderr)

    def test_status_shows_the_settings_of_the_user_call(self):
        email = self.email()
        self.server.add_user(email, PASSWORD, team="research")
        m = self.machine()
        self.assertOk(m.sign_in(email))
        settings = self.server.settings(email, m.token())
        status = m.run("status")
        self.assertOk(status)
        out = status.stdout
        self.assertIn(f"Signed in as {email}", out)
        self.assertIn(f"Server: {self.server.url}", out)
        self.assertIn("user salt: received", out)
        self.assertIn(f"public_key_id: {settings['public_key_id']}", out)
        self.assertIn(f"pwd_changed_time: {settings['pwd_changed_time']}", out)
        self.assertIn("team_id: " + json.dumps(settings["team"], separators=(",", ":"), sort_keys=True), out)
        for secret in m.token():
            self.assertNotIn(secret, out + status.stderr)

    def test_wrong_password_shows_the_server_text_and_keeps_the_record(self):
        email = self.email()
        self.server.add_user(email, PASSWORD)
        m = self.machine()
        self.assertOk(m.sign_in(email))
        with open(m.record_path, "rb") as f:
            before = f.read()
        wrong = m.sign_in(email, "Wr0ngPassword")
        self.assertEqual(wrong.returncode, 1)
        self.assertIn("Invalid e-mail address or password.", wrong.stderr)
        with open(m.record_path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertIn(f"Signed in as {email}", m.run("status").stdout)

    def test_encrypt_writes_a_container_whose_key_the_server_hands_back(self):
        email = self.email()
        self.server.add_user(email, PASSWORD)
        m = self.machine()
        self.assertOk(m.sign_in(email))
        plain = os.urandom(3000) + b"the end"
        src = os.path.join(m.home, "report.txt")
        with open(src, "wb") as f:
            f.write(plain)
        result = m.run("encrypt", src)
        self.assertOk(result)
        self.assertEqual(result.stdout.strip(), src + ".quelvix")
        again = m.run("encrypt", src)
        self.assertEqual(again.returncode, 1, "an existing container is not replaced silently")

        with open(src + ".quelvix", "rb") as f:
            data = f.read()
        fingerprint, md = parse_container(data)
        status, body = self.server.key_request(m.token(), fingerprint, md, path="/Quelvix/report.txt")
        self.assertEqual(status, 200, body)
        aes_key, mac_key = ic.descriptor_keys(json.loads(body)["key"])
        payload = ic.read_container(data)["payload"]
        iv, ciphertext, tag = payload[:16], payload[16:-20], payload[-20:]
        self.assertTrue(hmac.compare_digest(ic.hmac_sha1(mac_key, iv + ciphertext), tag))
        self.assertEqual(ic.cbc_decrypt(aes_key, iv, ciphertext), plain)
        meta = json.loads(ic.read_container(data)["metadata"][:-20])
        self.assertEqual(meta["quelvix_user"], email)
        device = [l for l in m.run("status").stdout.splitlines() if l.startswith("Device: ")][0]
        self.assertEqual(device.split()[1], meta["machine_udid"])

    def test_password_change_on_the_server_signs_the_device_out(self):
        email = self.email()
        self.server.add_user(email, PASSWORD)
        m = self.machine()
        self.assertOk(m.sign_in(email))
        self.assertOk(m.run("status", "--refresh"))
        self.server.admin("password", email, stdin="N3wPassword!\n")
        changed = m.run("status", "--refresh")
        self.assertEqual(changed.returncode, 1, changed.stderr)
        self.assertIn("changed your Quelvix password", changed.stderr)
        self.assertEqual(changed.stdout.splitlines()[0], "signed out")
        self.assertEqual(m.record(), {"credential_manager.version": "2", "user.email": email})
        self.assertOk(m.sign_in(email, "N3wPassword!"))

    def test_signout_keeps_only_the_email(self):
        email = self.email()
        self.server.add_user(email, PASSWORD)
        m = self.machine()
        self.assertOk(m.sign_in(email))
        out = m.run("signout")
        self.assertOk(out)
        self.assertEqual(out.stdout.strip(), "Signed out.")
        self.assertEqual(m.record(), {"credential_manager.version": "2", "user.email": email})
        status = m.run("status")
        self.assertEqual(status.returncode, 3)
        self.assertEqual(status.stdout.splitlines(), ["signed out", f"Last user: {email}"])
        self.assertEqual(m.run("encrypt", m.record_path).returncode, 1)

    def test_secrets_stay_off_argv_logs_and_output(self):
        email = self.email()
        self.server.add_user(email, PASSWORD)
        m = self.machine()
        refused = m.run("signin", "--email", email, "--password", PASSWORD)
        self.assertEqual(refused.returncode, 2)
        no_tty = m.run("signin", "--email", email)  # no terminal and no --password-stdin
        self.assertEqual(no_tty.returncode, 2)
        self.assertIn("--password-stdin", no_tty.stderr)
        signed = m.sign_in(email)
        self.assertOk(signed)
        token, secret = m.token()
        cache_key = m.record()["keycache.token"]
        for text in (signed.stdout, signed.stderr):
            for value in (PASSWORD, secret, cache_key):
                self.assertNotIn(value, text)
        mode = os.stat(m.record_path).st_mode & 0o777
        self.assertEqual(mode, 0o600)
        self.assertEqual(os.stat(os.path.dirname(m.record_path)).st_mode & 0o777, 0o700)

    def test_help_and_misuse(self):
        m = self.machine()
        for command in ("signup", "signin", "signout", "status", "encrypt"):
            result = m.run(command, "--help")
            self.assertOk(result)
            self.assertIn(f"usage: quelvix {command}", result.stdout)
        self.assertEqual(m.run("frobnicate").returncode, 2)
        self.assertEqual(m.run("encrypt").returncode, 2)
        bad = dict(m.env, QUELVIX_DEPLOYMENT=os.path.join(m.home, "missing.json"))
        result = subprocess.run([QUELVIX, "status"], capture_output=True, text=True, env=bad, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("deployment file", result.stderr)


if __name__ == "__main__":
    unittest.main()
