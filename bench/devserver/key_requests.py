#!/usr/bin/env python3
"""Key requests per second on loopback: N signed key requests, C at a time, from D devices.

usage: key_requests.py --server PATH/quelvix-server [--requests 2000] [--concurrency 50]
                       [--devices 10]
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "devserver"))
import qxserver  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--concurrency", type=int, default=50)
    parser.add_argument("--devices", type=int, default=10)
    args = parser.parse_args()
    qxserver.SERVER_BIN = args.server

    with qxserver.Server() as s:
        s.add_user("bench@example.com")
        tokens = [s.sign_in("bench@example.com", device=f"bench-{i}")
                  for i in range(args.devices)]
        settings = s.settings("bench@example.com", tokens[0])
        containers = [qxserver.Container(settings, "bench@example.com") for _ in range(20)]
        local = threading.local()

        def one(i):
            token, c = tokens[i % len(tokens)], containers[i % len(containers)]
            if getattr(local, "conn", None) is None:
                local.conn = http.client.HTTPConnection(s.host, s.port, timeout=60)

            def keep_alive(method, path, body=None, headers=None):
                local.conn.request(method, path, body=body, headers=headers or {})
                resp = local.conn.getresponse()
                return resp.status, resp.read()

            start = time.perf_counter()
            try:
                status, body = s.key_request(token, c.fingerprint, c.md, send=keep_alive)
            except (ConnectionError, http.client.HTTPException):
                # The server closed a kept-alive connection: sign afresh on a new one.
                local.conn.close()
                local.conn = http.client.HTTPConnection(s.host, s.port, timeout=60)
                status, body = s.key_request(token, c.fingerprint, c.md, send=keep_alive)
            elapsed = time.perf_counter() - start
            if status != 200 or json.loads(body)["key"] != c.descriptor:
                raise RuntimeError(f"bad reply {status}: {body[:200]!r}")
            return elapsed

        with concurrent.futures.ThreadPoolExecutor(max_workers=args.concurrency) as pool:
            list(pool.map(one, range(args.concurrency)))  # warm-up: connections, key load
            cpu_before = server_cpu_seconds(s.proc.pid)
            start = time.perf_counter()
            latencies = list(pool.map(one, range(args.requests)))
            wall = time.perf_counter() - start
            cpu = server_cpu_seconds(s.proc.pid) - cpu_before
    latencies.sort()
    print(f"key requests: {args.requests} from {args.devices} devices, "
          f"{args.concurrency} concurrent")
    print(f"  throughput: {args.requests / wall:.0f} req/s")
    print(f"  latency ms: median {statistics.median(latencies) * 1000:.1f}, "
          f"p95 {latencies[int(0.95 * len(latencies)) - 1] * 1000:.1f}")
    print(f"  server CPU per request: {cpu / args.requests * 1000:.2f} ms "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")


def server_cpu_seconds(pid):
    """User plus system time of the server process, from /proc."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    main()
