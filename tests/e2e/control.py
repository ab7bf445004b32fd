"""The control API the tests drive on https://control.HOST/ (see README.md). Mixed into
server.Handler, which supplies the request and send_json().
"""

import json

from org import AVATAR_SHAPES, RESPONDING_KEYS


class Control:
    """Answers a request to control.HOST."""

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
