"""dropbox-standin: syncing simulated machines' folders, its control personality and file commands.

Two plain folders play machines A and B (no mount needed). Every wait is for an observable
result with a deadline.
"""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

STANDIN = os.environ.get("DROPBOX_STANDIN_BIN", "dropbox-standin")
DEADLINE = 20.0


def wait_for(predicate, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            return value
        time.sleep(0.01)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError, NotADirectoryError):
        return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def listing(root):
    found = []
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        for name in dirs:
            found.append(os.path.normpath(os.path.join(rel, name)) + "/")
        for name in files:
            found.append(os.path.normpath(os.path.join(rel, name)))
    return sorted(found)


class StandinCase(unittest.TestCase):
    def setUp(self):
        base = os.environ.get("TMPDIR") or "/tmp"
        self.dir = tempfile.mkdtemp(prefix="qx-standin-", dir=base)
        self.home = os.path.join(self.dir, "home")
        self.a = os.path.join(self.dir, "A")
        self.b = os.path.join(self.dir, "B")
        for d in (self.home, self.a, self.b):
            os.makedirs(d)
        self.log = os.path.join(self.dir, "actions.log")
        self.events = os.path.join(self.dir, "events.log")
        self.env = dict(os.environ, HOME=self.home)
        self.env.pop("DROPBOX_STANDIN_REFUSE_STOP", None)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
        # A daemon started detached by "dropbox start" is found through its pid file.
        pid = read(os.path.join(self.home, ".dropbox-standin", "pid"))
        if pid:
            try:
                os.kill(int(pid), signal.SIGTERM)
            except (ProcessLookupError, ValueError):
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_sync(self, mode="inplace", extra=()):
        argv = [STANDIN, "sync", "--machine", "A=" + self.a, "--machine", "B=" + self.b,
                "--mode", mode, "--log", self.log, "--events", self.events, *extra]
        p = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        ready, _, _ = select.select([p.stdout], [], [], DEADLINE)
        self.assertTrue(ready, "no READY in time")
        self.assertEqual(p.stdout.readline(), b"READY\n")
        return p

    def actions(self):
        data = read(self.log)
        return data.decode().splitlines() if data else []

    def wait_content(self, path, data):
        self.assertTrue(wait_for(lambda: read(path) == data), "%s never held %r (has %r)\n%s"
                        % (path, data, read(path), "\n".join(self.actions())))

    def wait_gone(self, path):
        self.assertTrue(wait_for(lambda: not os.path.lexists(path)), path + " still there")

    def round_trip(self, name):
        """Quiescence: a marker from A reaches B and one from B reaches A, after all else."""
        write(os.path.join(self.a, name + ".a"), b"m")
        self.wait_content(os.path.join(self.b, name + ".a"), b"m")
        write(os.path.join(self.b, name + ".b"), b"m")
        self.wait_content(os.path.join(self.a, name + ".b"), b"m")


class SyncTest(StandinCase):
    def test_changes_propagate_in_both_modes(self):
        for mode in ("inplace", "rename"):
            with self.subTest(mode=mode):
                self.tearDown()
                self.setUp()
                p = self.start_sync(mode)
                a, b = self.a, self.b
                write(os.path.join(a, "x.txt.quelvix"), b"one")
                self.wait_content(os.path.join(b, "x.txt.quelvix"), b"one")
                inode = os.stat(os.path.join(a, "x.txt.quelvix")).st_ino

                # A change from B, written in place on A or through a temporary and a rename.
                write(os.path.join(b, "x.txt.quelvix"), b"two, longer")
                self.wait_content(os.path.join(a, "x.txt.quelvix"), b"two, longer")
                # The temporary exists beside the old file, so a new file has another number.
                same_inode = os.stat(os.path.join(a, "x.txt.quelvix")).st_ino == inode
                self.assertEqual(same_inode, mode == "inplace")
                write(os.path.join(b, "x.txt.quelvix"), b"3")
                self.wait_content(os.path.join(a, "x.txt.quelvix"), b"3")

                # Folders, also deep ones made at once, and a folder moved in with content.
                os.makedirs(os.path.join(a, "d1/d2/d3"))
                write(os.path.join(a, "d1/d2/d3/deep.quelvix"), b"deep")
                self.wait_content(os.path.join(b, "d1/d2/d3/deep.quelvix"), b"deep")
                outside = os.path.join(self.dir, "outside")
                os.makedirs(os.path.join(outside, "inner"))
                write(os.path.join(outside, "inner/f.quelvix"), b"moved in")
                os.rename(outside, os.path.join(b, "movedin"))
                self.wait_content(os.path.join(a, "movedin/inner/f.quelvix"), b"moved in")

                # Renames of a file and of a folder.
                os.rename(os.path.join(a, "x.txt.quelvix"), os.path.join(a, "y.txt.quelvix"))
                self.wait_content(os.path.join(b, "y.txt.quelvix"), b"3")
                self.wait_gone(os.path.join(b, "x.txt.quelvix"))
                os.rename(os.path.join(b, "d1"), os.path.join(b, "e1"))
                self.wait_content(os.path.join(a, "e1/d2/d3/deep.quelvix"), b"deep")
                self.wait_gone(os.path.join(a, "d1"))
                write(os.path.join(b, "e1/d2/d3/deep.quelvix"), b"after the rename")
                self.wait_content(os.path.join(a, "e1/d2/d3/deep.quelvix"), b"after the rename")

                # Deletes, of a file and of a folder tree.
                os.unlink(os.path.join(b, "y.txt.quelvix"))
                self.wait_gone(os.path.join(a, "y.txt.quelvix"))
                shutil.rmtree(os.path.join(a, "e1"))
                self.wait_gone(os.path.join(b, "e1"))

                # Ignored names and writers' temporaries stay where they are.
                ignored = ("desktop.ini", "Icon\r", ".~123~z.quelvix", ".dropbox")
                for name in ignored:
                    write(os.path.join(a, name), b"local")
                self.round_trip("marker")
                self.assertEqual([n for n in listing(a) if n not in ignored], listing(b))
                for name in ignored:
                    self.assertFalse(os.path.lexists(os.path.join(b, name)), name)
                leftovers = [n for n in listing(a) + listing(b) if "dropbox-standin" in n]
                self.assertEqual(leftovers, [])
                p.terminate()
                self.assertEqual(p.wait(timeout=DEADLINE), 0)

    def test_no_echo_each_change_is_carried_once(self):
        self.start_sync("rename")
        for i in range(5):
            write(os.path.join(self.a, "f%d.quelvix" % i), b"v%d" % i)
        os.makedirs(os.path.join(self.b, "dir"))
        write(os.path.join(self.b, "dir/g.quelvix"), b"g")
        for i in range(5):
            self.wait_content(os.path.join(self.b, "f%d.quelvix" % i), b"v%d" % i)
        self.wait_content(os.path.join(self.a, "dir/g.quelvix"), b"g")
        self.round_trip("quiet1")
        settled = self.actions()
        expected = ["copy A:/f%d.quelvix -> B" % i for i in range(5)] + [
            "mkdir B:/dir -> A", "copy B:/dir/g.quelvix -> A",
            "copy A:/quiet1.a -> B", "copy B:/quiet1.b -> A"]
        self.assertEqual(sorted(settled), sorted(expected))
        # Another round trip later adds only its own two copies: nothing echoes on and on.
        self.round_trip("quiet2")
        self.assertEqual(self.actions()[len(settled):],
                         ["copy A:/quiet2.a -> B", "copy B:/quiet2.b -> A"])

    def test_concurrent_edits_give_one_conflicted_copy(self):
        for mode in ("inplace", "rename"):
            with self.subTest(mode=mode):
                self.tearDown()
                self.setUp()
                write(os.path.join(self.a, "a.txt.quelvix"), b"base")
                write(os.path.join(self.b, "a.txt.quelvix"), b"base")
                self.start_sync(mode)
                # B's edit is under way (written, not yet closed) when A's edit arrives.
                with open(os.path.join(self.b, "a.txt.quelvix"), "r+b") as held:
                    held.write(b"edited on B")
                    held.truncate()
                    held.flush()
                    write(os.path.join(self.a, "a.txt.quelvix"), b"edited on A, longer")
                    self.assertTrue(wait_for(lambda: any(l.startswith("conflict") for l in self.actions())),
                                    self.actions())
                day = time.strftime("%Y-%m-%d")
                copy = "a.txt (A's conflicted copy %s).quelvix" % day
                self.wait_content(os.path.join(self.a, "a.txt.quelvix"), b"edited on B")
                self.wait_content(os.path.join(self.a, copy), b"edited on A, longer")
                self.wait_content(os.path.join(self.b, copy), b"edited on A, longer")
                self.round_trip("marker")
                for root in (self.a, self.b):
                    self.assertEqual(read(os.path.join(root, "a.txt.quelvix")), b"edited on B")
                    copies = [n for n in os.listdir(root) if "conflicted copy" in n]
                    self.assertEqual(copies, [copy], root)
                    self.assertEqual(read(os.path.join(root, copy)), b"edited on A, longer")

    def test_events_file_names_what_was_seen(self):
        self.start_sync()
        write(os.path.join(self.a, "e.quelvix"), b"1")
        self.wait_content(os.path.join(self.b, "e.quelvix"), b"1")
        os.rename(os.path.join(self.a, "e.quelvix"), os.path.join(self.a, "f.quelvix"))
        self.wait_content(os.path.join(self.b, "f.quelvix"), b"1")
        os.unlink(os.path.join(self.a, "f.quelvix"))
        self.wait_gone(os.path.join(self.b, "f.quelvix"))
        self.round_trip("marker")
        lines = set(read(self.events).decode().splitlines())
        for line in ("A create e.quelvix", "A modify e.quelvix", "A moved_from e.quelvix",
                     "A moved_to f.quelvix", "A delete f.quelvix", "B modify e.quelvix",
                     "B delete f.quelvix"):
            self.assertIn(line, lines)

    def test_bad_arguments_are_refused(self):
        cases = [
            ["sync", "--machine", "A=" + self.a],
            ["sync", "--machine", "A=" + self.a, "--machine", "B=" + self.dir + "/missing"],
            ["sync", "--machine", "A=" + self.a, "--machine", "A=" + self.b],
            ["sync", "--machine", "A=" + self.a, "--machine", "B=" + self.b, "--mode", "copy"],
            ["sync", "--machine", "noequals"],
            ["sync", "--machine"],
            ["frobnicate"],
            [],
        ]
        for args in cases:
            with self.subTest(args=args):
                r = subprocess.run([STANDIN, *args], env=self.env, capture_output=True, timeout=DEADLINE)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertTrue(r.stderr)


class ControlTest(StandinCase):
    def dropbox(self, *args, env=None):
        return subprocess.run([self.dropbox_bin, *args], env=env or self.env, capture_output=True,
                              timeout=DEADLINE * 2).returncode

    def setUp(self):
        super().setUp()
        bindir = os.path.join(self.dir, "bin")
        os.makedirs(bindir)
        self.dropbox_bin = os.path.join(bindir, "dropbox")
        os.symlink(os.path.abspath(STANDIN), self.dropbox_bin)
        self.env["PATH"] = bindir + os.pathsep + self.env.get("PATH", "")
        self.control_log = os.path.join(self.home, ".dropbox-standin", "control.log")

    def test_stop_start_running(self):
        self.assertEqual(self.dropbox("running"), 1)
        self.assertEqual(self.dropbox("start"), 1)  # never ran: nothing saved to start
        p = self.start_sync("rename")
        self.assertEqual(self.dropbox("running"), 0)
        # A second daemon of the same user is refused.
        r = subprocess.run([STANDIN, "sync", "--machine", "A=" + self.a, "--machine", "B=" + self.b],
                           env=self.env, capture_output=True, timeout=DEADLINE)
        self.assertEqual(r.returncode, 1)

        refuse = dict(self.env, DROPBOX_STANDIN_REFUSE_STOP="1")
        self.assertEqual(self.dropbox("stop", env=refuse), 1)
        self.assertEqual(self.dropbox("running"), 0)
        self.assertIsNone(p.poll())

        self.assertEqual(self.dropbox("stop"), 0)
        self.assertEqual(p.wait(timeout=DEADLINE), 0)
        self.assertEqual(self.dropbox("running"), 1)
        self.assertEqual(self.dropbox("stop"), 0)  # not running: nothing to do

        # While stopped nothing is carried; started again (from another folder) it syncs.
        self.assertEqual(subprocess.run([self.dropbox_bin, "start"], env=self.env, cwd="/",
                                        timeout=DEADLINE * 2).returncode, 0)
        self.assertEqual(self.dropbox("running"), 0)
        write(os.path.join(self.a, "after.quelvix"), b"after the restart")
        self.wait_content(os.path.join(self.b, "after.quelvix"), b"after the restart")
        self.assertIn("copy A:/after.quelvix -> B", self.actions())
        self.assertEqual(self.dropbox("start"), 0)  # already running
        self.assertEqual(self.dropbox("stop"), 0)
        self.assertEqual(self.dropbox("running"), 1)

        lines = read(self.control_log).decode().splitlines()
        kinds = [l.split(" ", 1)[1].split(" pid")[0] for l in lines]
        self.assertEqual(kinds, ["start failed: no saved arguments", "stop refused", "stop",
                                 "stop: not running", "start", "start: already running", "stop"])
        for line in lines:
            self.assertRegex(line, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d ")


class FileCommandsTest(StandinCase):
    def run_standin(self, *args):
        return subprocess.run([STANDIN, *args], capture_output=True, timeout=DEADLINE)

    def test_commands(self):
        src = os.path.join(self.dir, "src")
        write(src, b"payload\x00bytes")
        r = self.run_standin("cat", src)
        self.assertEqual((r.returncode, r.stdout), (0, b"payload\x00bytes"))
        dst = os.path.join(self.a, "copy")
        self.assertEqual(self.run_standin("cp", src, dst).returncode, 0)
        self.assertEqual(read(dst), b"payload\x00bytes")
        write(os.path.join(self.a, "b"), b"")
        r = self.run_standin("ls", self.a)
        self.assertEqual((r.returncode, r.stdout), (0, b"b\ncopy\n"))
        write(dst, b"a much longer old version of the file")
        inode = os.stat(dst).st_ino
        self.assertEqual(self.run_standin("replace", src, dst).returncode, 0)
        self.assertEqual(read(dst), b"payload\x00bytes")
        self.assertEqual(os.stat(dst).st_ino, inode)

        missing = os.path.join(self.dir, "missing")
        for args in (("cat", missing), ("ls", missing), ("cp", missing, dst), ("replace", src, missing)):
            with self.subTest(args=args):
                r = self.run_standin(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(),
                                 "dropbox-standin: %s: No such file or directory\n" % missing)
        self.assertEqual(self.run_standin("cat").returncode, 2)


if __name__ == "__main__":
    unittest.main()
