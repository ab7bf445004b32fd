#!/usr/bin/env python3
"""A fake organisation over HTTPS for end-to-end tests.

One process serves every origin of the organisation (routed by the Host header)
and a foreign site, logs every request as a JSON line, and takes per-test
instructions on https://control.HOST/. See README.md in this folder.
"""

import argparse
import base64
import http.server
import json
import os
import secrets
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import zlib

DEFAULT_HOST = "lumacast-test.example"
DEFAULT_FOREIGN = "foreign.test"
DEFAULT_USER = "tester"
DEFAULT_PASSWORD = "let-me-in"
REALM = "master"
CLIENT_ID = "ssopwa"
API_PATH = "/call/api/"
SERVICE_SUBDOMAINS = ["livekit", "notification", "pwa", "contacts", "messenger", "mail", "storage",
                      "todo", "calendar", "api-calendar", "pwa-storage", "settings", "helpdesk"]
# Subdomains of HOST that are not known origins of the organisation.
EXTRA_SUBDOMAINS = ["control", "other"]
# The value the webinar page itself puts in the access header, so tests can see it replaced.
PAGE_SET_HASH = "page-set-value"
HUGE_DEFAULT = 5 * 1024 * 1024
# How much of a request body the log keeps (as text).
LOGGED_BODY = 64 * 1024
SESSION_MAX_AGE = 14 * 24 * 3600
CSRF_MAX_AGE = 364 * 24 * 3600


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


RESPONDING_KEYS = {"status", "body", "huge", "invalid", "redirect", "drop", "headers"}


def parse_cookies(header_values):
    cookies = {}
    for value in header_values:
        for part in value.split(";"):
            name, sep, val = part.strip().partition("=")
            if sep and name not in cookies:
                cookies[name] = val
    return cookies


def html_page(title, body, head=""):
    return (f"<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>{title}</title>{head}"
            f"</head>\n<body>\n{body}\n</body></html>\n")


WEBINAR_APP_JS = """
// Fetch, XHR (both also with a page-set access header), and the page's own image and
// iframe; the title turns to "Webinar ready" once all of them have finished.
const probe = window.webinarProbe = { fetch: null, fetchForged: null, xhr: null, loaded: false };
function finish() {
  if (probe.fetch !== null && probe.fetchForged !== null && probe.xhr !== null && probe.loaded)
    document.title = 'Webinar ready';
}
fetch('/call/api/ping?via=fetch').then(r => { probe.fetch = r.status; finish(); },
                                       () => { probe.fetch = 0; finish(); });
fetch('/call/api/ping?via=fetch-forged', { headers: { 'velbit-hash': '%(forged)s' } })
  .then(r => { probe.fetchForged = r.status; finish(); }, () => { probe.fetchForged = 0; finish(); });
const xhr = new XMLHttpRequest();
xhr.open('GET', '/call/api/ping?via=xhr-forged');
xhr.setRequestHeader('velbit-hash', '%(forged)s');
xhr.onloadend = () => { probe.xhr = xhr.status; finish(); };
xhr.send();
// This script runs before the document's load event, which waits for the image and the iframe.
window.addEventListener('load', () => { probe.loaded = true; finish(); });
""" % {"forged": PAGE_SET_HASH}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeOrg/1.0"
    timeout = 60

    # --- plumbing -------------------------------------------------------------------------

    def log_message(self, fmt, *args):  # the JSON log replaces the access log
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def header_values(self, name):
        return self.headers.get_all(name) or []

    def send(self, status, body=b"", content_type="text/plain; charset=utf-8", headers=(),
             chunked=False, body_delay=0.0):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if status not in (204, 304):
            self.send_header("Content-Type", content_type)
            if chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(len(body)))
        # A rule may make its answer cacheable; everything else is no-store.
        if not any(name.lower() == "cache-control" for name, _ in headers):
            self.send_header("Cache-Control", "no-store")
        origin = self.headers.get("Origin")
        if origin and self.site != "control":
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Allow-Credentials", "true")
            self.send_header("Vary", "Origin")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD" or status in (204, 304):
            return
        if body_delay:
            self.wfile.flush()
            time.sleep(body_delay)
        step = 64 * 1024
        for i in range(0, len(body), step):
            block = body[i:i + step]
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
            else:
                self.wfile.write(block)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def send_json(self, status, value, headers=()):
        self.send(status, json.dumps(value), "application/json", headers)

    def redirect(self, location, status=302, headers=()):
        self.send(status, f"Redirecting to {location}\n", headers=[("Location", location), *headers])

    # --- dispatch -------------------------------------------------------------------------

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = do_GET

    def handle_any(self):
        org = self.server.org
        body = self.read_body()
        host_header = self.headers.get("Host") or ""
        host = host_header.rsplit(":", 1)[0] if not host_header.startswith("[") else host_header
        host = (host or getattr(self.connection, "fakeorg_sni", "") or "").lower().rstrip(".")
        # Split by hand: urlsplit would read a path starting with "//" as a host.
        path, _, query = self.path.split("#", 1)[0].partition("?")
        self.site = "control" if host == org.name("control") else host
        port = self.server.server_address[1]
        if self.site != "control":
            default_port = 443 if self.server.scheme == "https" else 80
            shown = host if port == default_port else f"{host}:{port}"
            org.log({
                "time": time.time(),
                "scheme": self.server.scheme,
                "port": port,
                "sni": getattr(self.connection, "fakeorg_sni", None),
                "method": self.command,
                "host": host,
                "path": path,
                "query": query,
                "url": f"{self.server.scheme}://{shown}{path}" + (f"?{query}" if query else ""),
                "headers": {k.lower(): self.header_values(k) for k in dict.fromkeys(self.headers.keys())},
                "header_list": [[k, v] for k, v in self.headers.items()],
                "body_length": len(body),
                "body": body[:LOGGED_BODY].decode("utf-8", "replace"),
            })
        try:
            if self.site == "control":
                self.control(path, body)
            else:
                self.serve_site(host, path, urllib.parse.parse_qs(query), body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def serve_site(self, host, path, query, body):
        org = self.server.org
        if host not in org.all_hosts():
            self.send(421, f"No site named {host}\n")
            return
        rule = org.take_rule(host, path, self.command)
        if rule:
            if rule.get("delay"):
                time.sleep(float(rule["delay"]))
            if RESPONDING_KEYS & rule.keys():
                self.answer_rule(rule)
                return
        if self.command == "OPTIONS":
            allowed = self.headers.get("Access-Control-Request-Headers", "")
            self.send(204, headers=[("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"),
                                    ("Access-Control-Allow-Headers", allowed),
                                    ("Access-Control-Max-Age", "0")])
            return
        if (org.require_hash and self.server.scheme == "https" and self.server.server_address[1] == 443
                and host in org.known_hosts()
                and self.header_values("velbit-hash") != [org.test_hash]):
            self.send(403, "Access hash missing or wrong\n")
            return
        cookies = parse_cookies(self.header_values("Cookie"))
        handler = {
            org.name("webinar"): self.webinar,
            org.name("keycloak"): self.keycloak,
            org.name("ssopwa"): self.ssopwa,
        }.get(host)
        if handler and handler(path, query, body, cookies):
            return
        self.common(host, path, query)

    def answer_rule(self, rule):
        if rule.get("drop"):
            self.close_connection = True
            return
        headers = list((rule.get("headers") or {}).items())
        if rule.get("redirect"):
            target = rule["redirect"]
            if target == "foreign":
                target = f"https://{self.server.org.foreign}/landing"
            self.redirect(target, int(rule.get("status", 302)), headers)
            return
        content_type = rule.get("content_type", "text/plain; charset=utf-8")
        if rule.get("huge"):
            size = HUGE_DEFAULT if rule["huge"] is True else int(rule["huge"])
            body = b"A" * size
        elif rule.get("invalid") == "utf8":
            body = b'"caf\xc3 \xff\xfe"'
            content_type = rule.get("content_type", "application/json")
        elif rule.get("invalid") == "json":
            body = b'{"authenticated": tru'
            content_type = rule.get("content_type", "application/json")
        else:
            body = rule.get("body", "").encode("utf-8")
        self.send(int(rule.get("status", 200)), body, content_type, headers,
                  chunked=bool(rule.get("chunked")), body_delay=float(rule.get("body_delay", 0)))

    # --- every site -----------------------------------------------------------------------

    def common(self, host, path, query):
        org = self.server.org
        if path == "/":
            title = {org.host: "Organisation root", org.foreign: "Foreign site"}.get(host, host)
            self.send(200, html_page(title, f"<h1 id=\"site\">{title}</h1>\n<p id=\"host\">{host}</p>"),
                      "text/html; charset=utf-8")
        elif path == "/landing":
            self.send(200, html_page("Landing", f"<h1 id=\"landing\">Landing on {host}</h1>"),
                      "text/html; charset=utf-8")
        elif path == "/probe":
            self.send(200, f"probe {host}\n")
        elif path == "/pixel.png":
            self.send(200, PNG, "image/png")
        elif path == "/redirect" and "to" in query:
            self.redirect(query["to"][0], int(query.get("status", ["302"])[0]))
        elif path.startswith("/status/") and path[8:].isdigit() and 200 <= int(path[8:]) <= 599:
            status = int(path[8:])
            self.send(status, html_page(f"Status {status}", f"<h1>Status {status}</h1>"),
                      "text/html; charset=utf-8")
        else:
            self.send(404, html_page("Not found", f"<h1>Not found</h1><p>{html_escape(path)}</p>"),
                      "text/html; charset=utf-8")

    # --- webinar --------------------------------------------------------------------------

    def webinar(self, path, query, body, cookies):
        org = self.server.org
        if path == "/":
            page = ("<h1 id=\"webinar-app\">Lumacast test webinar</h1>\n"
                    "<img id=\"webinar-image\" src=\"/pixel.png?via=img\" alt=\"\">\n"
                    "<iframe id=\"webinar-frame\" src=\"/frame\"></iframe>\n"
                    "<script src=\"/static/app.js\"></script>")
            self.send(200, html_page("Webinar", page, '<link rel="stylesheet" href="/static/app.css">'),
                      "text/html; charset=utf-8")
        elif path == "/frame":
            self.send(200, html_page("Webinar frame", "<p id=\"frame\">frame</p>"),
                      "text/html; charset=utf-8")
        elif path == "/static/app.js":
            self.send(200, WEBINAR_APP_JS, "text/javascript")
        elif path == "/static/app.css":
            self.send(200, "body { font-family: sans-serif; }\n", "text/css")
        elif path == API_PATH + "ping":
            self.send_json(200, {"pong": True})
        elif path == API_PATH + "auth/":
            if org.signed_in(cookies):
                self.send(200, "true", "application/json")
            elif org.signed_out_status in (None, 200):
                self.send(200, "false", "application/json")
            elif 300 <= org.signed_out_status < 400:
                self.redirect(self.authorization_url(), org.signed_out_status)
            else:
                self.send_json(org.signed_out_status, {"detail": "Authentication required"})
        else:
            return False
        return True

    def authorization_url(self):
        org = self.server.org
        q = urllib.parse.urlencode({
            "client_id": CLIENT_ID, "response_type": "code", "scope": "openid",
            "redirect_uri": f"https://{org.name('ssopwa')}/login_keycloak/",
            "state": f"https://{org.name('webinar')}"})
        return f"https://{org.name('keycloak')}/realms/{REALM}/protocol/openid-connect/auth?{q}"

    # --- keycloak -------------------------------------------------------------------------

    def keycloak(self, path, query, body, cookies):
        org = self.server.org
        prefix = f"/realms/{REALM}/"
        if not path.startswith("/realms/"):
            return False
        if not path.startswith(prefix):
            self.send_json(404, {"error": "Realm does not exist"})
            return True
        if path not in (prefix + "protocol/openid-connect/auth", prefix + "login-actions/authenticate"):
            return False
        params = {k: v[0] for k, v in query.items()}
        expected = {"client_id": CLIENT_ID, "response_type": "code", "scope": "openid",
                    "redirect_uri": f"https://{org.name('ssopwa')}/login_keycloak/"}
        for name, value in expected.items():
            if params.get(name) != value:
                self.send(400, html_page("Error", f"<p id=\"kc-error\">Invalid parameter: {name}</p>"),
                          "text/html; charset=utf-8")
                return True
        if not params.get("state"):
            self.send(400, html_page("Error", "<p id=\"kc-error\">Invalid parameter: state</p>"),
                      "text/html; charset=utf-8")
            return True
        error = ""
        if self.command == "POST":
            form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode("utf-8", "replace")).items()}
            with org.lock:
                good = form.get("username") == org.user and form.get("password") == org.password
            if good:
                code = secrets.token_hex(12)
                with org.lock:
                    org.codes[code] = org.user
                target = params["redirect_uri"] + "?" + urllib.parse.urlencode(
                    {"state": params["state"], "code": code})
                self.redirect(target, 302, [("Set-Cookie", f"KEYCLOAK_SESSION={secrets.token_hex(8)}; "
                                             f"Path=/realms/{REALM}/; Secure; HttpOnly; SameSite=None")])
                return True
            error = "<p id=\"input-error\">Invalid username or password.</p>\n"
        action = prefix + "login-actions/authenticate?" + urllib.parse.urlencode(params)
        form_html = (f"<h1 id=\"kc-page-title\">Sign in to your account</h1>\n{error}"
                     f"<form id=\"kc-form-login\" method=\"post\" action=\"{html_escape(action)}\">\n"
                     "<input id=\"username\" name=\"username\" type=\"text\" autocomplete=\"username\">\n"
                     "<input id=\"password\" name=\"password\" type=\"password\">\n"
                     "<input id=\"kc-login\" name=\"login\" type=\"submit\" value=\"Sign In\">\n"
                     "</form>")
        with org.lock:
            auto, user, password = org.auto_sign_in, org.user, org.password
        if auto and not error:
            # After a refused attempt the form stays put, so a wrong password cannot loop.
            form_html += ("\n<script>\n"
                          f"document.getElementById('username').value = {js_string(user)};\n"
                          f"document.getElementById('password').value = {js_string(password)};\n"
                          # After the first paint, so a screenshot can catch the form.
                          "window.addEventListener('load', () => setTimeout(() =>\n"
                          "  document.getElementById('kc-form-login').submit(), 300));\n"
                          "</script>")
        self.send(200, html_page("Sign in to master", form_html), "text/html; charset=utf-8")
        return True

    # --- sign-on service ------------------------------------------------------------------

    def ssopwa(self, path, query, body, cookies):
        org = self.server.org
        domain = org.host
        if path == "/login_keycloak/":
            code = query.get("code", [""])[0]
            state = query.get("state", [""])[0]
            with org.lock:
                user = org.codes.pop(code, None)
            target = urllib.parse.urlsplit(state)
            if user is None or target.scheme != "https" or target.hostname not in org.known_hosts():
                self.send(400, html_page("Error", "<p id=\"sso-error\">Invalid sign-in</p>"),
                          "text/html; charset=utf-8")
                return True
            sid, csrf = org.new_session(user)
            self.redirect(state, 302, [
                ("Set-Cookie", f"sessionid={sid}; Domain={domain}; Max-Age={SESSION_MAX_AGE}; Path=/; "
                               "Secure; HttpOnly; SameSite=Lax"),
                ("Set-Cookie", f"csrftoken={csrf}; Domain={domain}; Max-Age={CSRF_MAX_AGE}; Path=/; "
                               "Secure; SameSite=Lax"),
            ])
        elif path == "/api/image/base64/":
            if self.command != "GET":
                self.send_json(405, {"detail": "Method not allowed"})
            elif not org.signed_in(cookies):
                self.send_json(401, {"detail": "Authentication credentials were not provided."})
            else:
                with org.lock:
                    shape = org.avatar
                self.send(200, AVATAR_SHAPES[shape](), "application/json")
        elif path == "/logout/":
            self.logout(cookies)
        else:
            return False
        return True

    def logout(self, cookies):
        org = self.server.org
        origin = f"https://{org.name('ssopwa')}"
        if self.command != "POST":
            self.send_json(405, {"detail": "Method not allowed"}, [("Allow", "POST")])
            return
        token = cookies.get("csrftoken")
        reason = None
        if self.header_values("Origin") != [origin]:
            reason = "Origin checking failed"
        elif not (self.headers.get("Referer") or "").startswith(origin + "/"):
            reason = "Referer checking failed"
        elif token is None:
            reason = "CSRF cookie not set"
        elif self.header_values("X-CSRFToken") != [token]:
            reason = "CSRF token missing or incorrect"
        if reason:
            self.send_json(403, {"detail": f"CSRF Failed: {reason}"})
            return
        with org.lock:
            org.sessions.pop(cookies.get("sessionid"), None)
            if org.mode == "signed-in":
                org.mode = "cookie"
        self.send_json(200, {"detail": "Signed out"}, [
            ("Set-Cookie", f"sessionid=\"\"; Domain={org.host}; Max-Age=0; Path=/; Secure; HttpOnly; "
                           "SameSite=Lax")])

    # --- control --------------------------------------------------------------------------

    def control(self, path, body):
        org = self.server.org
        try:
            args = json.loads(body) if body.strip() else {}
            if not isinstance(args, dict):
                raise ValueError("expected a JSON object")
        except ValueError as err:
            self.send_json(400, {"error": f"bad JSON: {err}"})
            return
        if self.command == "GET" and path == "/health":
            self.send_json(200, {"ok": True})
        elif self.command == "GET" and path == "/state":
            self.send_json(200, org.state())
        elif self.command != "POST":
            self.send_json(405, {"error": "use POST"})
        elif path == "/reset":
            org.reset()
            org.listeners.open_all()
            self.send_json(200, org.state())
        elif path == "/rules":
            if not isinstance(args.get("path"), str) or not args["path"].startswith("/"):
                self.send_json(400, {"error": "a rule needs a path starting with /"})
                return
            unknown = set(args) - RESPONDING_KEYS - {
                "host", "path", "method", "times", "delay", "content_type", "chunked", "body_delay"}
            if unknown:
                self.send_json(400, {"error": f"unknown rule keys: {sorted(unknown)}"})
                return
            with org.lock:
                rule = dict(args, id=org.next_rule_id)
                org.next_rule_id += 1
                org.rules.append(rule)
            self.send_json(200, rule)
        elif path == "/session":
            mode = args.get("mode", "cookie")
            if mode not in ("cookie", "signed-in", "signed-out"):
                self.send_json(400, {"error": "mode is cookie, signed-in or signed-out"})
                return
            answer = {}
            if args.get("create"):
                sid, csrf = org.new_session(org.user)
                answer = {"sessionid": sid, "csrftoken": csrf, "domain": org.host}
            with org.lock:
                org.mode = mode
                if "signed_out_status" in args:
                    org.signed_out_status = args["signed_out_status"]
                if mode == "signed-out":
                    org.sessions.clear()
            self.send_json(200, dict(org.state(), **answer))
        elif path == "/config":
            with org.lock:
                if "avatar" in args:
                    if args["avatar"] not in AVATAR_SHAPES:
                        self.send_json(400, {"error": f"avatar is one of {sorted(AVATAR_SHAPES)}"})
                        return
                    org.avatar = args["avatar"]
                org.user = args.get("user", org.user)
                org.password = args.get("password", org.password)
                org.require_hash = bool(args.get("require_hash", org.require_hash))
                org.auto_sign_in = bool(args.get("auto_sign_in", org.auto_sign_in))
            self.send_json(200, org.state())
        elif path == "/listen":
            port = args.get("port")
            if port not in org.listeners.contexts or not isinstance(args.get("open"), bool):
                ports = sorted(org.listeners.contexts)
                self.send_json(400, {"error": f"needs open (true or false) and a port of {ports}"})
                return
            if args["open"]:
                org.listeners.open(port)
            else:
                org.listeners.close(port, keep=self.connection)
                self.close_connection = True
            self.send_json(200, {"open": sorted(org.listeners.servers)})
        elif path == "/log":
            org.open_log(args.get("path"))
            self.send_json(200, org.state())
        else:
            self.send_json(404, {"error": f"no control endpoint {path}"})


def js_string(text):
    """A JavaScript string literal that is safe inside a <script> element."""
    return json.dumps(text).replace("<", "\\u003c").replace(">", "\\u003e")


def html_escape(text):
    return (text.replace("&", "&amp;").replace("\"", "&quot;").replace("<", "&lt;")
            .replace(">", "&gt;"))


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def __init__(self, address, org, tls_context=None):
        self.org = org
        self.tls = tls_context
        self.scheme = "https" if tls_context else "http"
        self.connections = set()
        self.connections_lock = threading.Lock()
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The handshake runs here, on the connection's own thread, so a slow client
        # cannot hold up the accept loop.
        conn = request
        self.track(conn, True)
        try:
            if self.tls is not None:
                request.settimeout(10)
                try:
                    conn = self.tls.wrap_socket(request, server_side=True)
                except (ssl.SSLError, OSError) as err:
                    print(f"fake org: TLS handshake from {client_address[0]} failed: {err}", file=sys.stderr)
                    return
                self.track(request, False)
                self.track(conn, True)
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            self.track(conn, False)
            if conn is not request:
                conn.close()

    def track(self, sock, alive):
        with self.connections_lock:
            (self.connections.add if alive else self.connections.discard)(sock)

    def close_all(self, keep=None):
        """Stops listening and cuts every open connection but `keep`."""
        self.shutdown()
        self.server_close()
        with self.connections_lock:
            open_connections = list(self.connections)
        for sock in open_connections:
            if sock is not keep:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        err = sys.exc_info()[1]
        if isinstance(err, (ConnectionError, TimeoutError, ssl.SSLError, socket.timeout)):
            return
        super().handle_error(request, client_address)


class Listeners:
    """The listening ports; a test may close one to have its connections refused."""

    def __init__(self, org, bind, tls_ports, tls_context, http_port):
        self.org = org
        self.bind = bind
        self.contexts = {port: tls_context for port in tls_ports}
        if http_port:
            self.contexts[http_port] = None
        self.servers = {}
        self.lock = threading.Lock()

    def open(self, port):
        with self.lock:
            if port not in self.servers:
                srv = Server((self.bind, port), self.org, self.contexts[port])
                threading.Thread(target=srv.serve_forever, daemon=True).start()
                self.servers[port] = srv

    def close(self, port, keep=None):
        with self.lock:
            srv = self.servers.pop(port, None)
        if srv:
            srv.close_all(keep)

    def open_all(self):
        for port in self.contexts:
            self.open(port)

    def close_all(self):
        for port in list(self.servers):
            self.close(port)


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.set_alpn_protocols(["http/1.1"])

    def remember_sni(sock, name, _ctx):
        sock.fakeorg_sni = name

    ctx.sni_callback = remember_sni
    return ctx


def die_with_parent():
    # If the runner is killed outright, take the server down with it.
    try:
        import ctypes
        parent = os.getppid()
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
        if os.getppid() != parent:
            sys.exit(1)
    except (OSError, AttributeError):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--host", default=DEFAULT_HOST)
    parser.add_argument("--foreign", default=DEFAULT_FOREIGN)
    parser.add_argument("--print-names", action="store_true", help="print every host name and exit")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--hash", default="e2e-test-hash")
    parser.add_argument("--log", help="JSON-lines request log")
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--https-ports", default="443,8443")
    parser.add_argument("--http-port", type=int, default=80, help="0 for none")
    parser.add_argument("--ready", help="file or FIFO to write a line to once listening")
    opts = parser.parse_args()
    if opts.print_names:
        print("\n".join(host_names(opts.host, opts.foreign)))
        return
    if not (opts.cert and opts.key):
        parser.error("--cert and --key are needed")
    die_with_parent()
    org = Org(opts.host, opts.foreign, opts.hash, opts.log)
    ctx = tls_context(opts.cert, opts.key)
    tls_ports = [int(p) for p in opts.https_ports.split(",") if p]
    org.listeners = Listeners(org, opts.bind, tls_ports, ctx, opts.http_port)
    org.listeners.open_all()
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    if opts.ready:
        with open(opts.ready, "w") as ready:
            ready.write("ready\n")
    stop.wait()
    org.listeners.close_all()

if __name__ == "__main__":
    main()
