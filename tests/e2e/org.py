"""The fake organisation's state and request log: everything a test can change."""

import base64
import json
import secrets
import struct
import threading
import zlib

DEFAULT_HOST = "lumacast-test.example"
DEFAULT_FOREIGN = "foreign.test"
DEFAULT_USER = "tester"
DEFAULT_PASSWORD = "let-me-in"
SERVICE_SUBDOMAINS = ["livekit", "notification", "pwa", "contacts", "messenger", "mail", "storage",
                      "todo", "calendar", "api-calendar", "pwa-storage", "settings", "helpdesk"]
# Subdomains of HOST that are not known origins of the organisation.
EXTRA_SUBDOMAINS = ["control", "other"]


def host_names(host, foreign):
    names = [host]
    names += [f"{sub}.{host}" for sub in ["webinar", "keycloak", "ssopwa"] + SERVICE_SUBDOMAINS]
    names += [f"{sub}.{host}" for sub in EXTRA_SUBDOMAINS]
    names.append(foreign)
    return names


def make_png(width=8, height=8):
    """A real PNG: a small two-colour square."""
    rows = b""
    for y in range(height):
        row = b"\x00"
        for x in range(width):
            row += b"\x1e\x6e\xc8" if (x + y) % 2 == 0 else b"\xf0\xb4\x28"
        rows += row

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


PNG = make_png()
PNG_BASE64 = base64.b64encode(PNG).decode("ascii")

# Shapes of the profile-photo answer that the client accepts.
AVATAR_SHAPES = {
    "image_base64": lambda: json.dumps({"image_base64": PNG_BASE64}),
    "image": lambda: json.dumps({"image": PNG_BASE64}),
    "photo": lambda: json.dumps({"image": None, "photo": PNG_BASE64}),
    "data_url": lambda: json.dumps({"avatar": "data:image/png;base64," + PNG_BASE64}),
    "json_string": lambda: json.dumps(PNG_BASE64),
    "bare": lambda: PNG_BASE64 + "\n",
    "bare_data_url": lambda: "data:image/png;base64," + PNG_BASE64,
    "wrapped": lambda: "\n".join(PNG_BASE64[i:i + 76] for i in range(0, len(PNG_BASE64), 76)) + "\n",
    "unsupported": lambda: json.dumps({"image": "data:image/svg+xml;base64,PHN2Zz4="}),
}


class Org:
    """Everything a test can change, behind one lock."""

    def __init__(self, host, foreign, test_hash, log_path):
        self.host = host
        self.foreign = foreign
        self.test_hash = test_hash
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.log_file = None
        self.seq = 0
        self.listeners = None
        self.open_log(log_path)
        self.reset()

    def reset(self):
        with self.lock:
            self.rules = []
            self.next_rule_id = 1
            self.sessions = {}  # sessionid -> user
            self.codes = {}  # code -> user, one use each
            self.mode = "cookie"  # or "signed-in" / "signed-out"
            self.signed_out_status = None  # None answers false; else 302, 401, ...
            self.user = DEFAULT_USER
            self.password = DEFAULT_PASSWORD
            self.avatar = "image_base64"
            self.require_hash = False
            self.auto_sign_in = False  # the sign-in form submits itself, so no one has to type

    def open_log(self, path):
        with self.log_lock:
            if self.log_file:
                self.log_file.close()
            self.log_file = open(path, "a", encoding="utf-8") if path else None
            self.log_path = path

    def log(self, entry):
        with self.log_lock:
            self.seq += 1
            entry["seq"] = self.seq
            if self.log_file:
                self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self.log_file.flush()

    def name(self, sub):
        return f"{sub}.{self.host}" if sub else self.host

    def known_hosts(self):
        return {self.name(s) for s in ["", "webinar", "keycloak", "ssopwa"] + SERVICE_SUBDOMAINS}

    def all_hosts(self):
        return set(host_names(self.host, self.foreign))

    def take_rule(self, host, path, method):
        with self.lock:
            for rule in reversed(self.rules):
                if rule.get("path") != path:
                    continue
                if rule.get("host") not in (None, host):
                    continue
                if rule.get("method") not in (None, method):
                    continue
                if rule.get("times") is not None:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return dict(rule)
        return None

    def signed_in(self, cookies):
        with self.lock:
            if self.mode == "signed-in":
                return True
            if self.mode == "signed-out":
                return False
            return cookies.get("sessionid") in self.sessions

    def new_session(self, user):
        with self.lock:
            sid = secrets.token_hex(16)
            self.sessions[sid] = user
            return sid, secrets.token_hex(16)

    def state(self):
        with self.lock:
            return {
                "host": self.host,
                "foreign": self.foreign,
                "hash": self.test_hash,
                "log": self.log_path,
                "mode": self.mode,
                "signed_out_status": self.signed_out_status,
                "sessions": len(self.sessions),
                "rules": [dict(r) for r in self.rules],
                "user": self.user,
                "password": self.password,
                "avatar": self.avatar,
                "avatar_base64": PNG_BASE64,
                "require_hash": self.require_hash,
                "auto_sign_in": self.auto_sign_in,
                "listening": sorted(self.listeners.servers) if self.listeners else [],
            }


# Rule keys that make a rule answer in place of the site.
RESPONDING_KEYS = {"status", "body", "huge", "invalid", "redirect", "drop", "headers"}
