"""The running application is the one place that holds the mount and the key cache: a second
launch hands its container over, one-shot commands run inside it, and a container opened outside
the view gets a private copy whose edits are written back."""
import os
import stat
import unittest

from headless_fixture import SUFFIX, HeadlessTestCase, wait_until

CACHE = ".cache/com.quelvix.Quelvix/Quelvix Temporary Files"


class HeadlessInstanceTest(HeadlessTestCase):
    def encrypted(self, m, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        self.assertOk(m.run("encrypt", path))
        os.unlink(path)
        return path + SUFFIX

    def xdg_open_standin(self, m):
        """`xdg-open` first on PATH: records what it was asked to open."""
        record = os.path.join(m.home, "opened.txt")
        script = os.path.join(m.bin, "xdg-open")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
        os.chmod(script, 0o755)
        return record

    def test_second_launch_hands_over_and_the_cached_copy_is_written_back(self):
        m = self.machine()
        opened = self.xdg_open_standin(m)
        other = os.path.join(m.dropbox, "Other")
        container = self.encrypted(m, os.path.join(other, "a.docx"), b"first draft\n")
        # A plain file of the same name beside the container is not ours to touch.
        with open(os.path.join(other, "a.docx"), "wb") as f:
            f.write(b"unrelated plain file\n")
        run = self.mounted(m)

        second = m.run(container)
        self.assertOk(second)
        self.assertIn("handed to it", second.stdout)

        copy = os.path.join(m.home, CACHE) + container[:-len(SUFFIX)]
        def handed_to_xdg_open():
            if not os.path.exists(opened):
                return False
            with open(opened) as f:
                return f.read().strip() == copy
        wait_until(handed_to_xdg_open, 60, "xdg-open to receive the cached copy")
        with open(copy, "rb") as f:
            self.assertEqual(f.read(), b"first draft\n")
        self.assertEqual(stat.S_IMODE(os.stat(copy).st_mode), 0o600)
        folder = os.path.dirname(copy)
        while folder != os.path.join(m.home, ".cache"):
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode) & 0o077, 0, folder)
            folder = os.path.dirname(folder)
        with open(os.path.join(other, "a.docx"), "rb") as f:
            self.assertEqual(f.read(), b"unrelated plain file\n")

        # An edit by a program is written back into the container, once.
        before = os.stat(container).st_mtime_ns
        with open(copy, "wb") as f:
            f.write(b"second draft\n")
        wait_until(lambda: os.stat(container).st_mtime_ns != before, 60, "the container to be written back")
        written = os.stat(container).st_mtime_ns
        self.assertEqual(m.decrypt(container), b"second draft\n")

        # A one-shot command runs inside the application.
        status = m.run("status")
        self.assertOk(status)
        self.assertIn("The Quelvix folder is open at", status.stdout)

        self.assertStopped(run)
        self.assertEqual(os.stat(container).st_mtime_ns, written, "no second write-back")
        self.assertTrue(os.path.exists(copy) or not os.path.exists(os.path.dirname(copy)))

    def test_decrypt_while_running_goes_through_the_application(self):
        m = self.machine()
        container = self.encrypted(m, os.path.join(m.dropbox, "Elsewhere", "n.txt"), b"notes\n")
        run = self.mounted(m)
        target = os.path.join(m.home, "n-plain.txt")
        result = m.run("decrypt", container, target)
        self.assertOk(result)
        self.assertIn("Decrypted", result.stdout)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"notes\n")
        refused = m.run("decrypt", container, target)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("--force", refused.stderr)

        # prepare-offline uses the application's key cache too: the key it already holds is
        # cached once, and nothing else touches the cache meanwhile.
        other = self.encrypted(m, os.path.join(m.dropbox, "Elsewhere", "o.txt"), b"other\n")
        prepared = m.run("prepare-offline", os.path.dirname(container))
        self.assertOk(prepared)
        self.assertIn("Encrypted files 2", prepared.stdout)
        self.assertIn("Files available offline 2", prepared.stdout)
        self.assertTrue(os.path.exists(other))
        self.assertStopped(run)


if __name__ == "__main__":
    unittest.main()
