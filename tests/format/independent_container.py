#!/usr/bin/env python3
"""A second, separate implementation of the .quelvix container format (python3-cryptography).

Written from the byte layout alone, to check the C++ writer and parser against it:
  - read_container / verify_v2: parse and fully verify a version 2 container;
  - write_container: write version 0, 1 or 2 containers with any of the three descriptor types.
"""
import base64
import hashlib
import hmac
import json
import os
import struct

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KEY_TYPES = ("AES_NOAUTH_TYPE", "AES_TYPE", "AES_PBKDF2_TYPE")


class FormatError(Exception):
    pass


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode("ascii").rstrip("=")


def unb64url(text: str) -> bytes:
    if any(c in text for c in "+/="):
        raise FormatError("not unpadded base64url: %r" % text[:20])
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def derive_keys(plain: bytes, salt: bytes):
    """Convergent keys: PBKDF2-HMAC-SHA1(SHA-256(plain), salt | inverted salt, 1000, 32)."""
    file_hash = hashlib.sha256(plain).digest()
    aes_key = hashlib.pbkdf2_hmac("sha1", file_hash, salt, 1000, 32)
    mac_key = hashlib.pbkdf2_hmac("sha1", file_hash, bytes(255 - b for b in salt), 1000, 32)
    return file_hash, aes_key, mac_key


def cbc_encrypt(key: bytes, iv: bytes, plain: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    data = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(data) + enc.finalize()


def cbc_decrypt(key: bytes, iv: bytes, ciphertext: bytes) -> bytes:
    if len(ciphertext) == 0 or len(ciphertext) % 16:
        raise FormatError("ciphertext length %d is not a positive multiple of 16" % len(ciphertext))
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    data = dec.update(ciphertext) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(data) + unpadder.finalize()


def hmac_sha1(key: bytes, data: bytes) -> bytes:
    return hmac.new(key, data, hashlib.sha1).digest()


def rsa_oaep_sha1():
    return asym_padding.OAEP(mgf=asym_padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None)


def public_key_text(public_key) -> str:
    der = public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    return b64url(der)


def read_container(data: bytes) -> dict:
    """Header fields of a version 0, 1 or 2 container; raises FormatError."""
    if len(data) < 4:
        raise FormatError("shorter than the version field")
    (version,) = struct.unpack(">I", data[:4])
    out = {"version": version, "salt": None}
    if version == 2:
        if len(data) < 48:
            raise FormatError("short version 2 header")
        out["dna"] = data[4:36]
        (out["payload_size"],) = struct.unpack(">Q", data[36:44])
        (length,) = struct.unpack(">I", data[44:48])
        start = 48
    elif version in (0, 1):
        fixed = 4 + 48 + 4 + 8 + (8 if version == 1 else 0)
        if len(data) < fixed:
            raise FormatError("short version %d header" % version)
        out["dna"] = data[4:52]
        (length,) = struct.unpack(">I", data[52:56])
        (out["payload_size"],) = struct.unpack(">Q", data[56:64])
        if version == 1:
            out["salt"] = data[64:72]
        start = fixed
    else:
        raise FormatError("unsupported version %d" % version)
    if start + length > len(data):
        raise FormatError("metadata length points past the end")
    out["metadata"] = data[start:start + length]
    out["payload_offset"] = start + length
    out["payload"] = data[start + length:]
    return out


def descriptor_keys(descriptor: dict):
    aes_key = unb64url(descriptor["aesKeyString"])
    mac_key = unb64url(descriptor["hmacKey"]["hmacKeyString"]) if "hmacKey" in descriptor else None
    return aes_key, mac_key


def verify_v2(data: bytes, plain: bytes, private_key, expect: dict) -> list:
    """Checks a version 2 container against its plain file and the writer's inputs.

    Returns a list of problems (empty when everything holds)."""
    problems = []

    def check(cond, what):
        if not cond:
            problems.append(what)

    h = read_container(data)
    check(h["version"] == 2, "version is %d" % h["version"])
    block = h["metadata"]
    check(len(block) > 20, "metadata block too short")
    json_text, meta_mac = block[:-20], block[-20:]
    meta = json.loads(json_text.decode("utf-8"))
    check(isinstance(meta, dict), "metadata is not an object")
    compact = json.dumps(meta, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    check(compact == json_text, "metadata JSON is not compact")

    wrapped = unb64url(meta["file_encryption_key"])
    check(len(wrapped) == private_key.key_size // 8, "wrapped key is not modulus-long")
    descriptor_text = private_key.decrypt(wrapped, rsa_oaep_sha1())
    descriptor = json.loads(descriptor_text)
    check(len(descriptor_text) == 226, "descriptor is %d bytes, not 226" % len(descriptor_text))
    check(set(descriptor) == {"type", "aesKeyString", "size", "mode", "hmacKey"}, "descriptor keys %s" % sorted(descriptor))
    check(descriptor.get("type") == "AES_PBKDF2_TYPE", "descriptor type")
    check(descriptor.get("size") == "256" and descriptor.get("mode") == "CBC", "descriptor size/mode")
    check(descriptor["hmacKey"] == {"type": "HMAC_PBKDF2_TYPE", "hmacKeyString": descriptor["hmacKey"]["hmacKeyString"],
                                    "size": "256"}, "hmacKey object")
    check(len(descriptor["aesKeyString"]) == 43 and len(descriptor["hmacKey"]["hmacKeyString"]) == 43, "key text lengths")
    aes_key, mac_key = descriptor_keys(descriptor)

    file_hash, want_aes, want_mac = derive_keys(plain, unb64url(expect["salt"]))
    check(aes_key == want_aes, "AES key is not the convergent key")
    check(mac_key == want_mac, "HMAC key is not the convergent key")
    check(hmac.compare_digest(hmac_sha1(mac_key, json_text), meta_mac), "metadata HMAC")

    payload = h["payload"]
    n = len(payload) - 36
    check(n >= 16 and n % 16 == 0, "ciphertext length %d" % n)
    check(h["payload_size"] == len(payload), "payload size field %d != %d" % (h["payload_size"], len(payload)))
    check(len(data) == 48 + len(block) + 16 + n + 20, "container length")
    check(h["dna"] == hashlib.sha256(payload).digest(), "fingerprint")
    iv, ciphertext, tag = payload[:16], payload[16:-20], payload[-20:]
    check(iv == hashlib.sha1(aes_key).digest()[:16], "IV is not SHA-1(key)[:16]")
    check(hmac.compare_digest(hmac_sha1(mac_key, iv + ciphertext), tag), "payload HMAC")
    check(cbc_decrypt(aes_key, iv, ciphertext) == plain, "plain text differs")

    email = expect["email"]
    clear_id = bytes(a ^ b for a, b in zip(hashlib.sha256(file_hash).digest(), hashlib.sha256(email.encode()).digest()))
    wanted = {
        "quelvix_user": email,
        "machine_udid": expect.get("device_id", "0000000000000"),
        "machine_name": "Linux",
        "clear_file_identifier": b64url(clear_id),
        "public_key": expect["public_key"],
        "public_key_id": expect["public_key_id"],
        "file_extension": expect["file_extension"],
        "file_size": str(len(plain)),
    }
    if "team" in expect:
        wanted["team"] = expect["team"]
    for key, value in wanted.items():
        check(meta.get(key) == value, "metadata %s = %r, want %r" % (key, meta.get(key), value))
    extra = set(meta) - set(wanted) - {"file_encryption_key"}
    check(not extra, "unexpected metadata keys %s" % sorted(extra))
    return problems


def make_descriptor(key_type: str, aes_key: bytes, mac_key: bytes) -> dict:
    d = {"type": key_type, "aesKeyString": b64url(aes_key), "size": "256", "mode": "CBC"}
    if key_type != "AES_NOAUTH_TYPE":
        mac_type = "HMAC_SHA1_TYPE" if key_type == "AES_TYPE" else "HMAC_PBKDF2_TYPE"
        d["hmacKey"] = {"type": mac_type, "hmacKeyString": b64url(mac_key), "size": "256"}
    return d


def write_container(version: int, key_type: str, plain: bytes, public_key=None, salt: bytes = b"") -> tuple:
    """Builds a container; returns (container bytes, descriptor dict)."""
    if version == 2:
        # Version 2 keys and IV follow the convergent rules.
        file_hash, aes_key, mac_key = derive_keys(plain, salt)
        iv = hashlib.sha1(aes_key).digest()[:16]
    else:
        file_hash = hashlib.sha256(plain).digest()
        aes_key, mac_key, iv = os.urandom(32), os.urandom(32), os.urandom(16)
    descriptor = make_descriptor(key_type, aes_key, mac_key)
    ciphertext = cbc_encrypt(aes_key, iv, plain)
    payload = iv + ciphertext
    if key_type != "AES_NOAUTH_TYPE":
        payload += hmac_sha1(mac_key, iv + ciphertext)

    if version == 2:
        descriptor_text = json.dumps(descriptor, separators=(",", ":")).encode()
        meta = {
            "quelvix_user": "independent@example.org",
            "machine_udid": "independent-writer",
            "machine_name": "Linux",
            "clear_file_identifier": "",
            "file_encryption_key": b64url(public_key.encrypt(descriptor_text, rsa_oaep_sha1())) if public_key else "",
            "file_extension": "bin",
            "file_size": str(len(plain)),
        }
        json_text = json.dumps(meta, separators=(",", ":")).encode()
        block = json_text + (hmac_sha1(mac_key, json_text) if key_type != "AES_NOAUTH_TYPE" else b"")
        header = struct.pack(">I", 2) + hashlib.sha256(payload).digest() + struct.pack(">Q", len(payload))
        header += struct.pack(">I", len(block)) + block
        return header + payload, descriptor

    metadata = json.dumps({"legacy": True, "version": version}).encode()
    header = struct.pack(">I", version) + hashlib.sha384(payload).digest()
    header += struct.pack(">I", len(metadata)) + struct.pack(">Q", len(payload))
    if version == 1:
        header += os.urandom(8)
    return header + metadata + payload, descriptor
