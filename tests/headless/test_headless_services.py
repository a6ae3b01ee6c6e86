"""The running application's services reached through its socket, as the file-manager plug-in
reaches them: one JSON object per line, paths as file URLs."""
import hashlib
import json
import os
import re
import select
import socket
import subprocess
import time
import unittest
import urllib.parse

from headless_fixture import SUFFIX, HeadlessTestCase, detach, parses, sha, tree, wait_until

# No XDG_RUNTIME_DIR in a machine's environment: the socket lives in the cache folder.
SOCKET = ".cache/com.quelvix.Quelvix/quelvix/com.quelvix.distributedObject"
TEMPORARY = ".quelvix-move-"
REFUSED = "Failed moving to Quelvix with error: "
TRY_AGAIN = "alert: Please Try Again"
# 64 MiB keeps CI short and still spans many copy buffers; QX_MOVE_BIG_MIB=1024 is the full run.
BIG = int(os.environ.get("QX_MOVE_BIG_MIB", "64")) << 20


def file_uri(path):
    return "file://" + urllib.parse.quote(os.fsencode(path), safe="/")


class Client:
    """One connection to the running application."""

    def __init__(self, machine, timeout=60):
        path = os.path.join(machine.home, SOCKET)
        wait_until(lambda: os.path.exists(path), timeout, "the application's socket")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.buffer = b""
        self.next_id = 1

    def close(self):
        self.sock.close()

    def send_line(self, raw):
        self.sock.sendall(raw + b"\n")

    def read_line(self, timeout=60):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise AssertionError(f"no reply within {timeout}s")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the application closed the connection")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def request(self, name, **fields):
        ident = self.next_id
        self.next_id += 1
        self.send_line(json.dumps({"request": name, "id": ident, **fields}).encode())
        reply = self.read_line()
        assert reply.get("id") == ident, reply
        return reply


def listing(root):
    """Every name below root, relative, folders included."""
    out = set()
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            out.add(os.path.relpath(os.path.join(folder, name), root))
    return out


class HeadlessServicesTest(HeadlessTestCase):
    def client(self, m):
        c = Client(m)
        self.addCleanup(c.close)
        return c

    def assertNoTemporary(self, *roots):
        for root in roots:
            left = [name for name in listing(root) if os.path.basename(name).startswith(TEMPORARY)]
            self.assertEqual(left, [], root)

    def move_refused(self, m, run, c, source, reason):
        """A refused move: its reason and the alert in the log, the source and the view as they were."""
        before_source, before_view = tree(source) if os.path.isdir(source) else sha(source), listing(m.secure)
        start = len(run.log.lines)
        self.assertEqual(c.request("moveToQuelvixServiceForPaths", paths=[file_uri(source)]).get("ok"), True)
        run.log.wait_for(re.escape(REFUSED) + ".*" + re.escape(reason), 60, start)
        run.log.wait_for(re.escape(TRY_AGAIN), 60, start)
        self.assertEqual(tree(source) if os.path.isdir(source) else sha(source), before_source)
        self.assertEqual(listing(m.secure), before_view)

    def test_config_and_a_malformed_line_on_one_connection(self):
        m = self.machine()
        run = self.mounted(m)
        c = self.client(m)
        expected = {"securePath": file_uri(m.secure), "mounted": True}
        self.assertEqual(c.request("getConfig"), {**expected, "id": 1})
        for raw, ident in [(b"{not json", None),
                           (b'{"request": "noSuchRequest", "id": 7}', 7),
                           (b'{"request": "moveToQuelvixServiceForPaths", "paths": ["relative/x"], "id": "s"}', "s"),
                           (b'{"request": "decryptServiceForPaths", "paths": [], "id": 9}', 9)]:
            with self.subTest(raw=raw):
                c.send_line(raw)
                reply = c.read_line()
                self.assertIn("error", reply)
                self.assertEqual(reply.get("id"), ident)
        self.assertEqual(c.request("getConfig"), {**expected, "id": 2})
        self.assertStopped(run)

    def test_move_into_the_secure_folder(self):
        m = self.machine()
        run = self.mounted(m)
        c = self.client(m)

        # Refusals first, while the view is empty but for the clashing name.
        with open(os.path.join(m.secure, "Clash.txt"), "wb") as f:
            f.write(b"already secured\n")
        clash = os.path.join(m.home, "Clash.txt")
        with open(clash, "wb") as f:
            f.write(b"would replace it\n")
        for source, reason in [(m.dropbox, "contains the secure folder"),
                               (m.secure, "secure folder"),
                               (clash, "same name already exists")]:
            with self.subTest(source=source):
                self.move_refused(m, run, c, source, reason)
        with open(os.path.join(m.secure, "Clash.txt"), "rb") as f:
            self.assertEqual(f.read(), b"already secured\n")

        # A name that needs escaping in a URL: space, "#", "%", non-ASCII.
        source = os.path.join(m.home, "Q3 plans #1 100% ü")
        for i in range(10):
            for j in range(10):
                folder = os.path.join(source, f"level {i}", f"sub{j}")
                os.makedirs(folder)
                for k in range(10):
                    with open(os.path.join(folder, f"f{k}.txt"), "wb") as f:
                        f.write(f"{i}/{j}/{k}\n".encode() * (k + 1))
        with open(os.path.join(source, "big.bin"), "wb") as f:
            f.write(os.urandom(BIG))
        expected = tree(source)
        self.assertEqual(len(expected), 1001)

        start = len(run.log.lines)
        c.request("moveToQuelvixServiceForPaths", paths=[file_uri(source)])
        run.log.wait_for("Moved .*Q3 plans", 600, start)
        wait_until(lambda: not os.path.exists(source), 60, "the source to be removed")
        self.assertFalse(run.log.find(re.escape(REFUSED), start), run.log.text())

        moved = os.path.join(m.secure, os.path.basename(source))
        self.assertEqual(tree(moved), expected)
        stored = os.path.join(m.storage, os.path.basename(source))
        self.assertEqual(set(tree(stored)), {name + SUFFIX for name in expected})
        # Parsing every header is slow; the big file and one file per folder stand for the rest.
        for name in ["big.bin"] + [f"level {i}/sub{i}/f{i}.txt" for i in range(10)]:
            self.assertTrue(parses(os.path.join(stored, name + SUFFIX)), name)
        self.assertNoTemporary(m.secure, m.storage)
        self.assertStopped(run)

    def test_move_onto_a_full_file_system_leaves_the_source_and_nothing_partial(self):
        m = self.machine()
        # Dropbox folder and storage on one small file system, found through info.json.
        disk = os.path.join(m.home, "disk")
        image = os.path.join(m.home, "disk.img")
        os.makedirs(disk)
        with open(image, "wb") as f:
            f.truncate(64 << 20)
        if subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True).returncode != 0:
            self.skipTest("mkfs.ext4 failed")
        if subprocess.run(["mount", "-o", "loop", image, disk], capture_output=True).returncode != 0:
            self.skipTest("cannot loop-mount a file system image here")

        def unmount():
            # The view sits on the image: it goes first.
            for r in m.runs:
                r.stop_for_cleanup()
            detach(m.secure)
            if subprocess.run(["umount", disk], capture_output=True).returncode != 0:
                subprocess.run(["umount", "-l", disk], capture_output=True)
        self.addCleanup(unmount)

        os.rmdir(m.dropbox)
        m.dropbox = os.path.join(disk, "Dropbox")
        m.secure = os.path.join(m.dropbox, "Quelvix")
        m.storage = os.path.join(disk, ".quelvix-storage", "Quelvix")
        os.makedirs(m.dropbox)
        os.makedirs(os.path.join(m.home, ".dropbox"))
        with open(os.path.join(m.home, ".dropbox", "info.json"), "w") as f:
            json.dump({"personal": {"path": m.dropbox}}, f)
        run = self.mounted(m)
        self.assertTrue(os.path.isdir(m.storage), "the storage is beside the Dropbox folder")
        c = self.client(m)

        source = os.path.join(m.home, "Too big")
        os.makedirs(source)
        with open(os.path.join(source, "a small one.txt"), "wb") as f:
            f.write(b"fits\n")
        st = os.statvfs(disk)
        with open(os.path.join(source, "huge.bin"), "wb") as f:
            f.write(os.urandom(st.f_bavail * st.f_frsize + (8 << 20)))
        expected = tree(source)
        view, stored = listing(m.secure), listing(m.storage)

        self.move_refused(m, run, c, source, "Could not write")
        self.assertEqual(tree(source), expected)
        self.assertEqual(listing(m.secure), view)
        self.assertEqual(listing(m.storage), stored)
        self.assertStopped(run)

    def test_decrypt_batch_in_place(self):
        m = self.machine()
        batch = os.path.join(m.home, "Batch")
        pair = os.path.join(m.home, "Pair")
        os.makedirs(batch)
        os.makedirs(pair)

        def encrypt(path, data):
            with open(path, "wb") as f:
                f.write(data)
            self.assertOk(m.run("encrypt", path))
            os.unlink(path)
            with open(path + SUFFIX, "rb") as f:
                return f.read()

        plain = os.urandom(256 << 10)
        container = encrypt(os.path.join(batch, "seed"), plain)
        os.unlink(os.path.join(batch, "seed" + SUFFIX))
        # Containers are self-contained: copies under other names decrypt alike.
        good = [os.path.join(batch, f"f{i:03}.txt{SUFFIX}") for i in range(600)]
        for path in good:
            with open(path, "wb") as f:
                f.write(container)
        bad = []
        for i, offset in enumerate([len(container) // 2, len(container) - 100, len(container) - 1]):
            damaged = bytearray(container)
            damaged[offset] ^= 0xFF
            bad.append(os.path.join(batch, f"bad{i}.txt{SUFFIX}"))
            with open(bad[-1], "wb") as f:
                f.write(damaged)

        # Two containers whose plain names are the same once the extension, in any case, goes.
        first = encrypt(os.path.join(pair, "a.docx"), b"first version\n")
        os.rename(os.path.join(pair, "a.docx" + SUFFIX), os.path.join(pair, "hold"))
        second = encrypt(os.path.join(pair, "a.docx"), b"second version\n")
        os.rename(os.path.join(pair, "a.docx" + SUFFIX), os.path.join(pair, "a.docx.QUELVIX"))
        os.rename(os.path.join(pair, "hold"), os.path.join(pair, "a.docx" + SUFFIX))
        self.assertNotEqual(first, second)

        run = self.mounted(m)
        c = self.client(m)

        reply = c.request("decryptServiceForPaths", type=0,
                          paths=[file_uri(os.path.join(pair, n)) for n in ("a.docx" + SUFFIX, "a.docx.QUELVIX")])
        self.assertTrue(reply.get("ok"), reply)
        wait_until(lambda: sorted(os.listdir(pair)) and not any(n.lower().endswith(SUFFIX) for n in os.listdir(pair)),
                   120, "both containers of the pair to be decrypted")
        names = sorted(os.listdir(pair))
        self.assertEqual(len(names), 2, names)
        self.assertIn("a.docx", names)
        contents = []
        for name in names:
            with open(os.path.join(pair, name), "rb") as f:
                contents.append(f.read())
        contents.sort()
        self.assertEqual(contents, [b"first version\n", b"second version\n"])

        # More than 500 asks first; the headless front end answers "Continue".
        start = len(run.log.lines)
        reply = c.request("decryptServiceForPaths", type=0, paths=[file_uri(p) for p in good + bad])
        self.assertTrue(reply.get("ok"), reply)
        done = lambda: sum(1 for n in os.listdir(batch) if n.endswith(".txt")) == 600
        wait_until(done, 600, "600 plain files")
        run.log.wait_for("alert: Decryption Completed With Errors", 120, start)
        for path in bad:
            run.log.wait_for("alert: failed: " + re.escape(path) + "$", 10, start)
        self.assertEqual(sorted(os.listdir(batch)),
                         sorted([os.path.basename(p)[:-len(SUFFIX)] for p in good] + [os.path.basename(p) for p in bad]))
        self.assertEqual({sha(p[:-len(SUFFIX)]) for p in good}, {hashlib.sha256(plain).hexdigest()})
        self.assertStopped(run)


if __name__ == "__main__":
    unittest.main()
