#!/usr/bin/env python3
"""Proves the fake organisation works; run inside with-fake-org.sh."""

import base64
import http.client
import http.cookiejar
import json
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zlib

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakeorg  # noqa: E402
import server  # noqa: E402

HOST = fakeorg.env("HOST")
FOREIGN = fakeorg.env("FOREIGN")
HASH = fakeorg.env("HASH")
WEBINAR = f"webinar.{HOST}"
KEYCLOAK = f"keycloak.{HOST}"
SSOPWA = f"ssopwa.{HOST}"
AUTH_URL = f"https://{WEBINAR}/call/api/auth/"
AVATAR_URL = f"https://{SSOPWA}/api/image/base64/"
LOGOUT_URL = f"https://{SSOPWA}/logout/"
# The sign-in address exactly as the client builds it.
SIGN_IN_URL = (f"https://{KEYCLOAK}/realms/master/protocol/openid-connect/auth?client_id=ssopwa"
               f"&response_type=code&scope=openid&redirect_uri=https%3A%2F%2F{SSOPWA}%2Flogin_keycloak%2F"
               f"&state=https%3A%2F%2F{WEBINAR}")


def fetch(method, url, headers=None, body=None, timeout=10, port=None):
    """One request, no redirects followed, the system's CA bundle; (status, headers, body)."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port or 443, timeout=timeout,
                                           context=ssl.create_default_context())
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port or 80, timeout=timeout)
    try:
        target = parts.path + (f"?{parts.query}" if parts.query else "")
        conn.request(method, target or "/", body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.headers, resp.read()
    finally:
        conn.close()


def cookie_header(sessionid, csrftoken):
    return f"sessionid={sessionid}; csrftoken={csrftoken}"


def png_size(data):
    """Checks the PNG's structure (signature, chunk CRCs, pixel data) and gives its size."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos, chunks = 8, {}
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        payload = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + payload) & 0xFFFFFFFF != crc:
            raise ValueError(f"bad CRC in {kind}")
        chunks[kind] = chunks.get(kind, b"") + payload
        pos += 12 + length
    width, height, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
    if (depth, colour) != (8, 2) or len(zlib.decompress(chunks[b"IDAT"])) != height * (1 + 3 * width):
        raise ValueError("pixel data does not match the header")
    return width, height


class OrgTestCase(unittest.TestCase):
    def setUp(self):
        self.org = fakeorg.Control()
        self.org.reset()

    def new_session(self):
        answer = self.org.session("cookie", create=True)
        return answer["sessionid"], answer["csrftoken"]


class NamespaceTest(OrgTestCase):
    def test_every_name_resolves_to_loopback_only(self):
        for name in server.host_names(HOST, FOREIGN):
            # IPv4-only with AI_ADDRCONFIG is how GLib (and so WebKitGTK) asks.
            for family, flags in ((socket.AF_UNSPEC, 0), (socket.AF_INET, socket.AI_ADDRCONFIG)):
                with self.subTest(name=name, family=family):
                    addresses = {a[4][0] for a in socket.getaddrinfo(name, 443, family, socket.SOCK_STREAM,
                                                                     flags=flags)}
                    self.assertEqual(addresses, {"127.0.0.1"})

    def test_tls_verifies_against_the_system_bundle(self):
        # curl uses the system bundle the same way the client's libcurl does.
        out = subprocess.run(["curl", "-sS", "--fail", "-o", "/dev/null", "-w", "%{ssl_verify_result}",
                              f"https://{WEBINAR}/"], capture_output=True, text=True, timeout=20)
        self.assertEqual((out.returncode, out.stdout), (0, "0"), out.stderr)
        context = ssl.create_default_context()
        with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=FOREIGN) as tls:
                self.assertEqual(tls.getpeercert()["issuer"][0][0][1], "Lumacast end-to-end test CA")
        # Verification is really on: a name the certificate does not hold is refused.
        with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw:
            with self.assertRaises(ssl.SSLCertVerificationError):
                context.wrap_socket(raw, server_hostname="not-in-the-certificate.invalid")

    def test_every_origin_answers(self):
        for name in server.host_names(HOST, FOREIGN):
            url = f"https://{name}/" + ("health" if name == f"control.{HOST}" else "")
            with self.subTest(url=url):
                status, headers, body = fetch("GET", url)
                self.assertEqual(status, 200)
        for url, marker in ((f"https://{WEBINAR}/", b'id="webinar-app"'),
                            (f"https://{HOST}/", b"Organisation root"),
                            (f"https://storage.{HOST}/", b"storage." + HOST.encode()),
                            (f"https://{FOREIGN}/", b"Foreign site"),
                            (f"https://{FOREIGN}/landing", b'id="landing"'),
                            (f"http://{WEBINAR}/probe", b"probe " + WEBINAR.encode()),
                            (f"https://{WEBINAR}:8443/probe", b"probe " + WEBINAR.encode())):
            with self.subTest(url=url):
                status, headers, body = fetch("GET", url)
                self.assertEqual(status, 200)
                self.assertIn(marker, body)
        self.assertEqual(fetch("GET", f"https://{WEBINAR}/no-such-page")[0], 404)

    def test_access_file_names_this_organisation(self):
        with open(fakeorg.env("ACCESS_FILE"), encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"host": HOST, "hash": HASH})


class RedirectRecorder(urllib.request.HTTPRedirectHandler):
    def __init__(self):
        self.chain = []

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        self.chain.append((code, newurl))
        return super().redirect_request(req, fp, code, msg, headers, newurl)


class SignInTest(OrgTestCase):
    def browser(self):
        jar = http.cookiejar.CookieJar()
        recorder = RedirectRecorder()
        opener = urllib.request.build_opener(
            urllib.request.HTTPSHandler(context=ssl.create_default_context()),
            urllib.request.HTTPCookieProcessor(jar), recorder)
        return opener, jar, recorder

    def session_status(self, opener):
        with opener.open(AUTH_URL + "?_t=1", timeout=10) as resp:
            return json.loads(resp.read())

    def submit(self, opener, form_page, user, password):
        action = re.search(r'<form id="kc-form-login" method="post" action="([^"]+)"', form_page).group(1)
        action = urllib.parse.urljoin(SIGN_IN_URL, action.replace("&amp;", "&"))
        data = urllib.parse.urlencode({"username": user, "password": password, "login": "Sign In"})
        return opener.open(action, data=data.encode(), timeout=10)

    def test_sign_in_sets_the_session_and_returns_to_the_webinar(self):
        opener, jar, recorder = self.browser()
        self.assertIs(self.session_status(opener), False)
        with opener.open(SIGN_IN_URL, timeout=10) as resp:
            page = resp.read().decode()
        for element in ('id="username"', 'id="password"', 'id="kc-login"'):
            self.assertIn(element, page)

        with self.submit(opener, page, fakeorg.env("USER"), "wrong") as resp:
            self.assertEqual((resp.url.split("?")[0], recorder.chain),
                             (f"https://{KEYCLOAK}/realms/master/login-actions/authenticate", []))
            self.assertIn('id="input-error"', resp.read().decode())
        self.assertIs(self.session_status(opener), False)

        with self.submit(opener, page, fakeorg.env("USER"), fakeorg.env("PASSWORD")) as resp:
            self.assertEqual(urllib.parse.urlsplit(resp.url)[:3], ("https", WEBINAR, "/"))
            self.assertIn(b'id="webinar-app"', resp.read())
        (first_code, to_sso), (second_code, to_webinar) = recorder.chain
        self.assertEqual((first_code, urllib.parse.urlsplit(to_sso)[:3]),
                         (302, ("https", SSOPWA, "/login_keycloak/")))
        self.assertEqual((second_code, urllib.parse.urlsplit(to_webinar)[:3]), (302, ("https", WEBINAR, "/")))
        org_cookies = {c.name: c for c in jar if c.domain.lstrip(".") == HOST}
        self.assertEqual(set(org_cookies), {"sessionid", "csrftoken"})
        self.assertTrue(all(c.secure for c in org_cookies.values()))
        self.assertIs(self.session_status(opener), True)

        status, _, body = fetch("GET", AVATAR_URL, {"Cookie": cookie_header(
            org_cookies["sessionid"].value, org_cookies["csrftoken"].value)})
        self.assertEqual(status, 200)
        self.assertEqual(png_size(base64.b64decode(json.loads(body)["image_base64"])), (8, 8))

        # A code is good for one sign-in only.
        query = urllib.parse.urlsplit(to_sso).query
        self.assertEqual(fetch("GET", f"https://{SSOPWA}/login_keycloak/?{query}")[0], 400)

    def test_sign_in_page_refuses_other_clients(self):
        for name, value in (("client_id", "other"), ("redirect_uri", f"https://{FOREIGN}/login_keycloak/"),
                            ("response_type", "token"), ("state", "")):
            with self.subTest(name=name):
                url = re.sub(f"{name}=[^&]*", f"{name}={urllib.parse.quote(value, safe='')}", SIGN_IN_URL)
                status, _, body = fetch("GET", url)
                self.assertEqual(status, 400)
                self.assertIn(f"Invalid parameter: {name}".encode(), body)
        self.assertEqual(fetch("GET", SIGN_IN_URL.replace("/master/", "/other/"))[0], 404)

    def test_logout_needs_the_csrf_header_origin_and_referer(self):
        sid, csrf = self.new_session()
        good = {"Cookie": cookie_header(sid, csrf), "Origin": f"https://{SSOPWA}",
                "Referer": f"https://{SSOPWA}/", "X-CSRFToken": csrf}
        cases = [
            ("GET", {}, 405),
            ("POST", {"X-CSRFToken": None}, 403),
            ("POST", {"X-CSRFToken": csrf + "x"}, 403),
            ("POST", {"X-CSRFToken": ""}, 403),
            ("POST", {"Cookie": f"sessionid={sid}"}, 403),
            ("POST", {"Origin": f"https://{FOREIGN}"}, 403),
            ("POST", {"Origin": None}, 403),
            ("POST", {"Referer": None}, 403),
            ("POST", {"Referer": f"https://{WEBINAR}/"}, 403),
        ]
        for method, change, expected in cases:
            with self.subTest(method=method, change=change):
                headers = {k: v for k, v in dict(good, **change).items() if v is not None}
                self.assertEqual(fetch(method, LOGOUT_URL, headers, b"" if method == "POST" else None)[0],
                                 expected)
                self.assertEqual(fetch("GET", AUTH_URL, {"Cookie": cookie_header(sid, csrf)})[2], b"true")
        status, headers, _ = fetch("POST", LOGOUT_URL, good, b"")
        self.assertEqual(status, 200)
        self.assertIn("sessionid=\"\"", headers["Set-Cookie"])
        self.assertEqual(fetch("GET", AUTH_URL, {"Cookie": cookie_header(sid, csrf)})[2], b"false")


class ControlTest(OrgTestCase):
    def test_slow_answer_applies_the_given_number_of_times(self):
        self.org.rule(host=WEBINAR, path="/call/api/auth/", delay=5, times=1)
        with self.assertRaises(TimeoutError):
            fetch("GET", AUTH_URL, timeout=1)
        started = time.monotonic()
        self.assertEqual(fetch("GET", AUTH_URL)[2], b"false")
        self.assertLess(time.monotonic() - started, 5)

    def test_slow_body_after_the_headers(self):
        self.org.rule(path="/probe", body="late", body_delay=5, times=1)
        conn = http.client.HTTPSConnection(HOST, 443, timeout=1, context=ssl.create_default_context())
        try:
            conn.request("GET", "/probe")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            with self.assertRaises(TimeoutError):
                resp.read()
        finally:
            conn.close()
        self.assertEqual(fetch("GET", f"https://{HOST}/probe")[2], b"probe " + HOST.encode() + b"\n")

    def test_status_and_signed_out_answers(self):
        self.org.rule(host=SSOPWA, path="/logout/", method="POST", status=500)
        self.assertEqual(fetch("POST", LOGOUT_URL, body=b"")[0], 500)
        self.assertEqual(fetch("GET", LOGOUT_URL)[0], 405)  # the rule is for POST only
        for signed_out_status, expected in ((None, (200, b"false")), (401, (401, None)), (302, (302, None))):
            with self.subTest(signed_out_status=signed_out_status):
                self.org.session("cookie", signed_out_status=signed_out_status)
                status, headers, body = fetch("GET", AUTH_URL)
                self.assertEqual(status, expected[0])
                if expected[1] is not None:
                    self.assertEqual(body, expected[1])
                if status == 302:
                    self.assertEqual(headers["Location"], SIGN_IN_URL)

    def test_huge_bodies_declared_and_chunked(self):
        size = 5 * 1024 * 1024
        self.org.rule(host=SSOPWA, path="/api/image/base64/", huge=True)
        status, headers, body = fetch("GET", AVATAR_URL)
        self.assertEqual((status, headers["Content-Length"], len(body)), (200, str(size), size))
        self.org.rule(host=SSOPWA, path="/api/image/base64/", huge=size + 1, chunked=True)
        status, headers, body = fetch("GET", AVATAR_URL)
        self.assertEqual((status, headers["Content-Length"], headers["Transfer-Encoding"], len(body)),
                         (200, None, "chunked", size + 1))

    def test_invalid_bodies(self):
        self.org.rule(host=WEBINAR, path="/call/api/auth/", invalid="utf8")
        with self.assertRaises(UnicodeDecodeError):
            fetch("GET", AUTH_URL)[2].decode("utf-8")
        self.org.rule(host=WEBINAR, path="/call/api/auth/", invalid="json")
        with self.assertRaises(json.JSONDecodeError):
            json.loads(fetch("GET", AUTH_URL)[2])

    def test_redirect_to_the_foreign_origin(self):
        self.org.rule(host=WEBINAR, path="/", redirect="foreign")
        status, headers, _ = fetch("GET", f"https://{WEBINAR}/")
        self.assertEqual((status, headers["Location"]), (302, f"https://{FOREIGN}/landing"))
        self.assertIn(b"Landing on " + FOREIGN.encode(), fetch("GET", headers["Location"])[2])
        self.org.rule(host=WEBINAR, path="/", redirect=f"https://{FOREIGN}/probe", status=307)
        self.assertEqual(fetch("GET", f"https://{WEBINAR}/")[1]["Location"], f"https://{FOREIGN}/probe")
        # The built-in redirect endpoint, for chains of hops.
        status, headers, _ = fetch("GET", f"https://{WEBINAR}/redirect?to=https%3A%2F%2F{FOREIGN}%2Fprobe")
        self.assertEqual((status, headers["Location"]), (302, f"https://{FOREIGN}/probe"))

    def test_dropped_connection_and_reset(self):
        self.org.rule(host=WEBINAR, path="/call/api/auth/", drop=True)
        with self.assertRaises(http.client.RemoteDisconnected):
            fetch("GET", AUTH_URL)
        self.org.reset()
        self.assertEqual(fetch("GET", AUTH_URL)[:3:2], (200, b"false"))

    def test_closed_port_refuses_connections(self):
        parts = urllib.parse.urlsplit(AUTH_URL)
        kept = http.client.HTTPSConnection(parts.hostname, 443, timeout=10,
                                           context=ssl.create_default_context())
        kept.request("GET", parts.path)
        kept.getresponse().read()
        self.org.listen(443, False)
        try:
            with self.assertRaises(ConnectionRefusedError):
                fetch("GET", AUTH_URL)
            with self.assertRaises((ConnectionError, http.client.HTTPException)):
                kept.request("GET", parts.path)
                kept.getresponse()
            self.assertEqual(fetch("GET", f"http://{WEBINAR}/probe")[0], 200)
        finally:
            kept.close()
            fakeorg.Control(f"http://control.{HOST}").listen(443, True)
        self.assertEqual(fetch("GET", AUTH_URL)[0], 200)

    def test_rules_with_unknown_keys_are_refused(self):
        for rule in ({"path": "/x", "stauts": 500}, {"status": 500}, {"path": "x"}):
            with self.subTest(rule=rule), self.assertRaises(urllib.error.HTTPError) as err:
                self.org.rule(**rule)
            self.assertEqual(err.exception.code, 400)

    def test_session_presets(self):
        sid, csrf = self.new_session()
        cookies = {"Cookie": cookie_header(sid, csrf)}
        self.assertEqual(fetch("GET", AUTH_URL, cookies)[2], b"true")
        self.assertEqual(fetch("GET", AVATAR_URL)[0], 401)
        self.org.session("signed-in")
        self.assertEqual(fetch("GET", AUTH_URL)[2], b"true")
        self.assertEqual(fetch("GET", AVATAR_URL)[0], 200)
        self.org.session("signed-out")
        self.assertEqual(fetch("GET", AUTH_URL, cookies)[2], b"false")
        self.org.session("cookie")
        self.assertEqual(fetch("GET", AUTH_URL, cookies)[2], b"false")  # signing out ended it

    def test_required_access_hash(self):
        self.org.config(require_hash=True)
        self.org.rule(host=WEBINAR, path="/page", body="<p>page</p>", content_type="text/html")
        page = f"https://{WEBINAR}/page"
        cases = ((AUTH_URL, {}, 403), (AUTH_URL, {"velbit-hash": HASH + "x"}, 403),
                 (AUTH_URL, {"velbit-hash": HASH}, 200), (f"https://{FOREIGN}/", {}, 200),
                 (page, {}, 403), (page, {"velbit-hash": HASH}, 200))
        for url, headers, expected in cases:
            with self.subTest(url=url, headers=headers):
                self.assertEqual(fetch("GET", url, headers)[0], expected)


class LogTest(OrgTestCase):
    def test_every_request_is_logged_with_its_headers(self):
        mark = fakeorg.last_seq()
        fetch("POST", f"https://storage.{HOST}/probe?x=1&y=%20", {"velbit-hash": HASH, "X-Probe": "one"},
              b"12345")
        fetch("GET", f"http://{WEBINAR}/probe")
        self.org.state()  # control requests stay out of the log
        entries = fakeorg.read_log(since=mark)
        self.assertEqual(len(entries), 2, entries)
        post, plain = entries
        self.assertEqual(
            {k: post[k] for k in ("method", "scheme", "port", "sni", "host", "path", "query", "body_length")},
            {"method": "POST", "scheme": "https", "port": 443, "sni": f"storage.{HOST}",
             "host": f"storage.{HOST}", "path": "/probe", "query": "x=1&y=%20", "body_length": 5})
        self.assertEqual(post["url"], f"https://storage.{HOST}/probe?x=1&y=%20")
        self.assertEqual((fakeorg.header(post, "velbit-hash"), fakeorg.header(post, "X-Probe")),
                         ([HASH], ["one"]))
        self.assertIn(["velbit-hash", HASH], post["header_list"])
        self.assertEqual((plain["url"], plain["sni"], fakeorg.header(plain, "velbit-hash")),
                         (f"http://{WEBINAR}/probe", None, []))

    def test_log_file_can_be_changed_per_test(self):
        path = os.path.join(fakeorg.env("DIR"), "second-log.jsonl")
        self.org.log_to(path)
        try:
            fetch("GET", f"https://{FOREIGN}/probe")
            self.assertEqual([e["url"] for e in fakeorg.read_log(path)], [f"https://{FOREIGN}/probe"])
        finally:
            self.org.log_to(fakeorg.env("LOG"))


if __name__ == "__main__":
    unittest.main()
