#!/usr/bin/env python3
"""quelvix-tool against the independent implementation, and the tool's command line.

usage: cross_check_test.py TOOL CASE   (CASE: tool_to_independent, independent_to_tool,
                                         private_key, command_line, hardening)
"""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import independent_container as ic  # noqa: E402

from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

SIZES = [0, 1, 5, 15, 16, 17, 4095, 4096, 4097, (1 << 20) + 1]


class Env:
    def __init__(self, tool, folder):
        self.tool = tool
        self.folder = folder
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=3072)
        self.public_text = ic.public_key_text(self.key.public_key())
        self.salt_text = ic.b64url(os.urandom(16))
        self.pem_pkcs8 = self.write_pem("key-pkcs8.pem", serialization.PrivateFormat.PKCS8)
        self.pem_traditional = self.write_pem("key-traditional.pem", serialization.PrivateFormat.TraditionalOpenSSL)

    def write_pem(self, name, fmt):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(self.key.private_bytes(serialization.Encoding.PEM, fmt, serialization.NoEncryption()))
        return path

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, *args, expect=0):
        proc = subprocess.run([self.tool, *args], capture_output=True, text=True, timeout=300)
        if expect is not None and proc.returncode != expect:
            raise AssertionError("%s exited %d, wanted %d\nstdout: %s\nstderr: %s"
                                 % (" ".join(args), proc.returncode, expect, proc.stdout, proc.stderr))
        return proc

    def encrypt_args(self, plain, container, public_text=None):
        return ["encrypt", plain, container, "--email", "carol@example.com", "--salt", self.salt_text,
                "--public-key", public_text or self.public_text, "--public-key-id", "pk-1"]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tool_to_independent(env):
    for size in SIZES:
        plain = os.urandom(size)
        write(env.path("sample.dat"), plain)
        extra = ["--device-id", "dev-9", "--team", '{"team_id":3}'] if size == 5 else []
        env.run(*env.encrypt_args(env.path("sample.dat"), env.path("sample.dat.quelvix")), *extra,
                "--descriptor-out", env.path("descriptor.json"))
        data = read(env.path("sample.dat.quelvix"))
        expect = {"salt": env.salt_text, "email": "carol@example.com", "public_key": env.public_text,
                  "public_key_id": "pk-1", "file_extension": "dat"}
        if extra:
            expect.update({"device_id": "dev-9", "team": {"team_id": 3}})
        problems = ic.verify_v2(data, plain, env.key, expect)
        assert not problems, "size %d: %s" % (size, problems)
        descriptor = json.loads(read(env.path("descriptor.json")))
        meta = json.loads(ic.read_container(data)["metadata"][:-20])
        unwrapped = json.loads(env.key.decrypt(ic.unb64url(meta["file_encryption_key"]), ic.rsa_oaep_sha1()))
        assert descriptor == unwrapped, "descriptor-out differs from the wrapped descriptor"
        print("size %d: verified" % size)


def independent_to_tool(env):
    plain = os.urandom(70001)
    for version in (0, 1, 2):
        for key_type in ic.KEY_TYPES:
            container, descriptor = ic.write_container(version, key_type, plain, env.key.public_key(),
                                                       ic.unb64url(env.salt_text))
            name = "v%d-%s" % (version, key_type)
            write(env.path(name + ".quelvix"), container)
            write(env.path(name + ".json"), json.dumps(descriptor).encode())
            out = env.path(name + ".plain")
            env.run("decrypt", env.path(name + ".quelvix"), out, "--descriptor", env.path(name + ".json"))
            assert read(out) == plain, name + ": decrypted bytes differ"
            info = json.loads(env.run("inspect", env.path(name + ".quelvix")).stdout)
            header = ic.read_container(container)
            assert info["version"] == version, name
            assert ic.unb64url(info["fingerprint"]) == header["dna"], name
            assert info["payload_size"] == header["payload_size"], name
            assert info["file_size"] == len(container), name
            assert (info["metadata"] is None) == (version != 2), name
            # One flipped ciphertext byte: authenticated types must fail and leave nothing behind.
            if key_type != "AES_NOAUTH_TYPE":
                bad = bytearray(container)
                bad[header["payload_offset"] + 40] ^= 1
                write(env.path(name + ".bad"), bytes(bad))
                bad_out = env.path(name + ".bad.plain")
                env.run("decrypt", env.path(name + ".bad"), bad_out, "--descriptor", env.path(name + ".json"), expect=1)
                assert not os.path.exists(bad_out), name + ": output left after a failed decryption"
            print(name + ": decrypted by the tool")


def private_key(env):
    plain = os.urandom(12345)
    container, _ = ic.write_container(2, "AES_PBKDF2_TYPE", plain, env.key.public_key(), ic.unb64url(env.salt_text))
    write(env.path("indep.quelvix"), container)
    write(env.path("tool-plain.txt"), plain)
    env.run(*env.encrypt_args(env.path("tool-plain.txt"), env.path("tool.quelvix")))
    for source in ("indep.quelvix", "tool.quelvix"):
        for pem in (env.pem_pkcs8, env.pem_traditional):
            out = env.path(source + ".out")
            if os.path.exists(out):
                os.unlink(out)
            env.run("decrypt", env.path(source), out, "--private-key", pem)
            assert read(out) == plain, source + " with " + os.path.basename(pem)
            print("%s unwrapped with %s" % (source, os.path.basename(pem)))
    other = rsa.generate_private_key(public_exponent=65537, key_size=3072)
    write(env.path("other.pem"), other.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                     serialization.NoEncryption()))
    proc = env.run("decrypt", env.path("tool.quelvix"), env.path("x.out"), "--private-key", env.path("other.pem"),
                   expect=1)
    assert "does not unwrap" in proc.stderr and not os.path.exists(env.path("x.out"))


def command_line(env):
    assert "encrypt" in env.run("--help").stdout
    for cmd in ("encrypt", "decrypt", "inspect"):
        assert "usage: quelvix-tool " + cmd in env.run(cmd, "--help").stdout
    env.run(expect=2)
    env.run("frobnicate", expect=2)
    write(env.path("p.txt"), b"plain text\n")
    write(env.path("dest.quelvix"), b"old container")
    base = env.encrypt_args(env.path("p.txt"), env.path("dest.quelvix"))
    usage_errors = [
        (base[:-2], "missing --public-key-id"),
        (base + ["--salt", "x"], "given twice"),
        (base[:6] + ["a+b"] + base[7:], "--salt is not base64url"),
        (base[:8] + ["AAAA"] + base[9:], "--public-key is not"),
        (base + ["--team", "{not json"], "--team is not JSON"),
        (base + ["--bogus"], "unknown option --bogus"),
        (["encrypt", env.path("p.txt")] + base[3:], "expected PLAIN and CONTAINER"),
        (["decrypt", "a", "b"], "exactly one of"),
        (["decrypt", "a", "b", "--descriptor", "d", "--private-key", "k"], "exactly one of"),
        (["decrypt", "a", "--descriptor"], "needs a value"),
    ]
    for args, message in usage_errors:
        proc = env.run(*args, expect=2)
        assert message in proc.stderr, "%s: %r not in %r" % (args, message, proc.stderr)
    assert read(env.path("dest.quelvix")) == b"old container"

    # Failures of the operation: exit 1, one clear line, destination unchanged, nothing left behind.
    weak = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    proc = env.run(*env.encrypt_args(env.path("p.txt"), env.path("dest.quelvix"),
                                     ic.public_key_text(weak.public_key())), expect=1)
    assert "2048-bit public key cannot wrap" in proc.stderr, proc.stderr
    proc = env.run(*env.encrypt_args(env.path("missing.txt"), env.path("dest.quelvix")), expect=1)
    assert "cannot read" in proc.stderr
    assert read(env.path("dest.quelvix")) == b"old container"
    assert sorted(os.listdir(env.folder)) == sorted(["dest.quelvix", "p.txt", "key-pkcs8.pem", "key-traditional.pem"])

    env.run(*env.encrypt_args(env.path("p.txt"), env.path("good.quelvix")), "--descriptor-out", env.path("d.json"))
    assert (os.stat(env.path("d.json")).st_mode & 0o777) == 0o600
    good = read(env.path("good.quelvix"))
    cases = {
        "truncated": good[:-7],
        "header only": good[:60],
        "version 3": b"\x00\x00\x00\x03" + good[4:],
        "tiny": b"\x00\x00",
        "metadata length past end": good[:44] + b"\xff\xff\xff\x00" + good[48:],
    }
    for name, data in cases.items():
        write(env.path("bad.quelvix"), data)
        proc = env.run("decrypt", env.path("bad.quelvix"), env.path("out.txt"), "--descriptor", env.path("d.json"),
                       expect=1)
        assert len(proc.stderr.strip().splitlines()) == 1, name + ": " + proc.stderr
        assert not os.path.exists(env.path("out.txt")), name
        env.run("inspect", env.path("bad.quelvix"), expect=None if name == "truncated" else 1)
    write(env.path("bad.quelvix"), b"\x00\x00\x00\x03" + good[4:])
    assert "unsupported header version 3" in env.run("decrypt", env.path("bad.quelvix"), env.path("o"),
                                                    "--descriptor", env.path("d.json"), expect=1).stderr
    write(env.path("nojson.json"), b"[1,2]")
    env.run("decrypt", env.path("good.quelvix"), env.path("o"), "--descriptor", env.path("nojson.json"), expect=1)
    env.run("decrypt", env.path("good.quelvix"), env.path("o"), "--descriptor", env.path("none.json"), expect=1)
    leftovers = [n for n in os.listdir(env.folder) if n.startswith(".~")]
    assert not leftovers, leftovers
    print("command line behaves")


def with_metadata(container, text):
    """The container with its metadata JSON replaced; the block length follows, the HMAC stays."""
    length = int.from_bytes(container[44:48], "big")
    mac = container[48 + length - 20:48 + length]
    return container[:44] + (len(text) + 20).to_bytes(4, "big") + text + mac + container[48 + length:]


def hardening(env):
    """Hostile containers and descriptors: refused with exit 1, nothing written, no crash."""
    plain = b"the plain text of a hardened file\n"
    write(env.path("p.txt"), plain)
    env.run(*env.encrypt_args(env.path("p.txt"), env.path("good.quelvix")), "--descriptor-out", env.path("d.json"))
    good = read(env.path("good.quelvix"))
    descriptor = json.loads(read(env.path("d.json")))
    meta = json.loads(ic.read_container(good)["metadata"][:-20])

    # Metadata nested 100,000 deep: inspect reports no metadata instead of overflowing the stack.
    write(env.path("deep.quelvix"), with_metadata(good, b'{"a":' + b"[" * 100000 + b"]" * 100000 + b"}"))
    info = json.loads(env.run("inspect", env.path("deep.quelvix")).stdout)
    assert info["metadata"] is None and info["version"] == 2
    env.run("decrypt", env.path("deep.quelvix"), env.path("deep.out"), "--private-key", env.pem_pkcs8, expect=1)
    write(env.path("deep.json"), b"[" * 100000 + b"]" * 100000)
    env.run("decrypt", env.path("good.quelvix"), env.path("deep.out"), "--descriptor", env.path("deep.json"),
            expect=1)
    assert not os.path.exists(env.path("deep.out"))

    # Changed metadata: refused with either key source.
    for name, key, value in (("owner", "quelvix_user", "mallory@example.com"), ("key id", "public_key_id", "pk-9"),
                             ("size", "file_size", "1"), ("extra key", "extra", True)):
        changed = dict(meta)
        changed[key] = value
        write(env.path("forged.quelvix"), with_metadata(good, json.dumps(changed, separators=(",", ":")).encode()))
        for source in (["--descriptor", env.path("d.json")], ["--private-key", env.pem_pkcs8]):
            proc = env.run("decrypt", env.path("forged.quelvix"), env.path("forged.out"), *source, expect=1)
            assert "metadata HMAC" in proc.stderr, name + ": " + proc.stderr
            assert not os.path.exists(env.path("forged.out")), name
    same = json.dumps(meta, separators=(",", ":")).encode()
    assert with_metadata(good, same) == good

    # Wrong AES key (right MAC key, so only the padding can tell on the last block), and a key
    # whose length does not match its size.
    # Fixed keys and IV keep the outcome of the wrong key's padding check the same on every run.
    aes_key, iv = bytes(range(100, 132)), bytes(range(16))
    payload = iv + ic.cbc_encrypt(aes_key, iv, plain)
    noauth_container = (b"\x00\x00\x00\x00" + bytes(48) + (2).to_bytes(4, "big") + len(payload).to_bytes(8, "big")
                        + b"{}" + payload)
    noauth = ic.make_descriptor("AES_NOAUTH_TYPE", aes_key, b"")
    write(env.path("noauth.quelvix"), noauth_container)
    for name, change in (("wrong key", {"aesKeyString": ic.b64url(bytes(range(32)))}),
                         ("short key", {"aesKeyString": ic.b64url(ic.unb64url(noauth["aesKeyString"])[:16])}),
                         ("size mismatch", {"size": "128"})):
        bad = dict(noauth)
        bad.update(change)
        write(env.path("bad.json"), json.dumps(bad).encode())
        env.run("decrypt", env.path("noauth.quelvix"), env.path("noauth.out"), "--descriptor", env.path("bad.json"),
                expect=1)
        assert not os.path.exists(env.path("noauth.out")), name
    write(env.path("noauth.json"), json.dumps(noauth).encode())
    env.run("decrypt", env.path("noauth.quelvix"), env.path("noauth.out"), "--descriptor", env.path("noauth.json"))
    assert read(env.path("noauth.out")) == plain
    wrong = dict(descriptor)
    wrong["aesKeyString"] = ic.b64url(bytes(range(32)))
    write(env.path("wrong.json"), json.dumps(wrong).encode())
    env.run("decrypt", env.path("good.quelvix"), env.path("wrong.out"), "--descriptor", env.path("wrong.json"),
            expect=1)
    assert not os.path.exists(env.path("wrong.out"))
    leftovers = [n for n in os.listdir(env.folder) if n.startswith(".~")]
    assert not leftovers, leftovers
    print("hostile input refused")


def main():
    tool, case = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="qx-cross-") as folder:
        env = Env(os.path.abspath(tool), folder)
        {"tool_to_independent": tool_to_independent, "independent_to_tool": independent_to_tool,
         "private_key": private_key, "command_line": command_line, "hardening": hardening}[case](env)


if __name__ == "__main__":
    main()
