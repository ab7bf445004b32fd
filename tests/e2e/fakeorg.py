#!/usr/bin/env python3
"""Helpers for tests that run inside with-fake-org.sh.

    import fakeorg
    org = fakeorg.Control()            # reads LUMACAST_E2E_* from the environment
    org.reset()
    org.rule(path="/call/api/auth/", status=500, times=1)
    entries = fakeorg.read_log(path="/call/api/auth/")

Command line: fakeorg.py access-file PATH [--host HOST] [--hash HASH]
"""

import argparse
import json
import os
import sys
import urllib.request


def env(name):
    value = os.environ.get("LUMACAST_E2E_" + name)
    if value is None:
        raise RuntimeError(f"LUMACAST_E2E_{name} is not set: run inside with-fake-org.sh")
    return value


def write_access_file(path, host=None, hash_value=None):
    """Writes the access file {"host": ..., "hash": ...} the client reads."""
    data = {"host": host or env("HOST"), "hash": hash_value or env("HASH")}
    tmp = f"{path}.tmp"
    with open(tmp, "w", encoding="utf-8") as out:
        json.dump(data, out)
        out.write("\n")
    os.replace(tmp, path)
    return path


class Control:
    """Client of https://control.HOST/ (see README.md for every knob)."""

    def __init__(self, base=None):
        self.base = (base or env("CONTROL")).rstrip("/")

    def call(self, endpoint, payload=None):
        data = None if payload is None else json.dumps(payload).encode("utf-8")
        req = urllib.request.Request(self.base + endpoint, data=data,
                                     method="GET" if data is None else "POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as resp:
            return json.loads(resp.read())

    def reset(self):
        return self.call("/reset", {})

    def rule(self, **rule):
        return self.call("/rules", rule)

    def session(self, mode="cookie", **extra):
        return self.call("/session", dict(extra, mode=mode))

    def config(self, **settings):
        return self.call("/config", settings)

    def listen(self, port, is_open):
        """Closes (is_open False) or reopens one listening port; reset() reopens all."""
        return self.call("/listen", {"port": port, "open": is_open})

    def log_to(self, path):
        return self.call("/log", {"path": path})

    def state(self):
        return self.call("/state")


def read_log(log=None, host=None, path=None, since=0):
    """The logged requests (dicts) with seq > since, optionally of one host and path."""
    entries = []
    with open(log or env("LOG"), "rb") as f:
        for line in f:
            if not line.endswith(b"\n"):
                # The server is still writing this entry (a large one takes several writes).
                break
            entry = json.loads(line.decode("utf-8"))
            if entry["seq"] <= since:
                continue
            if host is not None and entry["host"] != host:
                continue
            if path is not None and entry["path"] != path:
                continue
            entries.append(entry)
    return entries


def last_seq(log=None):
    entries = read_log(log)
    return entries[-1]["seq"] if entries else 0


def header(entry, name):
    """All values of one request header, in order (empty list when absent)."""
    return entry["headers"].get(name.lower(), [])


def main(argv):
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    access = sub.add_parser("access-file", help="write an access file")
    access.add_argument("path")
    access.add_argument("--host")
    access.add_argument("--hash")
    opts = parser.parse_args(argv)
    if opts.command == "access-file":
        write_access_file(opts.path, opts.host, opts.hash)


if __name__ == "__main__":
    main(sys.argv[1:])
