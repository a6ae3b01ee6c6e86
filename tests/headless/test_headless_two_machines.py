"""Two machines signed in to one account, their Dropbox folders synced by one stand-in daemon:
what one machine does in its plain view shows up plain on the other."""
import errno
import os
import re
import signal
import tempfile
import unittest

from headless_fixture import SUFFIX, HeadlessTestCase, StandinDaemon, is_mountpoint, wait_until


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
        self.daemon = daemon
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

    def write(self, m, name, data):
        with open(os.path.join(m.secure, name), "wb") as f:
            f.write(data)

    def sync_actions(self):
        try:
            with open(self.daemon.log_path) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def settled(self, a, b, versions):
        """Both views alike: doc.txt and one conflicted copy, each holding one version whole."""
        view = plain_view(a)
        if view != plain_view(b) or sorted(view.values()) != sorted(versions):
            return False
        others = [name for name in view if name != "doc.txt"]
        return "doc.txt" in view and len(others) == 1 and "conflicted copy" in others[0]

    def assertContainers(self, m, count):
        names = [n for n in os.listdir(m.secure)]
        self.assertEqual(len(names), count, names)
        self.assertTrue(all(n.endswith(SUFFIX) for n in names), names)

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

    def test_concurrent_edits_leave_one_conflicted_copy_of_whole_versions(self):
        a, b, runs = self.pair("inplace")
        self.write(a, "doc.txt", b"original\n")
        self.arrives(b, "doc.txt", b"original\n", "the first version on B")
        # Different sizes and bytes: a mixture of the two cannot pass for either.
        versions = [b"edited on A\n" * 30000, b"B" * 250000]
        written = [os.stat(os.path.join(m.storage, "doc.txt" + SUFFIX)).st_mtime_ns for m in (a, b)]
        # Both edits are stored before the sync client looks at either: a conflict, not a race.
        pid = self.daemon.pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGSTOP)
        try:
            for m, data, before in zip((a, b), versions, written):
                self.write(m, "doc.txt", data)
                container = os.path.join(m.storage, "doc.txt" + SUFFIX)
                wait_until(lambda: os.stat(container).st_mtime_ns != before and m.decrypt(container) == data, 60,
                           "the edit to be stored")
        finally:
            os.kill(pid, signal.SIGCONT)
        wait_until(lambda: self.settled(a, b, versions), 120, "one conflicted copy on both machines")
        for run in reversed(runs):
            self.assertStopped(run)
        for m in (a, b):
            self.assertContainers(m, 2)

    def test_an_edit_held_open_loses_nothing_to_an_incoming_change(self):
        a, b, runs = self.pair("inplace")
        self.write(a, "doc.txt", b"original\n")
        self.arrives(b, "doc.txt", b"original\n", "the first version on B")
        held_data, incoming = b"held open on B\n" * 5000, b"changed on A\n" * 7000
        with open(os.path.join(b.secure, "doc.txt"), "r+b") as held:
            held.write(held_data)
            held.flush()
            start = len(self.sync_actions())
            self.write(a, "doc.txt", incoming)
            wait_until(lambda: any(re.fullmatch(r"(copy|conflict) A:/Quelvix/doc\.txt\.quelvix -> .*B.*", line)
                                   for line in self.sync_actions()[start:]), 90, "A's change to reach B")
        # B keeps A's version aside and writes its own over the name.
        wait_until(lambda: self.settled(b, b, [held_data, incoming]), 120, "both versions on B")
        self.arrives(a, "doc.txt", held_data, "B's edit on A")
        wait_until(lambda: self.settled(a, b, [held_data, incoming]), 60, "the copy B kept aside to reach A")
        for run in reversed(runs):
            self.assertStopped(run)

    def test_signed_out_machine_catches_up_after_signing_in_again(self):
        a, b, runs = self.pair("inplace")
        self.write(a, "before.txt", b"before sign-out\n")
        self.arrives(b, "before.txt", b"before sign-out\n", "A's file on B")

        self.assertOk(b.run("signout"))
        runs[1].wait(180)
        self.assertFalse(is_mountpoint(b.secure))
        # B is away: A's change reaches its Dropbox folder as a container only.
        self.write(a, "while away.txt", b"written while B was signed out\n")
        wait_until(lambda: os.path.exists(os.path.join(b.secure, "while away.txt" + SUFFIX)), 90,
                   "the container on B's disk")

        self.assertOk(b.sign_in(self.email))
        back = self.mounted(b)
        wait_until(lambda: plain_view(b) == plain_view(a), 90, "B's view to equal A's")
        self.assertEqual(plain_view(b), {"before.txt": b"before sign-out\n",
                                         "while away.txt": b"written while B was signed out\n"})
        self.assertStopped(back)
        self.assertStopped(runs[0])


if __name__ == "__main__":
    unittest.main()
