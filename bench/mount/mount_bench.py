"""Mount-level figures of `quelvix --headless`: event latency seen by the sync client, mount and
unmount times over many files, and propagation between two simulated machines joined by the
Dropbox stand-in. Reports figures; asserts nothing about speed.

Every wait is for an event with a deadline (a log line, a watcher line, a process exit, or a
condition polled until a deadline). Everything started here is stopped on the way out."""
import argparse
import math
import os
import platform
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

MOUNTED = "The Quelvix folder is open at "
SUFFIX = ".quelvix"
PASSWORD = "Bench-Passw0rd!"
EMAIL = "bench@example.com"
HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def now_ns():
    return time.monotonic_ns()


def ms(ns):
    return ns / 1e6


def wait_until(condition, timeout, what, delay=0.01):
    """Polls `condition` until it returns something true; fails with `what` at the deadline."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise RuntimeError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(delay)
        delay = min(delay * 2, 0.2)


def alive(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return "State:\tZ" not in f.read()
    except (FileNotFoundError, ProcessLookupError):
        return False


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return None


def dropbox_processes(ignore=()):
    """This user's live processes whose name begins with "dropbox" (a mount refuses while any
    runs), except the pids in `ignore`."""
    out = []
    for entry in os.listdir("/proc"):
        try:
            if not entry.isdigit() or int(entry) in ignore or os.stat(f"/proc/{entry}").st_uid != os.getuid():
                continue
        except FileNotFoundError:
            continue
        name = comm(entry)
        if name and name.lower().startswith("dropbox") and alive(entry):
            out.append(int(entry))
    return out


def mounted_at(path):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == path for line in f)


def percentile(values, p):
    """Nearest rank."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(p / 100 * len(ordered)) - 1)]


class Lines:
    """Lines of a pipe, each with the monotonic time it was read; waiters are woken per line."""

    def __init__(self, pipe, copy_to=None):
        self.lines = []
        self.closed = False
        self.cond = threading.Condition()
        self.copy_to = copy_to
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in pipe:
            t = now_ns()
            text = raw.decode(errors="replace").rstrip("\n")
            if self.copy_to:
                self.copy_to.write(f"{t} {text}\n")
                self.copy_to.flush()
            with self.cond:
                self.lines.append((t, text))
                self.cond.notify_all()
        with self.cond:
            self.closed = True
            self.cond.notify_all()

    def wait_for(self, pattern, timeout, start=0):
        """(index, time) of the first line from `start` on that matches."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            i = start
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i][1]):
                        return i, self.lines[i][0]
                    i += 1
                left = deadline - time.monotonic()
                if self.closed or left <= 0:
                    tail = "\n".join(text for _, text in self.lines[-30:])
                    raise RuntimeError(f"no line matching {pattern!r}; last lines:\n{tail}")
                self.cond.wait(left)

    def matching(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return [text for _, text in self.lines if rx.search(text)]


class Bench:
    def __init__(self, args):
        self.args = args
        self.bins = args.bins
        # Short: the service socket's path under each HOME must fit in sun_path.
        self.work = tempfile.mkdtemp(prefix="w", dir=args.work)
        self.procs = []          # (Popen, what), stopped in reverse order
        self.pidfile = os.path.join(self.work, "pids")
        self.rows = []           # (measurement, figure, detail)
        self.notes = []
        self.server = None
        self.deployment = None

    # -- processes --------------------------------------------------------------------------

    def track(self, proc, what):
        self.procs.append((proc, what))
        with open(self.pidfile, "a") as f:
            f.write(f"{proc.pid}\n")
        return proc

    def log_file(self, name):
        return open(os.path.join(self.work, name), "a")

    def start_server(self):
        data = os.path.join(self.work, "server")
        os.makedirs(data)
        out = os.path.join(self.work, "server.out")
        with open(out, "w") as o, self.log_file("server.log") as e:
            proc = self.track(subprocess.Popen([self.bins["server"], "serve", "--data", data, "--listen",
                                                "127.0.0.1:0"], stdout=o, stderr=e, stdin=subprocess.DEVNULL,
                                               env=self.base_env()), "quelvix-server")

        def url():
            if proc.poll() is not None:
                raise RuntimeError("quelvix-server ended; see server.log")
            with open(out) as f:
                first = f.readline()
            return first.strip() if first.endswith("\n") else None

        self.server = proc
        self.url = wait_until(url, 60, "the server's address")
        self.deployment = os.path.join(self.work, "deployment.json")
        with open(self.deployment, "w") as f:
            subprocess.run([self.bins["server"], "deployment", "--data", data, "--url", self.url], stdout=f,
                           check=True, env=self.base_env(), timeout=120)
        subprocess.run([self.bins["server"], "admin", "--data", data, "user-add", EMAIL, "--team", "Bench team"],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True, env=self.base_env(),
                       timeout=120)

    def base_env(self):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("XDG_") and k not in ("DBUS_SESSION_BUS_ADDRESS", "QUELVIX_RESOURCES")}
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        return env

    def stop(self, proc, what, timeout=300):
        """SIGTERM, then SIGKILL at the deadline; the exit status."""
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.notes.append(f"{what} did not end within {timeout}s of SIGTERM; killed")
                proc.kill()
                proc.wait()
        return proc.returncode

    def cleanup(self):
        for proc, what in reversed(self.procs):
            try:
                self.stop(proc, what, timeout=120)
            except Exception as e:  # keep cleaning up
                print(f"mount_bench: stopping {what}: {e}", file=sys.stderr)
        for standin in getattr(self, "standins", []):
            standin.stop()
        with open("/proc/self/mountinfo") as f:
            targets = [line.split()[4] for line in f if line.split()[4].startswith(self.work + "/")]
        for target in sorted(targets, reverse=True):
            subprocess.run(["fusermount3", "-uz", target], capture_output=True)
            if mounted_at(target):
                subprocess.run(["umount", "-l", target], capture_output=True)
        # Nothing of ours runs any more: run.sh must not signal these pids.
        try:
            os.unlink(self.pidfile)
        except FileNotFoundError:
            pass
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    # -- results ----------------------------------------------------------------------------

    def row(self, what, figure, detail=""):
        self.rows.append((what, figure, detail))
        print(f"  {what}: {figure}  {detail}", flush=True)

    def table(self):
        lines = ["| Measurement | Figure | Detail |", "|---|---|---|"]
        lines += [f"| {a} | {b} | {c} |" for a, b, c in self.rows]
        return "\n".join(lines)

    def guarded(self, what, fn, *args):
        """Runs one measurement; a failure is noted and the next one still runs."""
        try:
            fn(*args)
        except (RuntimeError, OSError, subprocess.SubprocessError) as e:
            self.notes.append(f"{what} failed: {e}")
            print(f"mount_bench: {what} failed: {e}", file=sys.stderr, flush=True)

    # -- two machines: latency and propagation --------------------------------------

    def pair(self):
        standin_home = os.path.join(self.work, "standin")
        bin_dir = os.path.join(self.work, "bin-pair")
        os.makedirs(standin_home)
        os.makedirs(bin_dir)
        # Every machine's `dropbox stop|start` must reach the one daemon, whose state lives under
        # the HOME it runs with.
        with open(os.path.join(bin_dir, "dropbox"), "w") as f:
            f.write(f"#!/bin/sh\nHOME='{standin_home}' exec '{self.bins['standin']}' \"$@\"\n")
        os.chmod(os.path.join(bin_dir, "dropbox"), 0o755)
        a, b = Machine(self, "A", bin_dir), Machine(self, "B", bin_dir)
        standin = Standin(self, standin_home, [("A", a.dropbox), ("B", b.dropbox)])
        self.standins = [standin]
        for m in (a, b):
            m.sign_in()
        # One after the other: each mount stops and starts the shared daemon.
        runs = [a.mount(), b.mount()]
        wait_until(standin.pid, 60, "the stand-in to be started again")
        try:
            watcher, out = self.start_watcher(a, standin)
            try:
                if "latency" in self.args.only:
                    self.guarded("latency", self.latency, a, out)
                if "sync" in self.args.only:
                    self.guarded("propagation", self.propagation, a, b, out)
            finally:
                # Before any unmount: its "Dropbox stop" waits while a "dropbox…" process runs.
                watcher.stdin.close()
                self.stop(watcher, "dropbox-watch", 30)
        finally:
            for run in reversed(runs):
                status, took = run.terminate()
                if status != 0:
                    self.notes.append(f"machine {run.machine.name} exited with status {status}")
            standin.stop()

    def start_watcher(self, a, standin):
        """The watcher on A's secure folder and the stand-in's two logs, as a "dropbox…" process."""
        link_dir = os.path.join(self.work, "bin-watch")
        os.makedirs(link_dir)
        # comm comes from the name the program is executed by, so a link named dropbox-watch to
        # the interpreter makes a process the view counts as the sync client.
        link = os.path.join(link_dir, "dropbox-watch")
        os.symlink(os.path.realpath(self.args.python), link)
        watcher = self.track(subprocess.Popen(
            [link, os.path.join(HERE, "event_watch.py"), a.secure, f"events={standin.events}",
             f"actions={standin.log}"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.log_file("watch.err"), env=self.base_env()), "dropbox-watch")
        out = Lines(watcher.stdout, copy_to=self.log_file("watch.log"))
        out.wait_for("^READY$", 30)
        name = comm(watcher.pid)
        if not (name or "").startswith("dropbox"):
            raise RuntimeError(f"the watcher runs as {name!r}, not as a dropbox… process")
        return watcher, out

    def latency(self, a, out):
        n = self.args.latency_files
        print(f"== close() -> event on the container name, {n} files on machine A", flush=True)
        first, standin_seen, copied, closes = [], [], [], []
        payload = os.urandom(2048)
        try:
            for i in range(n):
                plain = f"latency-{i:05d}.txt"
                container = plain + SUFFIX
                start = len(out.lines)
                fd = os.open(os.path.join(a.secure, plain), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
                os.write(fd, b"%d\n" % i + payload)
                t_close = now_ns()
                os.close(fd)
                closes.append(ms(now_ns() - t_close))
                name_rx = re.escape(container)
                _, t = out.wait_for(rf"^\d+ inotify [0-9a-f]+ {name_rx}$", 60, start)
                first.append(ms(t - t_close))
                _, t = out.wait_for(rf"^\d+ events 0 A \S+ Quelvix/{name_rx}$", 60, start)
                standin_seen.append(ms(t - t_close))
                # The stand-in is idle again once it copied the container to B; the next file
                # does not queue behind it.
                _, t = out.wait_for(rf"^\d+ actions 0 copy A:/Quelvix/{name_rx} -> B$", 60, start)
                copied.append(ms(t - t_close))
        except RuntimeError as e:
            self.notes.append(f"latency stopped after {len(copied)} of {n} files: {e}".splitlines()[0])
        masks = {text.split()[2] for _, text in out.lines if " inotify " in text and SUFFIX in text}
        self.latency_masks = sorted(masks)

        if not copied:
            raise RuntimeError("no latency figure")

        def figure(values):
            return f"p50 {percentile(values, 50):.1f} ms, p99 {percentile(values, 99):.1f} ms"

        detail = f"n={n}, max {max(first):.1f} ms"
        self.row("close() -> first inotify event on the container name (dropbox-watch)", figure(first), detail)
        self.row("close() -> the stand-in reads that event (its --events line)", figure(standin_seen),
                 f"n={n}, max {max(standin_seen):.1f} ms")
        self.row("close() -> the stand-in has copied the container to B", figure(copied),
                 f"n={n}, max {max(copied):.1f} ms")
        self.row("close() call itself", figure(closes), f"n={n}")

    def propagation(self, a, b, out):
        n = self.args.sync_files
        print(f"== propagation of {n} small files from A to B", flush=True)
        folder = "propagation"
        os.mkdir(os.path.join(a.secure, folder))
        wait_until(lambda: os.path.isdir(os.path.join(b.secure, folder)), 120, "the folder on B")
        contents = {f"{folder}/file-{i:05d}.txt": (b"file %d " % i) + os.urandom(8).hex().encode() * 40 + b"\n"
                    for i in range(n)}
        t_first = now_ns()
        for name, data in contents.items():
            with open(os.path.join(a.secure, name), "wb") as f:
                f.write(data)
        t_last_close = now_ns()
        missing = set(contents)
        reads = 0
        read_ns = 0

        def all_arrived():
            nonlocal reads, read_ns
            try:
                present = set(folder + "/" + n for n in os.listdir(os.path.join(b.secure, folder)))
            except OSError:
                return False
            for name in sorted(missing & present):
                reads += 1
                t0 = now_ns()
                try:
                    with open(os.path.join(b.secure, name), "rb") as f:
                        if f.read() == contents[name]:
                            missing.discard(name)
                except OSError:
                    pass  # a container the stand-in is still writing in place does not open yet
                read_ns += now_ns() - t0
            return not missing

        wait_until(all_arrived, self.args.timeout, f"{n} files on B ({len(missing)} left)", delay=0.02)
        t_done = now_ns()
        copies = [t for t, text in list(out.lines) if re.search(rf" actions 0 copy A:/Quelvix/{folder}/", text)]
        self.row(f"Write {n} files on A (first open -> last close)", f"{ms(t_last_close - t_first) / 1000:.2f} s",
                 f"{n / ((t_last_close - t_first) / 1e9):.0f} files/s")
        self.row(f"A's last close() -> all {n} readable and right in B's plain view",
                 f"{ms(t_done - t_last_close) / 1000:.2f} s",
                 f"first open -> all on B {ms(t_done - t_first) / 1000:.2f} s; {reads} reads on B while polling, "
                 f"{read_ns / 1e9:.2f} s of it inside open+read+close on B")
        if copies:
            self.row(f"A's last close() -> the stand-in's last copy into B's Dropbox folder",
                     f"{ms(copies[-1] - t_last_close) / 1000:.2f} s",
                     f"first copy {ms(copies[0] - t_first) / 1000:.2f} s after A's first open; "
                     f"{len(copies)} copy lines for {n} files")

    # -- many files: mount and unmount ---------------------------------------------

    def many(self):
        n, per = self.args.files, self.args.per_folder
        print(f"== mount and unmount over {n} files ({per} per folder)", flush=True)
        bin_dir = os.path.join(self.work, "bin-many")
        os.makedirs(bin_dir)
        # No daemon runs for this machine: `dropbox stop` finds none, `dropbox start` has nothing
        # to start, so no sync client reads the view while it is timed.
        os.symlink(self.bins["standin"], os.path.join(bin_dir, "dropbox"))
        c = Machine(self, "C", bin_dir)
        c.sign_in()
        contents = {}
        for i in range(n):
            name = f"d{i // per:04d}/f{i % per:04d}.txt"
            contents[name] = b"plain file %d\n" % i + bytes(random.getrandbits(8) for _ in range(64)) * 8
        for name, data in contents.items():
            path = os.path.join(c.secure, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
        subprocess.run(["sync"], check=True)

        run = c.mount(timeout=self.args.timeout)
        secured = run.log.matching(r"Secured \d+ of \d+")
        self.row(f"Mount over {n} plain files (securing them), start -> \"open at\"", f"{run.mount_s:.2f} s",
                 f"last progress line: {secured[-1].split('Secured', 1)[1].strip() if secured else 'none'}")
        status, took = run.terminate()
        self.row(f"Unmount right after that mount (nothing read), SIGTERM -> exit", f"{took:.2f} s",
                 f"exit status {status}; {run.unmount_phases()}")
        stored = count_containers(c.secure)
        if stored != n:
            self.notes.append(f"after the first run the secure folder holds {stored} containers, not {n}")

        run = c.mount(timeout=self.args.timeout)
        self.row(f"Mount over {n} containers (second start), start -> \"open at\"", f"{run.mount_s:.2f} s")
        t0 = now_ns()
        seen = 0
        wrong = 0
        for folder, dirs, files in os.walk(c.secure):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), c.secure)
                with open(os.path.join(folder, name), "rb") as f:
                    if f.read() != contents.get(rel):
                        wrong += 1
                seen += 1
        took_read = ms(now_ns() - t0) / 1000
        self.row(f"List and read all {n} files once through the view", f"{took_read:.2f} s",
                 f"{seen} files seen, {wrong} wrong")
        if seen != n or wrong:
            self.notes.append(f"reading through the view: {seen} files seen, {wrong} with wrong content")
        status, took = run.terminate()
        self.row(f"Unmount with {n} idle pairs, SIGTERM -> exit", f"{took:.2f} s",
                 f"exit status {status}; {run.unmount_phases()}")
        stored = count_containers(c.secure)
        if stored != n:
            self.notes.append(f"after the second run the secure folder holds {stored} containers, not {n}")


def count_containers(root):
    return sum(1 for _, _, files in os.walk(root) for name in files if name.endswith(SUFFIX))


class Machine:
    """A simulated computer: its own HOME with a Dropbox folder, the bench's deployment, the file
    secret store, a device id of its own, and a `dropbox` program first on PATH."""

    def __init__(self, bench, name, bin_dir):
        self.bench, self.name = bench, name
        self.home = os.path.join(bench.work, name)
        self.dropbox = os.path.join(self.home, "Dropbox")
        self.secure = os.path.join(self.dropbox, "Quelvix")
        os.makedirs(self.secure)
        self.env = bench.base_env()
        self.env.update({"HOME": self.home, "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                         "QUELVIX_DEPLOYMENT": bench.deployment, "QUELVIX_SECRET_STORE": "file",
                         "QUELVIX_DEVICE_ID": os.urandom(16).hex(), "QX_LOG_STDERR": "1"})
        resources = os.path.join(TOP, "resources")
        if os.path.isdir(resources):
            self.env["QUELVIX_RESOURCES"] = resources

    def sign_in(self):
        r = subprocess.run([self.bench.bins["quelvix"], "signin", "--email", EMAIL, "--password-stdin"],
                           input=PASSWORD + "\n", text=True, capture_output=True, env=self.env, cwd=self.home,
                           timeout=300)
        if r.returncode != 0:
            raise RuntimeError(f"sign-in on {self.name} failed: {r.stderr}")

    def mount(self, timeout=300):
        """Starts `quelvix --headless`; returns the run once the view is open (a few tries when a
        sync client was still running)."""
        for attempt in range(3):
            # The bench's own stand-in daemon is stopped by the mount itself.
            ours = {s.pid() for s in getattr(self.bench, "standins", [])}
            wait_until(lambda: not dropbox_processes(ours), 180, "other dropbox… processes to end")
            run = HeadlessRun(self)
            try:
                run.wait_mounted(timeout)
                return run
            except RuntimeError:
                run.terminate()
                if attempt < 2 and run.log.matching("Dropbox could not be stopped"):
                    continue
                raise


class HeadlessRun:
    def __init__(self, machine):
        self.machine = machine
        bench = machine.bench
        self.t_start = now_ns()
        self.proc = bench.track(subprocess.Popen(
            [bench.bins["quelvix"], "--headless"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=machine.env, cwd=machine.home, start_new_session=True),
            f"quelvix --headless ({machine.name})")
        self.log = Lines(self.proc.stderr, copy_to=bench.log_file(f"{machine.name}.log"))
        self.out = Lines(self.proc.stdout)
        self.mount_s = None

    def wait_mounted(self, timeout):
        _, t = self.log.wait_for(re.escape(MOUNTED), timeout)
        self.mount_s = (t - self.t_start) / 1e9
        wait_until(lambda: mounted_at(self.machine.secure), 30, "the view in the mount table")

    def since_signal(self, pattern):
        """Seconds from SIGTERM to the first log line after it that matches, or None."""
        times = [t for t, text in self.log.lines if t >= self.t_signal and re.search(pattern, text)]
        return (times[0] - self.t_signal) / 1e9 if times else None

    def unmount_phases(self):
        phases = [(what, self.since_signal(rx)) for what, rx in
                 (("view unmounted", r"is unmounted"), ("working copies cleaned", r"Starting Dropbox\.\."))]
        return ", ".join(f"{what} at {t:.2f} s" for what, t in phases if t is not None)

    def terminate(self):
        """SIGTERM; (exit status, seconds from the signal to the exit)."""
        t0 = self.t_signal = now_ns()
        status = self.machine.bench.stop(self.proc, f"quelvix --headless ({self.machine.name})",
                                         timeout=self.machine.bench.args.timeout)
        took = (now_ns() - t0) / 1e9
        self.log.thread.join(30)
        return status, took


class Standin:
    """`dropbox-standin sync` for the two machines, detached as `dropbox start` would run it."""

    def __init__(self, bench, home, machines):
        self.bench, self.home = bench, home
        self.state = os.path.join(home, ".dropbox-standin")
        self.log = os.path.join(bench.work, "sync.log")
        self.events = os.path.join(bench.work, "events.log")
        args = [bench.bins["standin"], "sync"]
        for name, folder in machines:
            args += ["--machine", f"{name}={folder}"]
        args += ["--log", self.log, "--events", self.events]
        env = bench.base_env()
        env["HOME"] = home
        self.proc = bench.track(subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                 stderr=bench.log_file("standin.err"), env=env, cwd="/",
                                                 start_new_session=True), "dropbox-standin")
        Lines(self.proc.stdout).wait_for("^READY$", 60)

    def pid(self):
        """The daemon running now (each mount stops it and starts it again)."""
        try:
            with open(os.path.join(self.state, "pid")) as f:
                pid = int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None
        return pid if (comm(pid) or "").startswith("dropbox") and alive(pid) else None

    def stop(self):
        self.bench.stop(self.proc, "dropbox-standin", 30)
        for _ in range(3):
            pid = self.pid()
            if pid is None:
                return
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            wait_until(lambda: self.pid() != pid, 30, "the restarted stand-in to end")


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--bins", required=True, help="build folder")
    p.add_argument("--work", default=tempfile.gettempdir())
    p.add_argument("--latency-files", type=int, default=200)
    p.add_argument("--files", type=int, default=10000)
    p.add_argument("--per-folder", type=int, default=100)
    p.add_argument("--sync-files", type=int, default=1000)
    p.add_argument("--only", default="latency,sync,mount")
    p.add_argument("--timeout", type=float, default=900)
    p.add_argument("--python", default="/usr/bin/python3")
    p.add_argument("--out", help="also write the table here (Markdown)")
    p.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    args = p.parse_args()
    build = args.bins
    args.bins = {"quelvix": f"{build}/app/ui/quelvix", "tool": f"{build}/tools/quelvix-tool",
                 "server": f"{build}/devserver/quelvix-server", "standin": f"{build}/tools/dropbox-standin"}
    for what, path in args.bins.items():
        if not os.access(path, os.X_OK):
            sys.exit(f"mount_bench: {path} is missing")
    build_type = "?"
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            build_type = re.search(r"^CMAKE_BUILD_TYPE:STRING=(.*)$", f.read(), re.M).group(1) or "?"
    except (OSError, AttributeError):
        pass

    bench = Bench(args)
    # A signal ends the run through the same clean-up as an error.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda s, _f: (_ for _ in ()).throw(KeyboardInterrupt(f"signal {s}")))
    started = time.monotonic()
    load_before = os.getloadavg()
    failed = None
    try:
        bench.start_server()
        if "latency" in args.only or "sync" in args.only:
            bench.guarded("two-machine set-up", bench.pair)
        if "mount" in args.only:
            bench.guarded("mount/unmount", bench.many)
    except BaseException as e:  # report what was measured, then clean up
        failed = f"{type(e).__name__}: {e}"
        print(f"mount_bench: {failed}", file=sys.stderr)
    finally:
        bench.cleanup()
    load_after = os.getloadavg()
    header = (f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {build} ({build_type}), "
              f"{os.cpu_count()} cores, kernel {platform.release()}, load average "
              f"{load_before[0]:.1f} before, {load_after[0]:.1f} after, run {time.monotonic() - started:.0f} s")
    text = header + "\n\n" + bench.table() + "\n"
    masks = getattr(bench, "latency_masks", None)
    if masks:
        text += f"\ninotify masks seen on container names: {', '.join(masks)}\n"
    for note in bench.notes + ([f"run failed: {failed}"] if failed else []):
        text += f"\n- {note}"
    print("\n" + text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
