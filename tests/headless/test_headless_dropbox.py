"""The sync client is stopped while the secure folder moves: a running client would see the
folder disappear and sync a deletion. The stand-in daemon syncs the machine's Dropbox folder with
a plain mirror, so the mirror shows exactly what the client would have uploaded."""
import os
import unittest

from headless_fixture import (SUFFIX, HeadlessTestCase, StandinDaemon, is_mountpoint, parses, tree,
                              wait_until)


class HeadlessDropboxOrderTest(HeadlessTestCase):
    def daemon(self, m, mirror):
        os.makedirs(mirror, exist_ok=True)
        d = StandinDaemon(m.home, [("A", m.dropbox), ("B", mirror)])
        self.addCleanup(d.stop)
        return d

    def settle(self, m, mirror, name):
        """Writes a marker in the plain part of the Dropbox folder and waits for it in the mirror:
        the daemon handles events in order, so everything before it has been carried over."""
        with open(os.path.join(m.dropbox, name), "w") as f:
            f.write(name)
        wait_until(lambda: os.path.exists(os.path.join(mirror, name)), 60, f"{name} in the mirror")
        os.unlink(os.path.join(m.dropbox, name))

    def entries(self, d):
        return [line.split(" ", 1)[1] for line in d.control_log()]

    def test_client_is_stopped_around_both_moves_and_never_syncs_plain_bytes(self):
        m = self.machine()
        mirror = os.path.join(m.home, "mirror")
        container = self.container_of(m, b"already synced\n")
        for root in (m.dropbox, mirror):
            os.makedirs(os.path.join(root, "Quelvix"))
            with open(os.path.join(root, "Quelvix", "old.txt" + SUFFIX), "wb") as f:
                f.write(container)
        d = self.daemon(m, mirror)
        first = d.pid()

        run = self.mounted(m)
        log = run.log
        stopped = log.wait_for(r"^quelvix: Stopping Dropbox done\.\.", 5)
        mounted = log.wait_for(r"The decrypted view is mounted on", 5)
        started = log.wait_for(r"^quelvix: Starting Dropbox done\.\.", 5)
        self.assertLess(log.wait_for(r"notifyStateChange isMount:1 busy:1", 5), stopped)
        self.assertLess(stopped, mounted)
        self.assertLess(mounted, started)
        self.assertEqual(self.entries(d), [f"stop pid {first}", f"start pid {d.pid()}"])

        # A file written through the view reaches the mirror as a container only.
        with open(os.path.join(m.secure, "new.txt"), "wb") as f:
            f.write(b"fresh plain text\n")
        synced = os.path.join(mirror, "Quelvix", "new.txt" + SUFFIX)
        wait_until(lambda: os.path.exists(synced) and parses(synced), 60, "the container in the mirror")

        self.assertStopped(run)
        unmount = log.find(r"notifyStateChange isMount:0 busy:1")[0]
        stops = log.find(r"^quelvix: Stopping Dropbox done\.\.", unmount)
        moved_back = log.find(r"notifyStateChange isMount:0 busy:0 status:1", unmount)
        starts = log.find(r"^quelvix: Starting Dropbox\.\.", unmount)
        self.assertTrue(stops and moved_back and starts, log.text())
        self.assertLess(stops[0], moved_back[0])
        self.assertLess(moved_back[0], starts[0])
        entries = self.entries(d)
        self.assertEqual(len(entries), 4, entries)
        self.assertTrue(entries[2].startswith("stop pid") and entries[3].startswith("start pid"), entries)

        self.settle(m, mirror, "marker.txt")
        self.assertEqual(m.plain_files_under(os.path.join(mirror, "Quelvix")), [])
        self.assertEqual(sorted(os.listdir(os.path.join(mirror, "Quelvix"))),
                         ["new.txt" + SUFFIX, "old.txt" + SUFFIX], "no deletion was synced")
        self.assertEqual(m.decrypt(synced), b"fresh plain text\n")
        self.assertSecured(m, {"old.txt": b"already synced\n", "new.txt": b"fresh plain text\n"})

    def test_client_that_refuses_to_stop_keeps_the_folder_closed(self):
        m = self.machine()
        mirror = os.path.join(m.home, "mirror")
        os.makedirs(m.secure)
        with open(os.path.join(m.secure, "old.txt" + SUFFIX), "wb") as f:
            f.write(self.container_of(m, b"untouched\n"))
        d = self.daemon(m, mirror)
        first = d.pid()
        before = tree(m.dropbox)

        run = m.headless({"DROPBOX_STANDIN_REFUSE_STOP": "1", "QUELVIX_DROPBOX_STOP_WAIT": "1"})
        self.assertNotEqual(run.wait(120), 0)
        self.assertTrue(run.log.find("Mounting failed: Dropbox could not be stopped"), run.log.text())
        self.assertFalse(is_mountpoint(m.secure))
        self.assertEqual(tree(m.dropbox), before)
        self.assertFalse(os.path.exists(m.storage))
        self.assertIn("stop refused", self.entries(d))
        self.assertEqual(d.pid(), first, "the client runs on")

    def container_of(self, m, data):
        plain = os.path.join(m.home, "scratch-plain")
        with open(plain, "wb") as f:
            f.write(data)
        self.assertOk(m.run("encrypt", plain))
        with open(plain + SUFFIX, "rb") as f:
            out = f.read()
        os.unlink(plain)
        os.unlink(plain + SUFFIX)
        return out


if __name__ == "__main__":
    unittest.main()
