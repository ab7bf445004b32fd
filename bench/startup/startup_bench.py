#!/usr/bin/env python3
"""Cold start of the client to its main page's load finished, against a minimal WebKitGTK program.

    python3 bench/startup/startup_bench.py CLIENT BASELINE [--rounds N]

CLIENT is the built lumacast binary, BASELINE the built startup_minimal_webkit. Both run in
the same X display and session bus, alternating, each start with empty HOME and XDG folders
(no website data, no caches of its own). A start is timed from the spawn to the debug line its
program logs when the page has loaded (G_MESSAGES_DEBUG). Without a display the script runs
itself again under xvfb-run and dbus-run-session.
"""

import argparse
import json
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

MARKERS = {
    "client": b"web view main: load finished",
    "baseline": b"page loaded",
}
START_TIMEOUT = 60.0


def rerun_with_display():
    for tool in ("xvfb-run", "dbus-run-session"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed to run without a display")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvp(command[0], command)


def timed_start(binary, marker):
    """Seconds from the spawn until the program logs marker."""
    home = tempfile.mkdtemp(prefix="lumacast-startup-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMACAST_ACCESS")}
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "G_MESSAGES_DEBUG": "lumacast baseline",
        "NO_AT_BRIDGE": "1",
    })
    started = time.monotonic()
    # GLib writes debug messages to stdout; the two streams are read as one.
    process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    try:
        pending = b""
        deadline = started + START_TIMEOUT
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{binary} did not log {marker!r} within {START_TIMEOUT:.0f} s")
            ready, _, _ = select.select([process.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError(f"{binary} exited with {process.wait()} before the page loaded")
            pending += chunk
            if marker in pending:
                return time.monotonic() - started
            pending = pending[-len(marker):]
    finally:
        # Its own process group: its web and network processes go with it.
        try:
            os.killpg(process.pid, signal.SIGTERM)
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
        except ProcessLookupError:
            pass
        process.stdout.close()
        shutil.rmtree(home, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client")
    parser.add_argument("baseline")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    opts = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        rerun_with_display()

    programs = {"client": os.path.abspath(opts.client), "baseline": os.path.abspath(opts.baseline)}
    # One unmeasured start each first: the first run on a machine pays for loading the
    # shared libraries from disk, which says nothing about either program.
    for name, binary in programs.items():
        timed_start(binary, MARKERS[name])

    times = {"client": [], "baseline": []}
    ratios = []
    for round_no in range(opts.rounds):
        # Alternate which goes first, so a drift in the machine's load hits both alike.
        order = ["client", "baseline"] if round_no % 2 == 0 else ["baseline", "client"]
        this_round = {}
        for name in order:
            this_round[name] = timed_start(programs[name], MARKERS[name])
            times[name].append(this_round[name])
        ratios.append(this_round["client"] / this_round["baseline"])
        print(f"round {round_no + 1}: client {this_round['client'] * 1000:7.1f} ms  "
              f"baseline {this_round['baseline'] * 1000:7.1f} ms  "
              f"ratio {ratios[-1]:.3f}", file=sys.stderr)

    summary = {
        "rounds": opts.rounds,
        "client_median_ms": round(statistics.median(times["client"]) * 1000, 1),
        "baseline_median_ms": round(statistics.median(times["baseline"]) * 1000, 1),
        "median_ratio": round(statistics.median(ratios), 3),
    }
    if opts.json:
        print(json.dumps(summary))
    else:
        print(f"client median {summary['client_median_ms']} ms, baseline median "
              f"{summary['baseline_median_ms']} ms, median ratio {summary['median_ratio']} "
              f"over {opts.rounds} rounds")


if __name__ == "__main__":
    main()
