#!/usr/bin/env python3
"""A fake organisation over HTTPS for end-to-end tests.

One process serves every origin of the organisation (routed by the Host header)
and a foreign site, logs every request as a JSON line, and takes per-test
instructions on https://control.HOST/. See README.md in this folder.
"""

# This file: the HTTP plumbing, the listening ports and main. The organisation's state and
# request log are in org.py, its sites in sites.py, the control API in control.py.

import argparse
import http.server
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse

from control import Control
from org import DEFAULT_FOREIGN, DEFAULT_HOST, Org, host_names
from sites import Sites

# How much of a request body the log keeps (as text).
LOGGED_BODY = 64 * 1024


class Handler(Sites, Control, http.server.BaseHTTPRequestHandler):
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
