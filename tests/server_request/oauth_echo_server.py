#!/usr/bin/python3
"""Test server for the signed request layer.

Checks each request's OAuth 1.0a HMAC-SHA1 signature twice and answers with what it found:
  "oauthlib":   python3-oauthlib's RFC 5849 verification (an independent implementation);
  "text_rules": the client's documented signing rules, re-implemented here.

Usage: oauth_echo_server.py --config FILE [--tls CERT KEY] [--hang]
The config file is JSON: {"consumer_key", "consumer_secret", "tokens": {token: secret},
"user_replies": [reply, ...]} (the last key optional: replies to "/api/v3/user/...", in turn).
Secrets come from the file, never from the command line. The first line on stdout is
"PORT <n>". Paths "/status/<code>" answer with that status; "/bytes/invalid" answers 500 with a
body that is not UTF-8. --hang accepts connections and never answers.
"""

import argparse
import base64
import hashlib
import hmac
import json
import socket
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from oauthlib.oauth1 import RequestValidator, SignatureOnlyEndpoint

CONFIG = {}
COUNTER = {"n": 0}
COUNTER_LOCK = threading.Lock()
UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"


class Validator(RequestValidator):
    # Signature checks only; key and nonce shapes are this client's (UUID nonces, 18-char keys).
    enforce_ssl = False
    client_key_length = (1, 128)
    nonce_length = (1, 128)
    access_token_length = (1, 256)
    safe_characters = set(UNRESERVED)
    dummy_client = "dummy"
    dummy_access_token = "dummy"

    def validate_client_key(self, client_key, request):
        return client_key == CONFIG["consumer_key"]

    def get_client_secret(self, client_key, request):
        return CONFIG["consumer_secret"] if client_key == CONFIG["consumer_key"] else "dummy"

    def validate_timestamp_and_nonce(self, client_key, timestamp, nonce, request,
                                     request_token=None, access_token=None):
        return True

    def get_access_token_secret(self, client_key, token, request):
        return CONFIG.get("tokens", {}).get(token, "dummy")


def enc(text):
    return urllib.parse.quote(text, safe="-._~")


def split_pairs(text):
    """Form pairs, percent-decoded without turning "+" into a space."""
    pairs = []
    for piece in text.split("&") if text else []:
        name, _, value = piece.partition("=")
        pairs.append((urllib.parse.unquote(name), urllib.parse.unquote(value)))
    return pairs


def text_rules(method, host, raw_path, body, auth):
    """The client's rules: signed set = own parameters + oauth_*; keys sorted case-insensitively
    and written unencoded; base URL = scheme://host[:port] + decoded path, query dropped."""
    oauth = {k: v for k, v in auth.items() if k.startswith("oauth_") and k != "oauth_signature"}
    path, _, query = raw_path.partition("?")
    own = split_pairs(query if method == "GET" else body)
    params = dict(own)
    params.update(oauth)
    keys = sorted(params, key=lambda k: (k.lower(), k))
    normalised = "&".join(k + "=" + enc(params[k]) for k in keys)
    base_url = "http://" + host + urllib.parse.unquote(path)
    if CONFIG.get("tls"):
        base_url = "https://" + host + urllib.parse.unquote(path)
    base = method + "&" + enc(base_url) + "&" + enc(normalised)
    secret = CONFIG.get("tokens", {}).get(auth.get("oauth_token"), "") if "oauth_token" in auth else ""
    key = enc(CONFIG["consumer_secret"]) + "&" + (enc(secret) if "oauth_token" in auth else "")
    digest = hmac.new(key.encode(), base.encode(), hashlib.sha1).digest()
    expected = base64.b64encode(digest).decode()
    return {"valid": hmac.compare_digest(expected, auth.get("oauth_signature", "")),
            "base_string": base}


def parse_auth(header):
    out = {}
    if not header.startswith("OAuth "):
        return out
    for item in header[6:].split(","):
        name, _, value = item.strip().partition("=")
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = value[1:-1]
        out[name] = urllib.parse.unquote(value)
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json"):
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with COUNTER_LOCK:
            COUNTER["n"] += 1
            number = COUNTER["n"]
        path = self.path
        if path.startswith("/status/"):
            code = int(path[len("/status/"):].split("?")[0])
            payload = b"" if code == 204 else json.dumps(
                {"errors": [{"code": 21, "message": "status %d" % code}]}).encode()
            return self.answer(code, payload)
        if path.startswith("/bytes/invalid"):
            return self.answer(500, b"\xff\xfe not text", "application/octet-stream")
        host = self.headers.get("Host", "")
        if path.startswith("/api/v3/user/") and CONFIG.get("user_replies"):
            return self.answer_user_call(host, path, body, number)
        scheme = "https" if CONFIG.get("tls") else "http"
        headers = {k: v for k, v in self.headers.items()}
        valid, _ = SignatureOnlyEndpoint(Validator()).validate_request(
            scheme + "://" + host + path, self.command, body or None, headers)
        report = {
            "request_number": number,
            "method": self.command,
            "path": path,
            "headers": headers,
            "body": body,
            "oauthlib": {"valid": bool(valid)},
            "text_rules": text_rules(self.command, host, path, body,
                                     parse_auth(self.headers.get("Authorization", ""))),
        }
        return self.answer(200, json.dumps(report).encode())

    def answer_user_call(self, host, path, body, number):
        """User-settings replies from the config, in turn (the last one repeats), with the
        requested path and the signature check added."""
        with COUNTER_LOCK:
            index = COUNTER.setdefault("user", 0)
            COUNTER["user"] = index + 1
        replies = CONFIG["user_replies"]
        reply = dict(replies[min(index, len(replies) - 1)])
        reply["_path"] = path
        reply["_signed"] = text_rules(self.command, host, path, body,
                                      parse_auth(self.headers.get("Authorization", "")))["valid"]
        return self.answer(200, json.dumps(reply).encode())

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any


def hang_forever(listener):
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)  # never read, never answered, never closed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--hang", action="store_true")
    args = parser.parse_args()
    with open(args.config) as f:
        CONFIG.update(json.load(f))
    CONFIG["tls"] = bool(args.tls)

    if args.hang:
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        hang_forever(listener)
        return

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
