"""File keys: descriptors for allowed readers, refusals, the audit trail, concurrency."""

import concurrent.futures
import json
import os
import subprocess
import tempfile
import time
import unittest

from qxserver import Container, Server, b64url, error_code, parse_container


class KeyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        s = cls.server = Server()
        s.add_user("alice@example.com", team="acme")
        s.add_user("amy@example.com", team="acme")
        s.add_user("bob@example.com", team="other")
        s.add_user("solo@example.com")
        cls.alice = s.sign_in("alice@example.com", device="alice-laptop")
        cls.amy = s.sign_in("amy@example.com", device="amy-laptop")
        cls.bob = s.sign_in("bob@example.com", device="bob-laptop")
        cls.solo = s.sign_in("solo@example.com", device="solo-laptop")
        cls.alice_settings = s.settings("alice@example.com", cls.alice)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def container(self, **kwargs):
        return Container(self.alice_settings, "alice@example.com", **kwargs)

    def test_owner_and_team_member_get_the_descriptor(self):
        c = self.container()
        for token in (self.alice, self.amy):
            status, body = self.server.key_request(token, c.fingerprint, c.md)
            self.assertEqual(status, 200, body)
            reply = json.loads(body)
            self.assertEqual(reply["key"], c.descriptor)
            self.assertEqual(reply["cache_lifetime"], 86400)

    def test_readers_outside_the_team_are_refused(self):
        c = self.container()
        for name, token in (("other team", self.bob), ("no team", self.solo)):
            with self.subTest(name):
                status, body = self.server.key_request(token, c.fingerprint, c.md)
                self.assertEqual((status, error_code(body)), (403, 15))

    def test_team_claim_in_metadata_is_not_trusted(self):
        c = self.container(team={"id": 2, "name": "other"})
        status, body = self.server.key_request(self.bob, c.fingerprint, c.md)
        self.assertEqual((status, error_code(body)), (403, 15))

    def test_tampered_metadata_is_refused(self):
        c = self.container()
        tampered = c.block.replace(b'"file_extension":"txt"', b'"file_extension":"exe"')
        status, body = self.server.key_request(self.alice, c.fingerprint, b64url(tampered))
        self.assertEqual((status, error_code(body)), (400, 20))

    def test_a_fingerprint_stays_bound_to_its_first_key(self):
        first, second = self.container(), self.container()
        self.assertEqual(self.server.key_request(self.alice, first.fingerprint, first.md)[0], 200)
        status, body = self.server.key_request(self.alice, first.fingerprint, second.md)
        self.assertEqual((status, error_code(body)), (409, 24))

    def test_nobody_can_block_the_owners_file_by_sending_its_fingerprint_first(self):
        # The fingerprint is in every container header; someone who learns it sends it first
        # with metadata of his own before the owner ever asks for the key.
        s = self.server
        bob_settings = s.settings("bob@example.com", self.bob)
        cases = [
            ("another team, own key", self.bob,
             lambda: Container(bob_settings, "bob@example.com")),
            ("team mate, owner's key", self.amy, self.container),
        ]
        for name, token, forged in cases:
            with self.subTest(name):
                genuine, first = self.container(), forged()
                status, body = s.key_request(token, genuine.fingerprint, first.md)
                self.assertEqual(status, 200, body)
                status, body = s.key_request(self.alice, genuine.fingerprint, genuine.md)
                self.assertEqual(status, 200, body)
                self.assertEqual(json.loads(body)["key"], genuine.descriptor)
                # Once the owner resolved it, a different key under the owner's key id is
                # refused for every reader.
                status, body = s.key_request(self.amy, genuine.fingerprint, self.container().md)
                self.assertEqual((status, error_code(body)), (409, 24))

    def test_key_cache_lifetime_policy(self):
        s = self.server
        s.add_user("policy@example.com")
        token = s.sign_in("policy@example.com")
        settings = s.settings("policy@example.com", token)
        s.admin("policy", "policy@example.com", "key_cache_lifetime", "0")
        c = Container(settings, "policy@example.com")
        status, body = s.key_request(token, c.fingerprint, c.md, operation="CACHE")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["cache_lifetime"], 0)

    def test_audit_records_operation_path_device_and_time(self):
        s = self.server
        s.add_user("audit@example.com")
        token = s.sign_in("audit@example.com", device="audit-dev")
        c = Container(s.settings("audit@example.com", token), "audit@example.com")
        before = int(time.time())
        self.assertEqual(s.key_request(token, c.fingerprint, c.md, path="/Q/live.txt")[0], 200)
        replayed_at = before - 5 * 86400
        self.assertEqual(s.key_request(token, c.fingerprint, c.md, path="/Q/offline.txt",
                                       operation="CACHE", timestamp=replayed_at)[0], 200)
        s.admin("block", "audit@example.com", "audit-dev")
        status, body = s.key_request(token, c.fingerprint, c.md, path="/Q/blocked.txt")
        self.assertEqual((status, error_code(body)), (403, 21))
        entries = s.audit("audit@example.com")
        self.assertEqual([(e["path"], e["operation"], e["result"]) for e in entries],
                         [("/Q/live.txt", "READ", "granted"),
                          ("/Q/offline.txt", "CACHE", "granted"),
                          ("/Q/blocked.txt", "READ", "device_blocked")])
        self.assertTrue(all(e["fingerprint"] == c.fingerprint and e["device"] == "audit-dev"
                            for e in entries))
        self.assertGreaterEqual(entries[0]["time"], before)
        self.assertEqual(entries[1]["time"], replayed_at)
        self.assertGreaterEqual(entries[1]["received"], before)

    def test_legacy_keys_come_from_the_imported_table(self):
        s = self.server
        fingerprint = b64url(os.urandom(48))
        descriptor = {"type": "AES_NOAUTH_TYPE", "aesKeyString": b64url(os.urandom(32)),
                      "size": "256", "mode": "CBC"}
        status, body = s.key_request(self.alice, fingerprint, b64url(b"legacy"), header="1")
        self.assertEqual((status, error_code(body)), (404, 16))
        s.admin("legacy-key", fingerprint, json.dumps(descriptor), "--owner", "alice@example.com")
        for header in ("0", "1"):
            status, body = s.key_request(self.alice, fingerprint, b64url(b"legacy"), header=header)
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["key"], descriptor)
        status, body = s.key_request(self.bob, fingerprint, b64url(b"legacy"), header="1")
        self.assertEqual((status, error_code(body)), (403, 15))

    def test_50_concurrent_requests_from_10_devices(self):
        s = self.server
        s.add_user("many@example.com", team="acme")
        tokens = [s.sign_in("many@example.com", device=f"many-{i}") for i in range(10)]
        settings = s.settings("many@example.com", tokens[0])
        containers = [Container(settings, "many@example.com") for _ in range(5)]
        jobs = [(tokens[i % 10], containers[i % 5]) for i in range(50)]

        def fetch(job):
            token, c = job
            status, body = s.key_request(token, c.fingerprint, c.md)
            return status, json.loads(body), c.descriptor

        with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
            results = list(pool.map(fetch, jobs))
        for status, reply, descriptor in results:
            self.assertEqual(status, 200, reply)
            self.assertEqual(reply["key"], descriptor)
        self.assertEqual(len(s.audit("many@example.com")), 50)

    @unittest.skipUnless(os.path.exists(os.environ.get("QX_TOOL_BIN", "")),
                         "quelvix-tool is not built")
    def test_container_written_by_quelvix_tool(self):
        with tempfile.TemporaryDirectory() as tmp:
            plain, container, desc = (os.path.join(tmp, n) for n in ("a.txt", "a.txt.quelvix",
                                                                     "d.json"))
            with open(plain, "wb") as f:
                f.write(b"secret text\n")
            st = self.alice_settings
            subprocess.run([os.environ["QX_TOOL_BIN"], "encrypt", plain, container,
                            "--email", "alice@example.com", "--salt", st["user_salt"],
                            "--public-key", st["public_key"], "--public-key-id",
                            st["public_key_id"], "--team", json.dumps(st["team"]),
                            "--descriptor-out", desc], check=True, timeout=60)
            with open(container, "rb") as f:
                fingerprint, md = parse_container(f.read())
            with open(desc) as f:
                descriptor = json.load(f)
        status, body = self.server.key_request(self.alice, fingerprint, md)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["key"], descriptor)
        status, body = self.server.key_request(self.bob, fingerprint, md)
        self.assertEqual((status, error_code(body)), (403, 15))


if __name__ == "__main__":
    unittest.main()
