"""A headless run killed while mounted: the recovery script puts the secure folder back, and the
next run keeps what was written but not yet saved."""
import os
import signal
import subprocess
import unittest

from headless_fixture import RESOURCES, SUFFIX, HeadlessTestCase, is_mountpoint, wait_until, wait_written_back


class HeadlessRecoveryTest(HeadlessTestCase):
    def test_killed_run_is_recovered_by_hand_and_unsaved_work_is_kept(self):
        m = self.machine()
        run = self.mounted(m)
        with open(os.path.join(m.secure, "saved.txt"), "wb") as f:
            f.write(b"saved before\n")
        wait_written_back(os.path.join(m.storage, "saved.txt" + SUFFIX))
        # Written and still open when the application dies: only the working copy has it.
        dirty = open(os.path.join(m.secure, "saved.txt"), "r+b")
        dirty.write(b"unsaved edit\n")
        dirty.flush()
        run.proc.send_signal(signal.SIGKILL)
        run.wait(30)
        try:
            dirty.close()
        except OSError:
            pass  # the view is gone

        script = os.path.join(RESOURCES, "QuelvixMountRecovery")
        r = subprocess.run([script, "enforce=yes", f"secure_path={m.secure}", f"storage_path={m.storage}"],
                           env=m.env, capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(is_mountpoint(m.secure))
        self.assertFalse(os.path.exists(m.storage))
        self.assertEqual(os.listdir(m.secure), ["saved.txt" + SUFFIX])
        self.assertEqual(m.decrypt(os.path.join(m.secure, "saved.txt" + SUFFIX)), b"saved before\n")
        self.assertEqual(m.plain_files_under(m.dropbox), [])

        again = self.mounted(m)
        # The unsaved edit is back, under its own name or as a conflicted copy beside it.
        def contents():
            out = {}
            for name in os.listdir(m.secure):
                with open(os.path.join(m.secure, name), "rb") as f:
                    out[name] = f.read()
            return out
        seen = wait_until(lambda: (lambda c: c if any(v.startswith(b"unsaved edit\n") for v in c.values()) else None)(
            contents()), 60, "the unsaved edit in the view")
        self.assertTrue(again.log.find("unsaved changes of saved.txt"), again.log.text())
        self.assertStopped(again)
        self.assertSecured(m, seen)


if __name__ == "__main__":
    unittest.main()
