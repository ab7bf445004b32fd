"""The organisation's sites: the webinar app, the sign-in pages (keycloak), the sign-on
service (ssopwa) and what every site answers. Mixed into server.Handler, which supplies
the request, send() and redirect().
"""

import json
import secrets
import time
import urllib.parse

from org import AVATAR_SHAPES, PNG, RESPONDING_KEYS

REALM = "master"
CLIENT_ID = "ssopwa"
API_PATH = "/call/api/"
# The value the webinar page itself puts in the access header, so tests can see it replaced.
PAGE_SET_HASH = "page-set-value"
HUGE_DEFAULT = 5 * 1024 * 1024
SESSION_MAX_AGE = 14 * 24 * 3600
CSRF_MAX_AGE = 364 * 24 * 3600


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


class Sites:
    """Answers a request to any host but control.HOST (serve_site)."""

    def serve_site(self, host, path, query, body):
        org = self.server.org
        if host not in org.all_hosts():
            self.send(421, f"No site named {host}\n")
            return
        rule = org.take_rule(host, path, self.command)
        if rule and rule.get("delay"):
            time.sleep(float(rule["delay"]))
        # As the organisation does: its own sites refuse every request but a preflight without
        # the hash, the test's own pages included.
        if (org.require_hash and self.command != "OPTIONS" and self.server.scheme == "https"
                and self.server.server_address[1] == 443 and host in org.known_hosts()
                and self.header_values("velbit-hash") != [org.test_hash]):
            self.send(403, "Access hash missing or wrong\n")
            return
        if rule and RESPONDING_KEYS & rule.keys():
            self.answer_rule(rule)
            return
        if self.command == "OPTIONS":
            allowed = self.headers.get("Access-Control-Request-Headers", "")
            self.send(204, headers=[("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"),
                                    ("Access-Control-Allow-Headers", allowed),
                                    ("Access-Control-Max-Age", "0")])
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
            # A redirect that comes late finds the page that asked for it gone.
            time.sleep(min(float(query.get("delay", ["0"])[0]), 60.0))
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


def js_string(text):
    """A JavaScript string literal that is safe inside a <script> element."""
    return json.dumps(text).replace("<", "\\u003c").replace(">", "\\u003e")


def html_escape(text):
    return (text.replace("&", "&amp;").replace("\"", "&quot;").replace("<", "&lt;")
            .replace(">", "&gt;"))
