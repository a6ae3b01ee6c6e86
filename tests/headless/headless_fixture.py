"""Simulated machines running `quelvix --headless` for real: a quelvix-server of the test's own,
a `dropbox` program (the stand-in) first on PATH, the secure folder mounted with FUSE.

Every wait is for an event with a deadline: a line in a log stream, or a condition polled until
a deadline. Every process started here is stopped on the way out, also when a test fails."""
import hashlib
import json
import os
import re
import select
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

from qxserver import Server

from quelvix_machine import PASSWORD, Machine

STANDIN = os.environ.get("DROPBOX_STANDIN_BIN", "dropbox-standin")
TOOL = os.environ.get("QX_TOOL_BIN", "quelvix-tool")
RESOURCES = os.environ.get("QUELVIX_RESOURCES", "")

MOUNTED = "The Quelvix folder is open at "
SUFFIX = ".quelvix"


def wait_until(condition, timeout, what):
    """Polls `condition` until it holds; fails with `what` at the deadline."""
    deadline = time.monotonic() + timeout
    delay = 0.02
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(delay)
        delay = min(delay * 2, 0.25)


def is_mountpoint(path):
    return subprocess.run(["findmnt", "--mountpoint", path], capture_output=True).returncode == 0


def detach(path):
    if is_mountpoint(path):
        subprocess.run(["umount", "-l", path], capture_output=True)


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def tree(root):
    """Relative path -> sha256 of every regular file below root (nothing when root is missing)."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in files:
            full = os.path.join(folder, name)
            if os.path.isfile(full) and not os.path.islink(full):
                out[os.path.relpath(full, root)] = sha(full)
    return out


class LogStream:
    """The lines of a pipe read on a thread; waiters are woken per line."""

    def __init__(self, pipe):
        self.lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in pipe:
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def wait_for(self, pattern, timeout, start=0):
        """Index of the first line from `start` on matching `pattern` (a regular expression)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise AssertionError(f"no line matching {pattern!r}; log:\n" + self.text())
                self._cond.wait(left)

    def find(self, pattern, start=0):
        rx = re.compile(pattern)
        with self._cond:
            return [i for i in range(start, len(self.lines)) if rx.search(self.lines[i])]

    def text(self):
        with self._cond:
            return "\n".join(self.lines[-400:])

    def join(self, timeout=30):
        self._thread.join(timeout)


class HeadlessRun:
    """One `quelvix --headless` process."""

    def __init__(self, machine, extra_env=None, prefix=()):
        self.machine = machine
        env = dict(machine.env)
        env.update(extra_env or {})
        self.proc = subprocess.Popen([*prefix, machine.quelvix, "--headless"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     cwd=machine.home, start_new_session=True)
        self.log = LogStream(self.proc.stderr)
        self.out = LogStream(self.proc.stdout)

    def wait_mounted(self, timeout=120):
        self.log.wait_for(re.escape(MOUNTED), timeout)
        wait_until(lambda: is_mountpoint(self.machine.secure), 10, "the view in the mount table")

    def terminate(self, timeout=180):
        """SIGTERM; the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=180):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"quelvix --headless did not end in {timeout}s; log:\n" + self.log.text())
        self.log.join()
        self.out.join()
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.log.join()
        self.out.join()

    def stop_for_cleanup(self):
        """SIGTERM with a deadline, then SIGKILL; the view is detached either way."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.join(10)
        self.out.join(10)
        detach(self.machine.secure)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


class HeadlessMachine(Machine):
    """A simulated computer with a Dropbox folder and the stand-in installed as `dropbox`."""

    def __init__(self, deployment, dropbox_state=None):
        super().__init__(deployment, new_session=True)
        self.quelvix = os.environ.get("QX_QUELVIX_BIN", "quelvix")
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        os.symlink(STANDIN, os.path.join(self.bin, "dropbox"))
        self.env["PATH"] = self.bin + ":" + self.env["PATH"]
        if RESOURCES:
            self.env["QUELVIX_RESOURCES"] = RESOURCES
        # Each simulated machine is a device of its own, although they share one computer.
        self.env["QUELVIX_DEVICE_ID"] = os.urandom(16).hex()
        # No user service manager in a test: the watchdog is not looked after between steps.
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.dropbox = os.path.join(self.home, "Dropbox")
        os.makedirs(self.dropbox)
        self.secure = os.path.join(self.dropbox, "Quelvix")
        self.storage = os.path.join(self.home, ".local/share/Quelvix/Quelvix")
        self.syncback = os.path.join(self.home, ".cache/com.quelvix.Quelvix/Quelvix SyncBack")
        self.recovered = self.syncback + " Recovered"
        # Machines that share one stand-in daemon share its state folder, so `dropbox stop` on
        # either finds it.
        if dropbox_state:
            os.symlink(dropbox_state, os.path.join(self.home, ".dropbox-standin"))
        self.runs = []

    def headless(self, extra_env=None, prefix=()):
        """`quelvix --headless`; `prefix` runs it through a wrapper (e.g. setpriv)."""
        run = HeadlessRun(self, extra_env, prefix)
        self.runs.append(run)
        return run

    def close(self):
        for run in self.runs:
            run.stop_for_cleanup()
        detach(self.secure)
        super().close()

    def standin(self, *args, check=True):
        r = subprocess.run([STANDIN, *args], capture_output=True, env=self.env, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError(f"dropbox-standin {args}: {r.stderr!r}")
        return r

    def raw_names(self, folder):
        """Names as the sync client sees them through the view."""
        return self.standin("ls", folder).stdout.decode().split()

    def decrypt(self, container):
        """The plain bytes of a container, decrypted by this machine's `quelvix decrypt`."""
        with tempfile.TemporaryDirectory(prefix="qx-plain-", dir=self.home) as out:
            target = os.path.join(out, "plain")
            r = self.run("decrypt", container, target)
            if r.returncode != 0:
                raise AssertionError(f"decrypt {container}: {r.stderr}")
            with open(target, "rb") as f:
                return f.read()

    def plain_files_under(self, root):
        """Files below root that are not containers (the sync client's own files excepted)."""
        found = []
        for folder, dirs, files in os.walk(root):
            for name in files:
                if not name.endswith(SUFFIX):
                    found.append(os.path.relpath(os.path.join(folder, name), root))
        return sorted(found)


def parses(container):
    return subprocess.run([TOOL, "inspect", container], capture_output=True, timeout=60).returncode == 0


def wait_written_back(container, timeout=60):
    """Closing a file in the view writes its container back in the background."""
    wait_until(lambda: os.path.exists(container) and parses(container), timeout, f"{container} to be written back")


def inspect(container):
    r = subprocess.run([TOOL, "inspect", container], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError(f"inspect {container}: {r.stderr}")
    return json.loads(r.stdout)


class StandinDaemon:
    """`dropbox-standin sync` started by a test, under a HOME whose state folder the machines
    share."""

    def __init__(self, home, machines, mode="inplace"):
        self.home = home
        self.state = os.path.join(home, ".dropbox-standin")
        args = [STANDIN, "sync", "--mode", mode]
        for name, folder in machines:
            args += ["--machine", f"{name}={folder}"]
        self.log_path = os.path.join(home, "sync.log")
        args += ["--log", self.log_path]
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home,
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                     start_new_session=True)
        self.out = LogStream(self.proc.stdout)
        self.out.wait_for("^READY$", 30)

    def control_log(self):
        try:
            with open(os.path.join(self.state, "control.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def pid(self):
        """The daemon running now (it may have been restarted by `dropbox start`)."""
        try:
            with open(os.path.join(self.state, "pid")) as f:
                pid = int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None
        try:
            with open(f"/proc/{pid}/comm") as f:
                return pid if f.read().startswith("dropbox") else None
        except FileNotFoundError:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # A daemon restarted by `dropbox start` is a different process.
        for _ in range(3):
            pid = self.pid()
            if pid is None:
                break
            try:
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: self.pid() != pid, 30, "the restarted stand-in to end")
            except ProcessLookupError:
                break
        self.out.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def dropbox_processes():
    """Pids of this user's live processes whose name begins with "dropbox"."""
    pids = []
    uid = os.getuid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.stat(f"/proc/{entry}").st_uid != uid:
                continue
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{entry}/status") as f:
                zombie = "State:\tZ" in f.read()
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            continue
        if name.lower().startswith("dropbox") and not zombie:
            pids.append(int(entry))
    return pids


class HeadlessTestCase(unittest.TestCase):
    """A quelvix-server and an account per test; machines are made on demand."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting for real needs root here")
        if not os.path.exists("/dev/fuse"):
            self.skipTest("no /dev/fuse")
        # A sync client started by something else would make every mount refuse: give it a while
        # to end, then skip rather than report a fault that is not there.
        try:
            wait_until(lambda: not dropbox_processes(), 180, "other sync clients to end")
        except AssertionError:
            self.skipTest(f"another sync client runs (pids {dropbox_processes()}); a mount would refuse")
        self._data = tempfile.TemporaryDirectory(prefix="qx-server-data-")
        self.addCleanup(self._data.cleanup)
        self.server = Server(data_dir=self._data.name)
        self.addCleanup(lambda: self.server.proc.returncode is None and self.server.stop())
        self.deployment = os.path.join(self._data.name, "deployment.json")
        with open(self.deployment, "w") as f:
            f.write(self.server.run("deployment", "--url", self.server.url).stdout)
        self.email = f"headless-{uuid.uuid4().hex[:8]}@example.com"
        self.server.add_user(self.email, PASSWORD, team="Demo team")

    def machine(self, dropbox_state=None, sign_in=True):
        m = HeadlessMachine(self.deployment, dropbox_state=dropbox_state)
        self.addCleanup(m.close)
        if sign_in:
            self.assertOk(m.sign_in(self.email))
        return m

    def mounted(self, machine, extra_env=None):
        run = machine.headless(extra_env)
        run.wait_mounted()
        return run

    def assertOk(self, result):
        self.assertEqual(result.returncode, 0, f"stdout={result.stdout!r} stderr={result.stderr!r}")

    def assertStopped(self, run):
        status = run.terminate()
        self.assertEqual(status, 0, run.log.text())
        self.assertFalse(is_mountpoint(run.machine.secure))

    def assertSecured(self, machine, expected):
        """After a run: the secure folder holds exactly the containers of `expected` (relative
        plain name -> bytes), each decrypting to its bytes; nothing plain is left anywhere."""
        m = machine
        # An empty storage root may stay behind (nothing to move back); a full one may not.
        self.assertFalse(os.path.exists(m.storage) and os.listdir(m.storage), "the storage was moved back")
        stored = {}
        for folder, dirs, files in os.walk(m.secure):
            for name in files:
                stored[os.path.relpath(os.path.join(folder, name), m.secure)] = os.path.join(folder, name)
        self.assertEqual(sorted(stored), sorted(name + SUFFIX for name in expected))
        for name, data in expected.items():
            self.assertEqual(m.decrypt(stored[name + SUFFIX]), data, name)
        self.assertEqual(m.plain_files_under(m.dropbox), [], "no plain file in the Dropbox folder")
        self.assertEqual(m.plain_files_under(m.syncback), [], "no plain working copy is left")
