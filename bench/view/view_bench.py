#!/usr/bin/env python3
"""Decrypted view beside gocryptfs and securefs on the same ext4 disk. Started by run.sh, which
builds the programs and passes their paths. Root only (drop_caches, mounts). Every mount made
here is unmounted on the way out, also on failure or a signal."""
import argparse
import datetime
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PASSWORD = "Bench-Passw0rd!"
EMAIL = "bench@example.com"
DEADLINE = 600.0  # seconds for any single wait


class Failure(Exception):
    pass


def log(text):
    print(f"[{datetime.datetime.now().strftime('%H:%M:%S')}] {text}", flush=True)


def run(args, env=None, stdin=None, check=True, cwd=None):
    r = subprocess.run(args, input=stdin, capture_output=True, text=True, env=env, cwd=cwd, timeout=DEADLINE)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(map(str, args))} failed ({r.returncode}): {r.stderr.strip()[-2000:]}")
    return r


def figures(text):
    out = {}
    for word in text.split():
        if "=" in word:
            k, v = word.split("=", 1)
            try:
                out[k] = float(v)
            except ValueError:
                out[k] = v
    return out


def mounted(point):
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == point for line in f)


def wait_for(predicate, what, deadline=60.0):
    end = time.monotonic() + deadline
    pause = 0.005
    while not predicate():
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(pause)
        pause = min(pause * 2, 0.1)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def reset_peak_rss(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5\n")


class FileSystem:
    """One mounted file system: `mount()` starts it, `unmount()` ends it (idempotent)."""

    name = ""

    def __init__(self, work):
        self.work = work
        self.mnt = os.path.join(work, self.name, "mnt")
        self.proc = None
        os.makedirs(self.mnt, exist_ok=True)

    def pid(self):
        return self.proc.pid if self.proc else None

    def unmount(self):
        if mounted(self.mnt):
            if run(["umount", self.mnt], check=False).returncode != 0:
                run(["umount", "-l", self.mnt], check=False)
        if self.proc is not None:
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def _start(self, args, env=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.work, self.name, "daemon.log"), "a"), env=env)
        wait_for(lambda: mounted(self.mnt) or self.proc.poll() is not None, f"{self.name} to mount")
        if not mounted(self.mnt):
            raise Failure(f"{self.name} did not mount (see {self.work}/{self.name}/daemon.log)")


class Gocryptfs(FileSystem):
    name = "gocryptfs"

    def __init__(self, work):
        super().__init__(work)
        self.cipher = os.path.join(work, self.name, "cipher")
        self.passfile = os.path.join(work, self.name, "pass")
        os.makedirs(self.cipher, exist_ok=True)
        with open(self.passfile, "w") as f:
            f.write(PASSWORD + "\n")
        run(["gocryptfs", "-init", "-q", "-passfile", self.passfile, self.cipher])

    def mount(self, **_):
        self._start(["gocryptfs", "-fg", "-q", "-passfile", self.passfile, self.cipher, self.mnt])


class Securefs(FileSystem):
    name = "securefs"

    def __init__(self, work):
        super().__init__(work)
        self.data = os.path.join(work, self.name, "data")
        os.makedirs(self.data, exist_ok=True)
        run(["securefs", "create", "--pass", PASSWORD, self.data])

    def mount(self, **_):
        self._start(["securefs", "mount", "--pass", PASSWORD, self.data, self.mnt])


class View(FileSystem):
    name = "view"

    def __init__(self, work, bins):
        super().__init__(work)
        self.bins = bins
        base = os.path.join(work, self.name)
        self.storage = os.path.join(base, "storage")
        self.home = os.path.join(base, "home")
        os.makedirs(self.storage, exist_ok=True)
        os.makedirs(self.home, exist_ok=True)
        self.cache = None
        self.mounts = 0
        self.server = None
        server_data = os.path.join(base, "server")
        os.makedirs(server_data, exist_ok=True)
        self.server_out = open(os.path.join(base, "server.out"), "w+")
        self.server = subprocess.Popen([bins["server"], "serve", "--data", server_data, "--listen", "127.0.0.1:0"],
                                       stdin=subprocess.DEVNULL, stdout=self.server_out,
                                       stderr=open(os.path.join(base, "server.log"), "w"))
        url = []

        def have_url():
            self.server_out.seek(0)
            line = self.server_out.readline().strip()
            if line:
                url.append(line)
            if self.server.poll() is not None:
                raise Failure("quelvix-server ended at start (see server.log)")
            return bool(line)

        wait_for(have_url, "quelvix-server to listen")
        deployment = os.path.join(base, "deployment.json")
        with open(deployment, "w") as f:
            f.write(run([bins["server"], "deployment", "--data", server_data, "--url", url[0]]).stdout)
        run([bins["server"], "admin", "--data", server_data, "user-add", EMAIL, "--team", "Bench team"],
            stdin=PASSWORD + "\n")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "QUELVIX_DEPLOYMENT": deployment, "QUELVIX_SECRET_STORE": "file"}
        run([bins["client"], "signin", "--email", EMAIL, "--password-stdin"], env=self.env, stdin=PASSWORD + "\n")
        # The user's private key, for the container reader's own figure.
        der = subprocess.run(["sqlite3", "-readonly", self._server_db(server_data),
                              "SELECT hex(private_key) FROM user_keys LIMIT 1"],
                             capture_output=True, text=True, check=True).stdout.strip()
        self.pem = os.path.join(base, "user.pem")
        with open(os.path.join(base, "user.der"), "wb") as f:
            f.write(bytes.fromhex(der))
        run(["openssl", "pkey", "-inform", "DER", "-in", os.path.join(base, "user.der"), "-out", self.pem])

    @staticmethod
    def _server_db(folder):
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not name.endswith(("-wal", "-shm", "-journal")):
                with open(path, "rb") as f:
                    if f.read(16) == b"SQLite format 3\x00":
                        return path
        raise Failure("no server database found")

    def mount(self, accessor_cache=True):
        # A fresh cache folder per mount: no working copy survives a remount.
        self.mounts += 1
        self.cache = os.path.join(self.work, self.name, f"cache-{self.mounts}")
        env = dict(self.env)
        if not accessor_cache:
            env["QUELVIX_ACCESSOR_CACHE"] = "0"
        self.proc = subprocess.Popen([self.bins["host"], "--storage", self.storage, "--mount", self.mnt,
                                      "--cache", self.cache], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(os.path.join(self.work, self.name, "daemon.log"), "a"), env=env,
                                     text=True)
        line = self.proc.stdout.readline().strip()  # "MOUNTED", or nothing when it failed
        if line != "MOUNTED" or not mounted(self.mnt):
            raise Failure(f"quelvix-view-host did not mount (see {self.work}/view/daemon.log)")

    def unmount(self):
        if self.proc is not None:
            self.proc.stdin.close()  # the host unmounts and exits at the end of its input
            try:
                self.proc.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                pass
        super().unmount()
        if self.cache:
            shutil.rmtree(self.cache, ignore_errors=True)
            self.cache = None

    def close(self):
        self.unmount()
        if self.server is not None:
            self.server.terminate()
            try:
                self.server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None


def io(bins, *args):
    return figures(run([bins["io"], *map(str, args)]).stdout)


def time_command(args, cwd=None):
    start = time.monotonic()
    run(args, cwd=cwd)
    return time.monotonic() - start


def one_round(fs, bins, mib, tree, results):
    """One repetition of every workload on `fs`; appends figures to results[name]."""
    big = os.path.join(fs.mnt, "big.bin")
    view = isinstance(fs, View)
    r = {}

    fs.mount()
    if os.path.exists(big):
        os.unlink(big)
    drop_caches()
    w = io(bins, "write", big, mib)
    seconds = w["total_s"]
    if view:
        seconds += io(bins, "settle-one", mib << 20, os.path.join(fs.storage, "big.bin.quelvix"), DEADLINE)["settle_s"]
    r["write_MBps"] = w["bytes"] / seconds / 1e6

    # Cold: a new mount (no working copy; the key stays cached) and no page cache.
    fs.unmount()
    fs.mount()
    drop_caches()
    cold = io(bins, "read", big)
    r["cold_read_MBps"] = cold["bytes"] / cold["total_s"] / 1e6
    warm = io(bins, "read", big)
    r["warm_read_MBps"] = warm["bytes"] / warm["total_s"] / 1e6
    if view:
        out = os.path.join(fs.storage, ".bench-reader-out")
        drop_caches()
        reader = figures(run([bins["reader"], os.path.join(fs.storage, "big.bin.quelvix"), fs.pem, out]).stdout)
        os.unlink(out)
        r["reader_MBps"] = (mib << 20) / reader["total_s"] / 1e6
        r["cold_vs_reader"] = r["cold_read_MBps"] / r["reader_MBps"]

    # /usr/include: copy (until every container is final), listing, getattr rate, removal.
    dest = os.path.join(fs.mnt, "include")
    # The source is in the page cache for every system alike.
    subprocess.run(["find", tree, "-type", "f", "-exec", "cat", "{}", "+"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=DEADLINE)
    reset_peak_rss(fs.pid())
    seconds = time_command(["cp", "-r", tree, dest])
    if view:
        r["copy_cp_only_s"] = seconds
        seconds += io(bins, "settle", tree, os.path.join(fs.storage, "include"), DEADLINE)["settle_s"]
    r["copy_s"] = seconds
    r["rss_MiB"] = peak_rss_kib(fs.pid()) / 1024
    r["ls_lR_s"] = time_command(["sh", "-c", f"ls -lR '{dest}' > /dev/null"])
    stat_list = os.path.join(fs.work, f"stat-list-{fs.name}")
    with open(stat_list, "w") as f:
        count = 0
        for root, _, files in os.walk(dest):
            for name in sorted(files):
                if os.path.islink(os.path.join(root, name)):
                    continue
                f.write(os.path.join(root, name) + "\n")
                count += 1
                if count >= 2000:
                    break
            if count >= 2000:
                break
    r["stat_per_s"] = io(bins, "stat", stat_list, 5)["per_s"]
    if view:
        fs.unmount()
        fs.mount(accessor_cache=False)
        r["stat_nocache_per_s"] = io(bins, "stat", stat_list, 5)["per_s"]
    fs.unmount()
    fs.mount()
    r["rm_s"] = time_command(["rm", "-rf", dest])
    os.unlink(big)
    fs.unmount()
    for k, v in r.items():
        results.setdefault(k, []).append(v)
    log(f"{fs.name}: " + ", ".join(f"{k}={v:.1f}" for k, v in r.items()))


ROWS = [
    # key, label, higher is better, unit
    ("write_MBps", "Sequential write 1 GiB + fsync (MB/s)", True),
    ("cold_read_MBps", "Sequential read 1 GiB, cold (MB/s)", True),
    ("warm_read_MBps", "Sequential read 1 GiB, warm (MB/s)", True),
    ("copy_s", "cp -r /usr/include (s)", False),
    ("ls_lR_s", "ls -lR of the copy (s)", False),
    ("rm_s", "rm -rf of the copy (s)", False),
    ("stat_per_s", "stat of 2,000 files x 5 (stats/s)", True),
    ("rss_MiB", "Daemon peak RSS during the copy (MiB; target < 100 MB)", False),
]


def table(results, tree_files):
    med = {fs: {k: statistics.median(v) for k, v in rs.items()} for fs, rs in results.items()}
    spread = {fs: {k: (min(v), max(v)) for k, v in rs.items()} for fs, rs in results.items()}
    peers = [p for p in ("gocryptfs", "securefs") if p in med]
    lines = ["| Workload | this view | gocryptfs | securefs | faster peer | view / faster peer |",
             "|---|---|---|---|---|---|"]

    def cell(fs, key):
        if fs not in med or key not in med[fs]:
            return "-"
        lo, hi = spread[fs][key]
        return f"{med[fs][key]:.4g} [{lo:.3g} .. {hi:.3g}]"

    for key, label, higher in ROWS:
        vals = {p: med[p][key] for p in peers if key in med[p]}
        best = (max if higher else min)(vals, key=vals.get) if vals else None
        ratio = "-"
        if best and "view" in med and key in med["view"]:
            # As a speed ratio: >= 1.00 means the view is at least as fast (or as small).
            r = med["view"][key] / vals[best] if higher else vals[best] / med["view"][key]
            ratio = f"{r:.2f}"
        lines.append(f"| {label} | {cell('view', key)} | {cell('gocryptfs', key)} | {cell('securefs', key)} | "
                     f"{best or '-'} | {ratio} |")
    extra = []
    if "view" in med:
        v = med["view"]
        if "reader_MBps" in v:
            # Per round (the same container, minutes apart), then the median of the rounds.
            extra.append(f"| Cold read vs the container reader (same container, both cold) | "
                         f"{cell('view', 'cold_read_MBps')} MB/s vs {cell('view', 'reader_MBps')} MB/s | "
                         f"{cell('view', 'cold_vs_reader')} |")
        if "stat_nocache_per_s" in v:
            extra.append(f"| stat rate, accessor cache off vs on | {cell('view', 'stat_nocache_per_s')} vs "
                         f"{cell('view', 'stat_per_s')} stats/s | {v['stat_nocache_per_s'] / v['stat_per_s']:.2f} |")
        if "copy_cp_only_s" in v:
            extra.append(f"| cp -r alone (before the last container is final) | {cell('view', 'copy_cp_only_s')} s | - |")
    text = "\n".join(lines)
    if extra:
        text += "\n\n| This view only | figures | ratio |\n|---|---|---|\n" + "\n".join(extra)
    text += f"\n\n/usr/include: {tree_files} regular files. Each cell: median [min .. max] of the repetitions."
    return text


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bins", required=True, help="build folder")
    ap.add_argument("--work", required=True, help="folder on an ext4 disk")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--tree", default="/usr/include")
    ap.add_argument("--only", default="view,gocryptfs,securefs")
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    b = a.bins
    # A folder reconfigured with or without tests keeps the other one, stale: the newer is the one built.
    hosts = [p for p in (f"{b}/tests/support/quelvix-view-host", f"{b}/bench/view/quelvix-view-host")
             if os.path.exists(p)]
    bins = {"host": max(hosts, key=os.path.getmtime),
            "server": f"{b}/devserver/quelvix-server", "client": f"{b}/app/ui/quelvix",
            "io": f"{b}/bench/view/view_bench_io", "reader": f"{b}/bench/view/container_read"}
    if os.geteuid() != 0:
        sys.exit("view_bench.py: run as root (drop_caches and mounts)")
    fstype = run(["stat", "-f", "-c", "%T", a.work]).stdout.strip()
    if fstype not in ("ext2/ext3", "ext4"):
        sys.exit(f"view_bench.py: {a.work} is on {fstype}; the storage must be on ext4")

    def on_signal(signum, _):
        raise Failure(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    work = tempfile.mkdtemp(prefix="qx-view-bench-", dir=a.work)
    systems = []
    results = {}
    load_before = os.getloadavg()
    try:
        wanted = a.only.split(",")
        if "view" in wanted:
            systems.append(View(work, bins))
        if "gocryptfs" in wanted:
            systems.append(Gocryptfs(work))
        if "securefs" in wanted:
            systems.append(Securefs(work))
        tree_files = int(run(["sh", "-c", f"find '{a.tree}' -type f | wc -l"]).stdout)
        for rep in range(a.reps):
            # The order rotates so that no system always runs first on a cold or busy machine.
            order = systems[rep % len(systems):] + systems[:rep % len(systems)]
            for fs in order:
                log(f"round {rep + 1}/{a.reps}: {fs.name}")
                one_round(fs, bins, a.mib, a.tree, results.setdefault(fs.name, {}))
    finally:
        for fs in systems:
            try:
                fs.close() if isinstance(fs, View) else fs.unmount()
            except Exception as e:  # keep unmounting the others
                print(f"unmounting {fs.name}: {e}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    header = (f"{datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores ({cpu}), "
              f"kernel {platform.release()}, ext4 ({a.work}), {a.reps} repetitions, {a.mib} MiB files, "
              f"load average {load_before[0]:.1f} before / {load_after[0]:.1f} after.")
    text = header + "\n\n" + table(results, tree_files) + "\n"
    print("\n" + text)
    if a.out:
        with open(a.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
