"""How a headless run leaves: files held open by other programs, a shell inside the folder,
unmounts from outside, a dirty file cut off by the unmount watchdog. After each: the storage is
back in the secure folder as containers that decrypt, nothing plain is left, nothing is lost."""
import os
import signal
import subprocess
import unittest

from headless_fixture import SUFFIX, HeadlessTestCase, is_mountpoint, wait_until, wait_written_back


def holder(*argv, cwd=None):
    return subprocess.Popen(list(argv), cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


class HeadlessUnmountTest(HeadlessTestCase):
    def prepared(self, extra_env=None):
        """A mounted machine with one written-back file in a sub-folder."""
        m = self.machine()
        run = self.mounted(m, extra_env)
        os.makedirs(os.path.join(m.secure, "dir"))
        with open(os.path.join(m.secure, "dir/held.txt"), "wb") as f:
            f.write(b"held contents\n")
        wait_written_back(os.path.join(m.storage, "dir/held.txt" + SUFFIX))
        return m, run

    def kill_holder(self, proc):
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()

    def test_unmount_waits_for_programs_that_hold_the_folder(self):
        rows = [
            ("a file held as standard input", "sleep",
             lambda m: holder("sh", "-c", 'exec sleep 1000 < "$0"', os.path.join(m.secure, "dir/held.txt"))),
            ("a shell whose folder is inside", "sh|sleep",
             lambda m: holder("sh", "-c", 'cd "$0" && sleep 1000', os.path.join(m.secure, "dir"))),
        ]
        for case, names, start in rows:
            with self.subTest(case):
                m, run = self.prepared()
                proc = start(m)
                self.addCleanup(self.kill_holder, proc)
                run.proc.send_signal(signal.SIGTERM)
                run.log.wait_for(rf"Still using the Quelvix folder: .*({names})", 60)
                self.assertIsNone(run.proc.poll(), "the run waits while the folder is held")
                self.assertTrue(is_mountpoint(m.secure))
                self.kill_holder(proc)
                self.assertEqual(run.wait(120), 0, run.log.text())
                self.assertFalse(is_mountpoint(m.secure))
                self.assertSecured(m, {"dir/held.txt": b"held contents\n"})

    def test_external_unmount_with_nothing_open_ends_the_run(self):
        for case, argv in [("fusermount3 -u", ["fusermount3", "-u"]), ("umount", ["umount"])]:
            with self.subTest(case):
                m, run = self.prepared()
                r = subprocess.run(argv + [m.secure], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(run.wait(120), 0, run.log.text())
                self.assertTrue(run.log.find("MountManager::willUnmountCallback"), run.log.text())
                self.assertSecured(m, {"dir/held.txt": b"held contents\n"})

    def recovered_or_stored(self, m, name):
        """The plain bytes of `name` from its container, and those of every recovery container."""
        found = []
        container = os.path.join(m.secure, name + SUFFIX)
        if os.path.exists(container):
            found.append(m.decrypt(container))
        for folder, dirs, files in os.walk(m.recovered):
            for f in files:
                if f.endswith(SUFFIX):
                    found.append(m.decrypt(os.path.join(folder, f)))
        return found

    def assertNothingPlainLeft(self, m):
        self.assertFalse(os.path.exists(m.storage) and os.listdir(m.storage), "the storage was moved back")
        self.assertEqual(m.plain_files_under(m.dropbox), [])
        self.assertEqual(m.plain_files_under(m.syncback), [])
        self.assertEqual(m.plain_files_under(m.recovered), [])

    def test_lazy_external_unmount_with_a_dirty_open_file_loses_nothing(self):
        m, run = self.prepared()
        f = open(os.path.join(m.secure, "dir/held.txt"), "r+b")
        f.write(b"changed while open\n")
        f.flush()
        r = subprocess.run(["umount", "-l", m.secure], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        f.close()  # the last reference: the view's loop ends now
        self.assertEqual(run.wait(120), 0, run.log.text())
        self.assertIn(b"changed while open\n", self.recovered_or_stored(m, "dir/held.txt"))
        self.assertNothingPlainLeft(m)

    def test_watchdog_forces_the_unmount_of_a_held_dirty_file_and_loses_nothing(self):
        m, run = self.prepared({"QUELVIX_UNMOUNT_WATCHDOG_SECONDS": "3"})
        target = os.path.join(m.secure, "dir/held.txt")
        proc = holder("sh", "-c", 'exec 3<>"$0" && printf "written by the holder\\n" >&3 && sleep 1000', target)
        self.addCleanup(self.kill_holder, proc)
        def written():
            with open(target, "rb") as f:
                return f.read().startswith(b"written by the holder")
        wait_until(written, 30,
                   "the holder's write")
        run.proc.send_signal(signal.SIGTERM)
        run.log.wait_for("unmountMonitorExpired", 60)
        status = run.wait(120)
        self.assertEqual(status, 0, run.log.text())
        self.kill_holder(proc)
        self.assertFalse(is_mountpoint(m.secure))
        self.assertTrue(any(p.startswith(b"written by the holder") for p in self.recovered_or_stored(m, "dir/held.txt")),
                        run.log.text())
        self.assertNothingPlainLeft(m)


if __name__ == "__main__":
    unittest.main()
