"""`quelvix decrypt`, `lock`, `unlock` and `prepare-offline` on simulated machines (one HOME
each, credentials in the file store) against a quelvix-server of their own."""
import os
import tempfile
import time
import unittest
import uuid

from qxserver import Server

from quelvix_machine import PASSWORD, Machine

LOCKED = 4


class KeyCommandsTest(unittest.TestCase):
    def setUp(self):
        self._data = tempfile.TemporaryDirectory(prefix="qx-server-data-")
        self.server = Server(data_dir=self._data.name)
        self.addCleanup(self._data.cleanup)
        self.addCleanup(lambda: self.server.proc.returncode is None and self.server.stop())
        self.deployment = os.path.join(self._data.name, "deployment.json")
        with open(self.deployment, "w") as f:
            f.write(self.server.run("deployment", "--url", self.server.url).stdout)
        self.email = f"keys-{uuid.uuid4().hex[:8]}@example.com"
        self.server.add_user(self.email, PASSWORD)

    def machine(self):
        m = Machine(self.deployment, new_session=True)
        self.addCleanup(m.close)
        self.assertOk(m.run("signin", "--email", self.email, "--password-stdin", stdin=PASSWORD + "\n"))
        return m

    def restart_server(self):
        """After stop(): the same data on the same port, where the deployment points."""
        self.server = Server(data_dir=self._data.name, port=self.server.port)

    def assertOk(self, result):
        self.assertEqual(result.returncode, 0, f"stdout={result.stdout!r} stderr={result.stderr!r}")

    def reads(self, fingerprint=None):
        return [e for e in self.server.audit(self.email)
                if e["operation"] == "READ" and (fingerprint is None or e["fingerprint"] == fingerprint)]

    def test_container_written_on_one_machine_opens_on_another(self):
        a, b = self.machine(), self.machine()
        plain = a.write("report.txt", "quarterly figures\n")
        self.assertOk(a.run("encrypt", plain))
        with open(plain + ".quelvix", "rb") as f:
            container = b.path("report.txt.quelvix")
            with open(container, "wb") as out:
                out.write(f.read())

        first = b.run("decrypt", container)
        self.assertOk(first)
        self.assertEqual(b.read("report.txt"), "quarterly figures\n")
        self.assertNotIn("served from the cache", first.stderr)
        self.assertEqual(len(self.reads()), 1, "one key request from the server")

        # Again: the key comes from B's cache, and the background report still reaches the server.
        os.unlink(b.path("report.txt"))
        second = b.run("decrypt", container, b.path("again.txt"))
        self.assertOk(second)
        self.assertIn("served from the cache", second.stderr)
        self.assertEqual(b.read("again.txt"), "quarterly figures\n")
        reads = self.reads()
        self.assertEqual(len(reads), 2)
        self.assertEqual(reads[0]["fingerprint"], reads[1]["fingerprint"])
        self.assertEqual(reads[1]["path"], container)

        # An existing plain file is kept unless --force.
        kept = b.run("decrypt", container, b.path("again.txt"))
        self.assertEqual(kept.returncode, 1)
        self.assertIn("--force", kept.stderr)

    def test_offline_limits_and_replay(self):
        # 101 different files, so every offline use is its own entry (uses of one file within
        # the same second would be identical entries).
        writer, m = self.machine(), self.machine()
        names = [f"f{i}.txt" for i in range(101)]
        os.makedirs(m.path("Dropbox/sub"))
        os.makedirs(m.path("Dropbox/.hidden"))
        for i, name in enumerate(names):
            self.assertOk(writer.run("encrypt", writer.write(name, name)))
            os.rename(writer.path(name + ".quelvix"), m.path(("Dropbox/sub/" if i % 2 else "Dropbox/") + name + ".quelvix"))
        with open(m.path("Dropbox/.hidden/skipped.quelvix"), "wb") as f:
            f.write(b"\x00\x00\x00\x02")
        prepared = m.run("prepare-offline", m.path("Dropbox"))
        self.assertOk(prepared)
        self.assertIn("The files on your Dropbox folder are available offline", prepared.stdout)
        self.assertIn("Encrypted files 101", prepared.stdout)
        self.assertIn("Files available offline 101", prepared.stdout)
        self.assertEqual([e["operation"] for e in self.server.audit(self.email)], ["CACHE"] * 101)
        container = {name: m.path(("Dropbox/sub/" if i % 2 else "Dropbox/") + name + ".quelvix")
                     for i, name in enumerate(names)}

        self.server.stop()
        started = int(time.time())
        out = m.path("out.txt")
        # Offline: the first lookup is locked, and without a terminal nothing waits for a password.
        locked = m.run("decrypt", container[names[0]], out)
        self.assertEqual(locked.returncode, LOCKED, locked.stderr)
        self.assertIn("offline status 3", locked.stderr)

        self.assertOk(m.run("unlock", "--password-stdin", stdin=PASSWORD + "\n"))
        for i in range(100):
            r = m.run("decrypt", "--force", container[names[i]], out)
            self.assertEqual(r.returncode, 0, f"lookup {i + 1}: {r.stderr}")
            self.assertIn("served from the cache", r.stderr)
        self.assertEqual(m.read("out.txt"), names[99])
        r = m.run("decrypt", "--force", container[names[100]], out)
        self.assertEqual(r.returncode, LOCKED, "the 101st lookup is locked again")
        self.assertIn("offline status 3", r.stderr)

        # The password through the prompt path opens a new window.
        r = m.run("decrypt", "--force", "--password-stdin", container[names[100]], out,
                  stdin=PASSWORD + "\n")
        self.assertOk(r)
        self.assertEqual(m.read("out.txt"), names[100])
        ended = int(time.time())
        # Uses are stamped in whole seconds: let the clock pass `ended`, so the online use below
        # cannot be mistaken for an offline one.
        while int(time.time()) <= ended:
            time.sleep(0.05)

        # Back online: the first command reports the queued uses with their own times.
        self.restart_server()
        self.assertOk(m.run("decrypt", "--force", container[names[0]], out))
        replayed = [e for e in self.reads() if e["time"] <= ended]
        self.assertEqual(len(replayed), 101, "every offline use reached the server")
        self.assertEqual(len({e["fingerprint"] for e in replayed}), 101)
        for e in replayed:
            self.assertGreaterEqual(e["time"], started)
            self.assertGreaterEqual(e["received"], ended, "sent after the server came back")
        times = [e["time"] for e in replayed]
        self.assertGreater(max(times) - min(times), 2, "each carries its own time, not the replay's")
        # The queue is empty: another online run sends only its own report.
        before = len(self.reads())
        self.assertOk(m.run("decrypt", "--force", container[names[1]], out))
        self.assertEqual(len(self.reads()), before + 1)

    def test_lock_holds_until_unlock(self):
        m = self.machine()
        self.assertOk(m.run("encrypt", m.write("a.txt", "a")))
        self.assertOk(m.run("lock"))
        r = m.run("decrypt", m.path("a.txt.quelvix"), m.path("b.txt"))
        self.assertEqual(r.returncode, LOCKED)
        self.assertIn("locked", r.stderr)
        wrong = m.run("unlock", "--password-stdin", stdin="not it\n")
        self.assertEqual(wrong.returncode, 1)
        self.assertIn("The password is incorrect.", wrong.stderr)
        self.assertEqual(m.run("decrypt", m.path("a.txt.quelvix"), m.path("b.txt")).returncode, LOCKED)
        self.assertOk(m.run("unlock", "--password-stdin", stdin=PASSWORD + "\n"))
        self.assertOk(m.run("decrypt", m.path("a.txt.quelvix"), m.path("b.txt")))
        self.assertEqual(m.read("b.txt"), "a")
        self.assertIn("Not locked.", m.run("unlock").stdout)


if __name__ == "__main__":
    unittest.main()
