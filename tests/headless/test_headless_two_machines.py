"""Two machines signed in to one account, their Dropbox folders synced by one stand-in daemon:
what one machine does in its plain view shows up plain on the other."""
import errno
import os
import tempfile
import unittest

from headless_fixture import HeadlessTestCase, StandinDaemon, wait_until


def plain_view(m):
    out = {}
    for folder, dirs, files in os.walk(m.secure):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, m.secure)] = f.read()
    return out


class HeadlessTwoMachinesTest(HeadlessTestCase):
    def pair(self, mode):
        shared = tempfile.TemporaryDirectory(prefix="qx-dropbox-home-")
        self.addCleanup(shared.cleanup)
        state = os.path.join(shared.name, ".dropbox-standin")
        os.makedirs(state)
        a, b = self.machine(dropbox_state=state), self.machine(dropbox_state=state)
        daemon = StandinDaemon(shared.name, [("A", a.dropbox), ("B", b.dropbox)], mode=mode)
        self.addCleanup(daemon.stop)
        # One after the other: each mount stops and starts the shared daemon.
        runs = [self.mounted(a), self.mounted(b)]
        return a, b, runs

    def read(self, m, name):
        try:
            with open(os.path.join(m.secure, name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
        except OSError as e:
            # A container the sync client is still writing in place does not open yet.
            if e.errno == errno.EIO:
                return b"<incomplete>"
            raise

    def arrives(self, m, name, data, what):
        wait_until(lambda: self.read(m, name) == data, 90, what)

    def test_changes_travel_between_machines_written_in_place(self):
        self.travel("inplace")

    def test_changes_travel_between_machines_written_by_rename(self):
        self.travel("rename")

    def travel(self, mode):
        a, b, runs = self.pair(mode)

        with open(os.path.join(a.secure, "doc.txt"), "wb") as f:
            f.write(b"written on A\n")
        self.arrives(b, "doc.txt", b"written on A\n", "A's new file on B")

        with open(os.path.join(b.secure, "doc.txt"), "wb") as f:
            f.write(b"edited on B\n")
        self.arrives(a, "doc.txt", b"edited on B\n", "B's edit on A")

        os.rename(os.path.join(a.secure, "doc.txt"), os.path.join(a.secure, "renamed.txt"))
        self.arrives(b, "renamed.txt", b"edited on B\n", "A's rename on B")
        wait_until(lambda: self.read(b, "doc.txt") is None, 90, "the old name gone on B")

        with open(os.path.join(b.secure, "gone.txt"), "wb") as f:
            f.write(b"short-lived\n")
        self.arrives(a, "gone.txt", b"short-lived\n", "B's second file on A")
        os.unlink(os.path.join(b.secure, "gone.txt"))
        wait_until(lambda: self.read(a, "gone.txt") is None, 90, "B's delete on A")

        self.assertEqual(plain_view(a), plain_view(b))
        self.assertEqual(plain_view(a), {"renamed.txt": b"edited on B\n"})
        for run in reversed(runs):
            self.assertStopped(run)
        audit = self.server.audit(self.email)
        self.assertTrue(audit, "the key uses reached the server")


if __name__ == "__main__":
    unittest.main()
