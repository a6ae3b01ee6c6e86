"""One simulated computer for command-line tests: its own HOME, credentials in the file store,
the deployment file of a test server."""
import json
import os
import subprocess
import tempfile

QUELVIX = os.environ.get("QX_QUELVIX_BIN", "quelvix")
PASSWORD = "Passw0rd!"


class Machine:
    def __init__(self, deployment, new_session=False):
        """new_session: commands run without a controlling terminal, as under a service manager."""
        self._tmp = tempfile.TemporaryDirectory(prefix="qx-machine-")
        self.home = self._tmp.name
        self.new_session = new_session
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "QUELVIX_DEPLOYMENT": deployment, "QUELVIX_SECRET_STORE": "file",
                    "QX_LOG_STDERR": "1",
                    "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=0")}
        self.record_path = os.path.join(self.home, ".local/share/com.quelvix.Quelvix/secrets/secrets.json")

    def close(self):
        self._tmp.cleanup()

    def run(self, *args, stdin=None):
        return subprocess.run([QUELVIX, *args], input=stdin, capture_output=True, text=True,
                              env=self.env, cwd=self.home, timeout=180, start_new_session=self.new_session)

    def sign_in(self, email, password=PASSWORD):
        return self.run("signin", "--email", email, "--password-stdin", stdin=password + "\n")

    def record(self):
        with open(self.record_path) as f:
            items = json.load(f)["items"]
        return json.loads(items["com.quelvix.Quelvix"]["QuelvixKeys"])

    def token(self):
        r = self.record()
        return r["user.token.token"], r["user.token.secret"]

    def path(self, name):
        return os.path.join(self.home, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def read(self, name):
        with open(self.path(name)) as f:
            return f.read()
