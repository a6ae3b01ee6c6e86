"""A second launch talks to the first through its socket and never starts a second application:
files and one-shot commands are handed over, and a first instance that holds the lock but does
not answer is reported without touching it. The first instance is played by this test."""
import fcntl
import json
import os
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

QUELVIX = os.environ.get("QX_QUELVIX_BIN", "quelvix")


class FakeInstance:
    """Holds the instance lock and, when `answer` is set, serves the socket: every request line is
    recorded and answered with `answer` (its "id" echoed)."""

    def __init__(self, runtime, answer):
        folder = os.path.join(runtime, "quelvix")
        os.makedirs(folder, mode=0o700, exist_ok=True)
        self.lock = open(os.path.join(folder, "instance.lock"), "w")
        fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self.requests = []
        self.server = None
        if answer is not None:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind(os.path.join(folder, "com.quelvix.distributedObject"))
            self.server.listen(4)
            self.answer = answer
            self.thread = threading.Thread(target=self.serve, daemon=True)
            self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            with conn:
                line = conn.makefile("rb").readline()
                request = json.loads(line)
                self.requests.append(request)
                reply = dict(self.answer)
                if "id" in request:
                    reply["id"] = request["id"]
                conn.sendall(json.dumps(reply).encode() + b"\n")

    def close(self):
        if self.server:
            self.server.close()
        self.lock.close()


class InstanceHandoverTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qx-handover-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.home])
        self.runtime = os.path.join(self.home, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "XDG_RUNTIME_DIR": self.runtime, "QUELVIX_SECRET_STORE": "file",
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}

    def instance(self, answer):
        fake = FakeInstance(self.runtime, answer)
        self.addCleanup(fake.close)
        return fake

    def quelvix(self, *args):
        return subprocess.run([QUELVIX, *args], capture_output=True, text=True, env=self.env, cwd=self.home,
                              timeout=60)

    def test_files_and_commands_are_handed_to_the_running_instance(self):
        fake = self.instance({"ok": True, "status": 0, "output": "answered by the instance"})
        name = "Résumé 100% \udcff.docx.quelvix"  # not valid UTF-8 on disk
        container = os.path.join(self.home, "Dropbox", name)
        r = self.quelvix(os.path.relpath(container, self.home))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.quelvix("--headless")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.quelvix("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("answered by the instance", r.stdout)

        kinds = [request["request"] for request in fake.requests]
        self.assertEqual(kinds, ["openFiles", "show", "status"])
        uri = fake.requests[0]["paths"][0]
        self.assertTrue(uri.startswith("file:///"), uri)
        path = urllib.parse.unquote_to_bytes(uri[len("file://"):])
        self.assertEqual(path, os.fsencode(container), "the absolute path, byte for byte")

    def test_a_holder_that_does_not_answer_is_reported_and_left_alone(self):
        fake = self.instance(None)
        r = self.quelvix("--headless")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Quelvix Is Already Running", r.stderr)
        # The holder keeps its lock: this process took nothing from it.
        with open(os.path.join(self.runtime, "quelvix", "instance.lock")) as probe:
            with self.assertRaises(BlockingIOError):
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fake.close()


if __name__ == "__main__":
    unittest.main()
