#!/usr/bin/env python3
"""The web processes' CPU time for a webinar page that makes 300 requests, with 0 and with 5
same-origin frames, in the real client against the fake organisation.

Run as root, with an X display:
    tests/e2e/with-fake-org.sh tests/support/with-display.sh python3 bench/request_cpu.py CLIENT [ROUNDS]

Each round starts the client signed in and shows the page; the page waits, then fetches its
300 requests one after another and reports. The CPU time of every WebKitWebProcess of the
client between the page's "ready" and "done" reports is what a round measures.
"""

import os
import statistics
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "app_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import fakeorg  # noqa: E402
from client_kit import Client, main_window, wait_for  # noqa: E402
from process_group import process_tree  # noqa: E402

HOST = fakeorg.env("HOST")
WEBINAR = f"webinar.{HOST}"
REQUESTS = 300

PAGE = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>requests</title></head>
<body><h1 id="webinar-app">requests</h1><script>
const RUN = Math.random().toString(36).slice(2, 10), FRAMES = %(frames)d;
for (let i = 0; i < FRAMES; i++) {
  const f = document.createElement('iframe');
  f.src = '/frame?' + i;
  document.body.appendChild(f);
}
const report = q => fetch('/report?run=' + RUN + '&' + q);
(async () => {
  await new Promise(r => setTimeout(r, 2000));
  await report('ready=1');
  await new Promise(r => setTimeout(r, 1000));
  let ok = 0;
  for (let i = 0; i < %(requests)d; i++) {
    const r = await fetch('/api?n=' + i);
    if (r.status === 200) ok++;
  }
  await report('done=' + ok);
})();
</script></body></html>"""


def web_process_ticks(root):
    """utime + stime of every WebKitWebProcess under process `root`, in clock ticks."""
    total = 0
    for pid in process_tree(root):
        try:
            with open(f"/proc/{pid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if name.startswith("WebKitWebProces"):
            total += int(fields[11]) + int(fields[12])
    return total


def reports(since):
    found = {}
    for e in fakeorg.read_log(since=since, path="/report"):
        found.update({k: v[0] for k, v in urllib.parse.parse_qs(e["query"]).items()})
    return found


def one_round(binary, frames):
    org = fakeorg.Control()
    org.reset()
    org.config(auto_sign_in=True, require_hash=True)
    org.rule(host=WEBINAR, path="/", body=PAGE % {"frames": frames, "requests": REQUESTS},
             content_type="text/html")
    org.rule(host=WEBINAR, path="/", times=1, body="<!DOCTYPE html><title>landed</title>",
             content_type="text/html")
    org.rule(host=WEBINAR, path="/frame", body="<!DOCTYPE html><p>frame</p>",
             content_type="text/html")
    org.rule(host=WEBINAR, path="/api", body="{}", content_type="application/json")
    with tempfile.TemporaryDirectory(prefix="lumacast-request-cpu-") as folder:
        home = os.path.join(folder, "home")
        os.mkdir(home, 0o700)
        start = fakeorg.last_seq()
        client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE")})
        try:
            main_window(client)
            wait_for("the page's start", lambda: "ready" in reports(start), timeout=120,
                     interval=0.05)
            before = web_process_ticks(client.process.pid)
            done = wait_for("the page's requests", lambda: reports(start).get("done"),
                            timeout=120, interval=0.05)
            after = web_process_ticks(client.process.pid)
        finally:
            client.stop()
    if int(done) != REQUESTS:
        raise SystemExit(f"only {done} of {REQUESTS} requests were answered 200")
    return (after - before) * 1000 / os.sysconf("SC_CLK_TCK")


def main(argv):
    if len(argv) not in (2, 3):
        print(f"usage: {argv[0]} CLIENT [ROUNDS]", file=sys.stderr)
        return 2
    rounds = int(argv[2]) if len(argv) == 3 else 5
    binary = os.path.abspath(argv[1])
    results = {0: [], 5: []}
    for _ in range(rounds):
        for frames in results:
            results[frames].append(one_round(binary, frames))
            time.sleep(0.5)
    for frames, values in results.items():
        print(f"{frames} frames: median {statistics.median(values):.0f} ms CPU "
              f"for {REQUESTS} requests ({', '.join(f'{v:.0f}' for v in values)})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
