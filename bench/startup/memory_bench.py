#!/usr/bin/env python3
"""Memory of the signed-in client: PSS of its whole process tree and its web processes.

    bash tests/e2e/with-fake-org.sh \\
        bash tests/support/with-display.sh -s "-screen 0 1600x1000x24" \\
        python3 bench/startup/memory_bench.py CLIENT [--rounds N] [--settle S]
        [--with-chromium[=PATH]]

Needs root (the fake organisation's namespaces, tests/e2e). Each round starts the client with
a fresh profile and the fake organisation's access file, lets it sign in on its own, and reads
the tree's proportional set size (smaps_rollup) and its number of web processes:
- "webinar": signed in, the webinar shown below the header, S seconds (default 3) after it
  was first seen;
- "panel": the account panel opened with the account button, S seconds after the panel's
  own session check.
With --with-chromium, each round also starts Chromium as an app window (--app) on the same
webinar page, in the same namespaces, with a fresh --user-data-dir and the flags that keep it
off the network, and reads its tree the same way S seconds after the page was first seen;
the two go first in turn. Chromium trusts the fake organisation's CA through a fresh NSS
database in its own HOME (certutil, package libnss3-tools), or, without certutil, runs with
--ignore-certificate-errors. Both run under their own dbus-run-session, whose bus daemon counts
in both trees. PSS moves with what other programs on the machine share with the tree
(another Chromium, other WebKit programs), so the client / Chromium lines also give USS (the
trees' private memory) and, as root, the trees' resident pages counted once each (from the
page frame numbers in /proc/PID/pagemap), which nothing else on the machine moves. This is a
benchmark, not a test.
"""

import argparse
import array
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "app_e2e"))
sys.path.insert(0, HERE)
import client_kit as e2e  # noqa: E402
import startup_bench as startup  # noqa: E402


def measure(process):
    tree = startup.process_tree(process.pid)
    return {"pss": startup.pss_mib(tree), "uss": uss_mib(tree), "unique": unique_mib(tree),
            "web_processes": startup.web_processes(tree), "cpu": startup.cpu_seconds(tree),
            "parts": parts(tree)}


def uss_mib(pids):
    """The tree's private memory. Unlike PSS it does not move with what other programs on
    the machine share with it (the other page tests' Chromium, other WebKit programs)."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        total += int(line.split()[1])
        except OSError:
            continue
    return total / 1024


def unique_mib(pids):
    """The tree's resident pages, each counted once however many of its processes map it:
    what it holds on its own, whatever else runs on the machine (needs root for the frame
    numbers in pagemap; None without them)."""
    frames = set()
    for pid in pids:
        try:
            with open(f"/proc/{pid}/maps") as f:
                ranges = [line.split(None, 2)[:2] for line in f]
            pagemap = open(f"/proc/{pid}/pagemap", "rb")
        except OSError:
            continue
        with pagemap:
            for span, perms in ranges:
                # Reservations without access (the engines' cages) hold no pages.
                if perms.startswith("---"):
                    continue
                start, end = (int(v, 16) for v in span.split("-"))
                entries = array.array("Q")
                try:
                    pagemap.seek(start // 4096 * 8)
                    entries.frombytes(pagemap.read((end - start) // 4096 * 8))
                except (OSError, ValueError):
                    continue
                frames.update(e & PFN_MASK for e in entries if e >> 63)
    if frames == {0} or not frames:
        return None
    return len(frames) * 4096 / 2**20


PFN_MASK = (1 << 55) - 1


def parts(tree):
    """PSS in MiB by kind of process: its name, and a Chromium child's --type."""
    found = {}
    for pid in tree:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().replace(b"\0", b" ").split()
        except OSError:
            continue
        kind = next((a[7:].decode() for a in args if a.startswith(b"--type=")), None)
        if kind:
            name += f" {kind}"
        found[name] = found.get(name, 0) + startup.pss_mib([pid])
    return found


def show_parts(label, phases):
    """The median PSS of each kind of process over the rounds."""
    names = sorted({n for p in phases for n in p["parts"]})
    cells = []
    for name in names:
        values = [p["parts"].get(name, 0) for p in phases]
        cells.append((statistics.median(values), name))
    cells.sort(reverse=True)
    print(f"  {label}: " + ", ".join(f"{name} {mib:.0f}" for mib, name in cells) + " (MiB)")


def prepare_org(org, auto_sign_in):
    org.reset()
    org.config(auto_sign_in=auto_sign_in)
    org.rule(host=e2e.WEBINAR, path="/static/app.css", content_type="text/css",
             body="html, body { margin: 0; min-height: 100%; background: #2e7d32; }\n")


def webinar_shown(folder, window):
    x, y, w, h = window
    below = (x + 40, y + e2e.HEADER_HEIGHT + 20, w - 80, h - e2e.HEADER_HEIGHT - 40)
    e2e.wait_for("the webinar below the header",
                 lambda: e2e.share(e2e.Shot(folder, "webinar"), below, e2e.WEBINAR_RGB) > 0.9,
                 timeout=60, interval=0.5)


def one_round(binary, settle, org):
    prepare_org(org, auto_sign_in=True)
    folder = tempfile.mkdtemp(prefix="lumacast-memory-")
    home = os.path.join(folder, "home")
    os.mkdir(home, 0o700)
    client = e2e.Client(binary, home, folder,
                        {"LUMACAST_ACCESS_FILE": e2e.fakeorg.env("ACCESS_FILE")})
    try:
        main = e2e.main_window(client)
        x, y, w, h = main
        webinar_shown(folder, main)
        time.sleep(settle)
        webinar = measure(client.process)
        before_open = e2e.fakeorg.last_seq()
        e2e.click(x + w - 20 - 18, y + e2e.HEADER_HEIGHT // 2)
        e2e.wait_request("the panel's session check", before_open, e2e.WEBINAR, e2e.AUTH_PATH,
                         timeout=30)
        time.sleep(settle)
        panel = measure(client.process)
        client.check_running()
        return {"webinar": webinar, "panel": panel}
    finally:
        client.stop()
        shutil.rmtree(folder, ignore_errors=True)


CHROMIUM_FLAGS = ["--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--password-store=basic",
                  "--window-size=1360,900", "--window-position=0,0"]
if os.geteuid() == 0:
    # --test-type keeps the warning bar about --no-sandbox off the page.
    CHROMIUM_FLAGS += ["--no-sandbox", "--test-type"]


def trust_fake_ca(home):
    """Flags for Chromium to trust the fake organisation: its CA in a fresh NSS database."""
    if not shutil.which("certutil"):
        return ["--ignore-certificate-errors"]
    nssdb = "sql:" + os.path.join(home, ".pki", "nssdb")
    os.makedirs(os.path.join(home, ".pki", "nssdb"))
    subprocess.run(["certutil", "-N", "-d", nssdb, "--empty-password"], check=True)
    subprocess.run(["certutil", "-A", "-d", nssdb, "-n", "fake organisation", "-t", "C,,",
                    "-i", e2e.fakeorg.env("CA")], check=True)
    return []


def chromium_round(binary, settle, org):
    prepare_org(org, auto_sign_in=False)
    folder = tempfile.mkdtemp(prefix="lumacast-memory-")
    home = os.path.join(folder, "home")
    os.mkdir(home, 0o700)
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMACAST_ACCESS")}
    env.update({"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
                "GTK_A11Y": "none", "NO_AT_BRIDGE": "1"})
    command = ["dbus-run-session", "--", binary, f"--app=https://{e2e.WEBINAR}/",
               f"--user-data-dir={os.path.join(folder, 'profile')}", *CHROMIUM_FLAGS,
               *trust_fake_ca(home)]
    with open(os.path.join(folder, "chromium.log"), "wb") as log:
        process = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    try:
        def window():
            if process.poll() is not None:
                raise e2e.Failure(f"Chromium exited early with {process.returncode}")
            out = e2e.xdotool("search", "--onlyvisible", "--name", "^Webinar")
            return e2e.geometry(out.split()[0]) if out else None
        webinar_shown(folder, e2e.wait_for("Chromium's window", window, timeout=60))
        time.sleep(settle)
        return {"webinar": measure(process)}
    finally:
        e2e.stop_group(process)
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=3.0)
    parser.add_argument("--with-chromium", nargs="?", const="chromium", metavar="PATH",
                        help="add Chromium --app on the same page (default binary: chromium)")
    opts = parser.parse_args()
    binary = os.path.abspath(opts.client)
    chromium = opts.with_chromium and shutil.which(opts.with_chromium)
    if opts.with_chromium and not chromium:
        print(f"{opts.with_chromium} is not installed: left out", file=sys.stderr)
    org = e2e.fakeorg.Control()
    rounds, theirs, loads = [], [], []
    for round_no in range(opts.rounds):
        # The two go first in turn, so a drift in the machine's load hits both alike.
        if chromium and round_no % 2:
            theirs.append(chromium_round(chromium, opts.settle, org))
        rounds.append(one_round(binary, opts.settle, org))
        if chromium and not round_no % 2:
            theirs.append(chromium_round(chromium, opts.settle, org))
        loads.append(os.getloadavg()[0])
        r = rounds[-1]
        line = (f"round {round_no + 1} (load {loads[-1]:.1f}): "
                f"webinar {r['webinar']['pss']:.0f} MiB, {r['webinar']['web_processes']} web "
                f"processes; panel {r['panel']['pss']:.0f} MiB, {r['panel']['web_processes']} web "
                f"processes")
        if chromium:
            c = theirs[-1]["webinar"]
            line += (f"; chromium {c['pss']:.0f} MiB, {c['web_processes']} renderers; "
                     f"USS client {r['webinar']['uss']:.0f}, chromium {c['uss']:.0f} MiB; "
                     f"unique client {r['webinar']['unique'] or 0:.0f}, "
                     f"chromium {c['unique'] or 0:.0f} MiB")
        print(line, file=sys.stderr)
    print(f"{opts.rounds} rounds, load average {min(loads):.1f}-{max(loads):.1f} "
          f"(median {statistics.median(loads):.1f})")
    for phase in ("webinar", "panel"):
        pss = [r[phase]["pss"] for r in rounds]
        procs = sorted({r[phase]["web_processes"] for r in rounds})
        print(f"{phase:8} PSS median {statistics.median(pss):.0f} MiB "
              f"[{min(pss):.0f}-{max(pss):.0f}], web processes {procs}")
    added = [r["panel"]["pss"] - r["webinar"]["pss"] for r in rounds]
    print(f"the panel adds {statistics.median(added):.0f} MiB (median) "
          f"[{min(added):.0f}-{max(added):.0f}] over {opts.rounds} rounds")
    if chromium:
        pss = [t["webinar"]["pss"] for t in theirs]
        procs = sorted({t["webinar"]["web_processes"] for t in theirs})
        print(f"chromium PSS median {statistics.median(pss):.0f} MiB "
              f"[{min(pss):.0f}-{max(pss):.0f}], renderers {procs}")
        kinds = ("pss", "uss", "unique") if rounds[0]["webinar"]["unique"] else ("pss", "uss")
        for kind in kinds:
            ratios = [r["webinar"][kind] / t["webinar"][kind] for r, t in zip(rounds, theirs)]
            mine = statistics.median(r["webinar"][kind] for r in rounds)
            other = statistics.median(t["webinar"][kind] for t in theirs)
            label = {"pss": "PSS", "uss": "USS", "unique": "pages counted once"}[kind]
            print(f"client / chromium, webinar shown: {label} "
                  f"{statistics.median(ratios):.3f}x (median of the rounds) "
                  f"[{min(ratios):.3f}-{max(ratios):.3f}]; "
                  f"medians {mine:.0f} / {other:.0f} MiB")
    print("by process, median over the rounds:")
    show_parts("client, webinar shown", [r["webinar"] for r in rounds])
    show_parts("client, panel open", [r["panel"] for r in rounds])
    if chromium:
        show_parts("chromium, webinar shown", [t["webinar"] for t in theirs])


if __name__ == "__main__":
    main()
