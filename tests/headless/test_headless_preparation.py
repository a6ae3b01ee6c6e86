"""What `quelvix --headless` finds before it mounts: the storage root and the secure folder
each missing, empty or holding files, a dead view left by a killed run, plain files left in the
storage. Per case it mounts or refuses with a message, and no file is lost or duplicated."""
import os
import shutil
import signal
import tempfile
import unittest

from headless_fixture import SUFFIX, HeadlessTestCase, is_mountpoint, tree, wait_written_back

MISSING, EMPTY = "missing", "empty"


class HeadlessPreparationTest(HeadlessTestCase):
    def container(self, m, data):
        """A container of `data` made by this machine's `quelvix encrypt`."""
        scratch = tempfile.mkdtemp(dir=m.home, prefix="scratch-")
        plain = os.path.join(scratch, "f")
        with open(plain, "wb") as f:
            f.write(data)
        self.assertOk(m.run("encrypt", plain))
        with open(plain + SUFFIX, "rb") as f:
            bytes_ = f.read()
        shutil.rmtree(scratch)
        return bytes_

    def lay_out(self, m, folder, content):
        """content: MISSING, EMPTY or {relative name: bytes}."""
        if content == MISSING:
            return
        os.makedirs(folder, exist_ok=True)
        if content == EMPTY:
            return
        for name, data in content.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)

    def plain_contents(self, m, content, containers):
        """What a folder holds by plain name: containers by their decrypted bytes."""
        if content in (MISSING, EMPTY):
            return {}
        out = {}
        for name, data in content.items():
            if name.endswith(SUFFIX):
                out[name[: -len(SUFFIX)]] = containers[name]
            else:
                out[name] = data
        return out

    def test_preparation_table(self):
        # (case, storage root, secure folder, mounts?, log line expected)
        # Containers are written as {name: plain bytes}; the row's files are made from that.
        a, b = b"alpha contents\n", b"beta contents\n" * 100
        rows = [
            ("both missing", MISSING, MISSING, True, None),
            ("storage missing, secure empty", MISSING, EMPTY, True, None),
            ("storage missing, secure holds containers", MISSING, {"a.txt" + SUFFIX: a, "d/b.txt" + SUFFIX: b},
             True, None),
            ("storage empty, secure holds containers", EMPTY, {"a.txt" + SUFFIX: a}, True, None),
            ("storage holds a container, secure missing", {"a.txt" + SUFFIX: a}, MISSING, True,
             "shouldMountAtPath detected rootPath"),
            ("storage holds a container, secure empty", {"a.txt" + SUFFIX: a}, EMPTY, True,
             "shouldMountAtPath detected rootPath"),
            ("both hold containers with other names", {"a.txt" + SUFFIX: a}, {"b.txt" + SUFFIX: b}, True,
             "shouldMountAtPath detected rootPath"),
            ("both hold a container of the same name", {"a.txt" + SUFFIX: a}, {"a.txt" + SUFFIX: b}, False,
             "Both the secure folder and the storage folder hold files"),
            ("plain files left in the storage", {"a.txt" + SUFFIX: a, "loose.txt": b"left behind\n",
                                                 "d/deep.txt": b"deeper\n"}, MISSING, True, r"Secured 2 of 2"),
            ("plain file in the secure folder", MISSING, {"loose.txt": b"dropped in\n"}, True, r"Secured 1 of 1"),
        ]
        for case, storage, secure, mounts, line in rows:
            with self.subTest(case):
                m = self.machine()
                containers = {}

                def materialise(content):
                    if content in (MISSING, EMPTY):
                        return content
                    out = {}
                    for name, data in content.items():
                        if name.endswith(SUFFIX):
                            out[name] = self.container(m, data)
                            containers[name] = data
                        else:
                            out[name] = data
                    return out

                storage_files, secure_files = materialise(storage), materialise(secure)
                self.lay_out(m, m.storage, storage_files)
                self.lay_out(m, m.secure, secure_files)
                before = {"storage": tree(m.storage), "secure": tree(m.secure)}
                expected = self.plain_contents(m, storage_files, containers)
                expected.update(self.plain_contents(m, secure_files, containers))

                run = m.headless()
                if not mounts:
                    self.assertNotEqual(run.wait(120), 0, run.log.text())
                    self.assertTrue(run.log.find("Mounting failed: " + line), run.log.text())
                    self.assertFalse(is_mountpoint(m.secure))
                    self.assertEqual({"storage": tree(m.storage), "secure": tree(m.secure)}, before,
                                     "a refused mount changes nothing")
                    continue
                run.wait_mounted()
                if line:
                    self.assertTrue(run.log.find(line), run.log.text())
                for name, data in expected.items():
                    with open(os.path.join(m.secure, name), "rb") as f:
                        self.assertEqual(f.read(), data, name)
                self.assertEqual(m.plain_files_under(m.storage), [], "only containers in storage")
                self.assertStopped(run)
                self.assertSecured(m, expected)

    def test_a_folder_that_cannot_be_listed_is_never_taken_for_empty(self):
        # Root lists anything; without the capabilities to bypass permissions it is an ordinary user.
        drop = ("setpriv", "--bounding-set=-dac_override,-dac_read_search", "--")
        a = b"alpha contents\n"
        for case, unreadable in (("secure folder", "secure"), ("storage folder", "storage")):
            with self.subTest(case):
                m = self.machine()
                blocked = m.secure if unreadable == "secure" else m.storage
                self.lay_out(m, blocked, {"a.txt" + SUFFIX: self.container(m, a)})
                os.chmod(blocked, 0)
                try:
                    run = m.headless(prefix=drop)
                    self.assertNotEqual(run.wait(120), 0, run.log.text())
                    self.assertTrue(run.log.find("Mounting failed: The secure folder or the storage folder cannot "
                                                 "be read"), run.log.text())
                    self.assertFalse(is_mountpoint(m.secure))
                finally:
                    os.chmod(blocked, 0o755)
                self.assertEqual(sorted(os.listdir(blocked)), ["a.txt" + SUFFIX])
                other = m.storage if unreadable == "secure" else m.secure
                self.assertFalse(os.path.exists(other) and os.listdir(other), "nothing was moved")

    def test_dead_view_of_a_killed_run_is_detached_and_mounted_again(self):
        m = self.machine()
        run = self.mounted(m)
        with open(os.path.join(m.secure, "kept.txt"), "wb") as f:
            f.write(b"written before the kill\n")
        wait_written_back(os.path.join(m.storage, "kept.txt" + SUFFIX))
        run.proc.send_signal(signal.SIGKILL)
        run.wait(30)
        with self.assertRaises(OSError) as raised:
            os.stat(m.secure)
        self.assertEqual(raised.exception.errno, 107)  # ENOTCONN

        again = self.mounted(m)
        self.assertTrue(again.log.find("A dead mount was left at|shouldMountAtPath detected rootPath"),
                        again.log.text())
        with open(os.path.join(m.secure, "kept.txt"), "rb") as f:
            self.assertEqual(f.read(), b"written before the kill\n")
        self.assertStopped(again)
        self.assertSecured(m, {"kept.txt": b"written before the kill\n"})


if __name__ == "__main__":
    unittest.main()
