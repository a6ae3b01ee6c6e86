"""`quelvix --headless` on one machine: mount, plain view, containers in storage, a clean stop,
one instance per user."""
import os
import unittest

from headless_fixture import MOUNTED, SUFFIX, HeadlessTestCase, inspect, is_mountpoint, wait_written_back


class HeadlessBasicTest(HeadlessTestCase):
    def test_written_file_is_plain_in_the_view_and_a_container_everywhere_else(self):
        m = self.machine()
        run = self.mounted(m)
        self.assertTrue(os.path.isdir(m.storage), "the storage moved to the application's folder")

        os.makedirs(os.path.join(m.secure, "notes"))
        files = {"report.txt": b"quarterly figures\n", "notes/todo.md": b"- water the plants\n" * 500}
        for name, data in files.items():
            with open(os.path.join(m.secure, name), "wb") as f:
                f.write(data)
        # Read back through the view by an ordinary program: plain names, plain bytes.
        self.assertEqual(sorted(os.listdir(m.secure)), ["notes", "report.txt"])
        for name, data in files.items():
            with open(os.path.join(m.secure, name), "rb") as f:
                self.assertEqual(f.read(), data)
        # The sync client sees the containers.
        self.assertIn("report.txt" + SUFFIX, m.raw_names(m.secure))

        # Storage holds only containers, each with a parsable header.
        self.assertEqual(sorted(os.listdir(m.storage)), ["notes", "report.txt" + SUFFIX])
        self.assertEqual(os.listdir(os.path.join(m.storage, "notes")), ["todo.md" + SUFFIX])
        for name in files:
            wait_written_back(os.path.join(m.storage, name + SUFFIX))
        header = inspect(os.path.join(m.storage, "report.txt" + SUFFIX))
        self.assertIsInstance(header, dict)
        with open(os.path.join(m.storage, "report.txt" + SUFFIX), "rb") as f:
            self.assertNotIn(b"quarterly figures", f.read())

        # A second instance leaves the first alone.
        second = m.headless()
        self.assertEqual(second.wait(60), 0, second.log.text())
        self.assertTrue(any("already running" in line for line in second.out.lines + second.log.lines),
                        second.out.lines + second.log.lines)
        self.assertFalse(second.log.find(MOUNTED))
        self.assertTrue(is_mountpoint(m.secure))
        with open(os.path.join(m.secure, "report.txt"), "rb") as f:
            self.assertEqual(f.read(), files["report.txt"])
        with open(os.path.join(m.secure, "after.txt"), "wb") as f:
            f.write(b"still serving\n")
        files["after.txt"] = b"still serving\n"

        self.assertStopped(run)
        self.assertSecured(m, files)

    def test_nobody_signed_in_is_refused_and_nothing_is_touched(self):
        m = self.machine(sign_in=False)
        with open(os.path.join(m.dropbox, "outside.txt"), "w") as f:
            f.write("not ours\n")
        run = m.headless()
        self.assertNotEqual(run.wait(60), 0)
        self.assertTrue(run.log.find("signin"), run.log.text())
        self.assertFalse(os.path.exists(m.storage))
        self.assertFalse(is_mountpoint(m.secure))


if __name__ == "__main__":
    unittest.main()
