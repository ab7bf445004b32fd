#!/usr/bin/env python3
"""Memory of the signed-in client: PSS of its whole process tree and its web processes.

    bash tests/e2e/with-fake-org.sh xvfb-run -a -s "-screen 0 1600x1000x24" \\
        python3 bench/startup/memory_bench.py CLIENT [--rounds N] [--settle S]

Needs root (the fake organisation's namespaces, tests/e2e). Each round starts the client with
a fresh profile and the fake organisation's access file, lets it sign in on its own, and reads
the tree's proportional set size (smaps_rollup) and its number of web processes:
- "webinar": signed in, the webinar shown below the header, S seconds (default 3) after it
  was first seen;
- "panel": the account panel opened with the account button, S seconds after the panel's
  own session check.
This is a benchmark, not a test.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app_e2e"))
sys.path.insert(0, HERE)
import app_e2e as e2e  # noqa: E402
import startup_bench as startup  # noqa: E402


def measure(client):
    tree = startup.process_tree(client.process.pid)
    return {"pss": startup.pss_mib(tree), "web_processes": startup.web_processes(tree),
            "cpu": startup.cpu_seconds(tree)}


def one_round(binary, settle, org):
    org.reset()
    org.config(auto_sign_in=True)
    org.rule(host=e2e.WEBINAR, path="/static/app.css", content_type="text/css",
             body="html, body { margin: 0; min-height: 100%; background: #2e7d32; }\n")
    folder = tempfile.mkdtemp(prefix="lumacast-memory-")
    home = os.path.join(folder, "home")
    os.mkdir(home, 0o700)
    client = e2e.Client(binary, home, folder,
                        {"LUMACAST_ACCESS_FILE": e2e.fakeorg.env("ACCESS_FILE")})
    try:
        main = e2e.main_window(client)
        x, y, w, h = main
        below = (x + 40, y + e2e.HEADER_HEIGHT + 20, w - 80, h - e2e.HEADER_HEIGHT - 40)
        e2e.wait_for("the webinar below the header",
                     lambda: e2e.share(e2e.Shot(folder, "webinar"), below, e2e.WEBINAR_RGB) > 0.9,
                     timeout=60, interval=0.5)
        time.sleep(settle)
        webinar = measure(client)
        before_open = e2e.fakeorg.last_seq()
        e2e.click(x + w - 20 - 18, y + e2e.HEADER_HEIGHT // 2)
        e2e.wait_request("the panel's session check", before_open, e2e.WEBINAR, e2e.AUTH_PATH,
                         timeout=30)
        time.sleep(settle)
        panel = measure(client)
        client.check_running()
        return {"webinar": webinar, "panel": panel}
    finally:
        client.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    opts = parser.parse_args()
    binary = os.path.abspath(opts.client)
    org = e2e.fakeorg.Control()
    rounds = []
    for round_no in range(opts.rounds):
        rounds.append(one_round(binary, opts.settle, org))
        r = rounds[-1]
        print(f"round {round_no + 1} (load {os.getloadavg()[0]:.1f}): "
              f"webinar {r['webinar']['pss']:.0f} MiB, {r['webinar']['web_processes']} web "
              f"processes; panel {r['panel']['pss']:.0f} MiB, {r['panel']['web_processes']} web "
              f"processes", file=sys.stderr)
    for phase in ("webinar", "panel"):
        pss = [r[phase]["pss"] for r in rounds]
        procs = sorted({r[phase]["web_processes"] for r in rounds})
        print(f"{phase:8} PSS median {statistics.median(pss):.0f} MiB "
              f"[{min(pss):.0f}-{max(pss):.0f}], web processes {procs}")
    added = [r["panel"]["pss"] - r["webinar"]["pss"] for r in rounds]
    print(f"the panel adds {statistics.median(added):.0f} MiB (median) "
          f"[{min(added):.0f}-{max(added):.0f}] over {opts.rounds} rounds")


if __name__ == "__main__":
    main()
