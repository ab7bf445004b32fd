#!/usr/bin/env python3
"""Cold start of the client against a minimal WebKitGTK program: first paint, load, CPU, memory.

    python3 bench/startup/startup_bench.py CLIENT BASELINE [--rounds N] [--idle S]
        [--compare OTHER_CLIENT] [--json]

CLIENT is the built lumacast binary, BASELINE the built startup_minimal_webkit. Each round
starts every program once, in an order that rotates from round to round, in the same X display
and session bus, each with empty HOME and XDG folders (no website data, no caches of its own)
and the same environment. The baseline runs twice: as it is (the engine's default painting
path) and with WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 (the path the client picks on a machine
without a GPU), so that either way of painting has its own yardstick.

Per start:
- first paint: from the spawn to the first frame whose top strip (the page's header, rows
  4-35 of the window) shows the page's own pixels, i.e. is no longer one flat colour. The
  window is read straight from the X server (XGetImage of that strip) every few milliseconds.
- load: from the spawn to the debug line the program logs when its page has loaded.
- CPU: user + system seconds of the whole process tree (UI, web, network and helper
  processes) from the spawn until S seconds (default 4) after the first paint.
- PSS: the proportional set size of that tree at the same moment (smaps_rollup).

Without a display the script runs itself again under xvfb-run and dbus-run-session. This is a
benchmark, not a test: it prints medians, the spread and ratios against the baselines.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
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
PROBE_INTERVAL = 0.004
# Rows 4-35: inside the 56-pixel header, and above where a dialog centred on the window (the
# client's file picker, which opens at once without an access file) may cover it.
STRIP_TOP, STRIP_HEIGHT = 4, 32
# A painted header holds text and an icon: this many pixels off the strip's main colour.
PAINTED_PIXELS = 40


def rerun_with_display():
    for tool in ("xvfb-run", "dbus-run-session"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed to run without a display")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__), *sys.argv[1:]]
    os.execvp(command[0], command)


# --- the X server, through Xlib -------------------------------------------------------------

class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p),
                ("create_image", ctypes.c_void_p),
                ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong),
                ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long), ("override_redirect", ctypes.c_int),
                ("screen", ctypes.c_void_p)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)


class Screen:
    """Finds a program's main window and reads the top strip of it."""

    def __init__(self):
        path = ctypes.util.find_library("X11")
        if not path:
            sys.exit("libX11 is needed to read the window's pixels")
        x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                           ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.restype = ctypes.c_void_p
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            sys.exit("cannot open the X display")
        self.root = x.XDefaultRootWindow(self.display)
        # A window that goes away between two requests is no reason to stop.
        self._ignore = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda d, e: 0)
        x.XSetErrorHandler(self._ignore)

    def main_window(self):
        """The first mapped top-level window of at least 600 x 400, with its size."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self.x.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                                 ctypes.byref(children), ctypes.byref(count)):
            return None
        try:
            for i in range(count.value):
                attrs = XWindowAttributes()
                if not self.x.XGetWindowAttributes(self.display, children[i], ctypes.byref(attrs)):
                    continue
                if attrs.map_state == IS_VIEWABLE and attrs.width >= 600 and attrs.height >= 400:
                    return children[i], attrs.width
        finally:
            if children:
                self.x.XFree(children)
        return None

    def strip_painted(self, window, width):
        """Whether the window's top strip shows more than one flat colour."""
        image = self.x.XGetImage(self.display, window, 0, STRIP_TOP, width, STRIP_HEIGHT,
                                 ALL_PLANES, Z_PIXMAP)
        if not image:
            return False
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                sys.exit(f"the probe reads 32-bit pixels, the display has {img.bits_per_pixel}")
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        finally:
            image.contents.destroy_image(image)
        # Measured against the strip's left edge, which is page margin once painted.
        pixels = memoryview(raw).cast("I").tolist()
        return len(pixels) - pixels.count(pixels[0]) >= PAINTED_PIXELS


# --- the process tree -----------------------------------------------------------------------

def process_tree(root_pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    tree, todo = [], [root_pid]
    while todo:
        pid = todo.pop()
        tree.append(pid)
        todo.extend(children.get(pid, []))
    return tree


def cpu_seconds(pids):
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        # utime, stime, cutime, cstime: the finished children's time counts too.
        total += sum(int(v) for v in fields[11:15])
    return total / ticks


def pss_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            continue
    return total / 1024


def web_processes(pids):
    count = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/comm") as f:
                count += f.read().strip() == "WebKitWebProces"
        except OSError:
            continue
    return count


# --- one start ------------------------------------------------------------------------------

def measured_start(screen, binary, marker, extra_env, idle):
    """Times one cold start; answers first paint, load, CPU seconds and PSS."""
    home = tempfile.mkdtemp(prefix="lumacast-startup-")
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMACAST_ACCESS")}
    env.pop("WEBKIT_SKIA_ENABLE_CPU_RENDERING", None)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "G_MESSAGES_DEBUG": "lumacast baseline",
        "NO_AT_BRIDGE": "1",
    })
    env.update(extra_env)
    started = time.monotonic()
    # GLib writes debug messages to stdout; the two streams are read as one.
    process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    os.set_blocking(process.stdout.fileno(), False)
    try:
        pending = b""
        loaded = painted = None
        window = None
        deadline = started + START_TIMEOUT
        while loaded is None or painted is None:
            now = time.monotonic()
            if now > deadline:
                raise RuntimeError(f"{binary}: no first paint or no load within {START_TIMEOUT:.0f} s")
            try:
                chunk = os.read(process.stdout.fileno(), 65536)
            except BlockingIOError:
                chunk = None
            if chunk == b"":
                raise RuntimeError(f"{binary} exited with {process.wait()} before the page loaded")
            if chunk and loaded is None:
                pending += chunk
                if marker in pending:
                    loaded = now - started
                pending = pending[-len(marker):]
            if painted is None:
                window = window or screen.main_window()
                if window and screen.strip_painted(*window):
                    painted = time.monotonic() - started
            time.sleep(PROBE_INTERVAL)
        time.sleep(max(0.0, started + painted + idle - time.monotonic()))
        tree = process_tree(process.pid)
        return {"paint": painted, "load": loaded, "cpu": cpu_seconds(tree), "pss": pss_mib(tree),
                "web_processes": web_processes(tree)}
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


# --- the report -----------------------------------------------------------------------------

# key, label, scale, unit, decimals
METRICS = [("paint", "first paint", 1000, "ms", 0), ("load", "load finished", 1000, "ms", 0),
           ("cpu", "CPU start+idle", 1, "s", 2), ("pss", "PSS", 1, "MiB", 0)]


def spread(values):
    """Median and the interquartile range, as (median, q1, q3)."""
    if len(values) < 2:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return statistics.median(values), q[0], q[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client")
    parser.add_argument("baseline")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--idle", type=float, default=4.0,
                        help="seconds after the first paint until CPU and PSS are read")
    parser.add_argument("--compare", metavar="CLIENT",
                        help="another build of the client (e.g. before a change), run alike")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    opts = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        rerun_with_display()

    screen = Screen()
    client, baseline = os.path.abspath(opts.client), os.path.abspath(opts.baseline)
    programs = {
        "client": (client, MARKERS["client"], {}),
        "baseline": (baseline, MARKERS["baseline"], {}),
        "baseline-cpu": (baseline, MARKERS["baseline"], {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}),
    }
    if opts.compare:
        programs["compare"] = (os.path.abspath(opts.compare), MARKERS["client"], {})
    names = list(programs)
    # One unmeasured start each first: the first run on a machine pays for loading the
    # shared libraries from disk, which says nothing about either program.
    for name in names:
        binary, marker, extra = programs[name]
        measured_start(screen, binary, marker, extra, 0.5)

    results = {name: [] for name in names}
    ratios = {other: {m: [] for m, *_ in METRICS} for other in names[1:]}
    loads = []
    for round_no in range(opts.rounds):
        # Rotate who goes first, so a drift in the machine's load hits all alike.
        order = names[round_no % len(names):] + names[:round_no % len(names)]
        this_round = {}
        for name in order:
            binary, marker, extra = programs[name]
            this_round[name] = measured_start(screen, binary, marker, extra, opts.idle)
            results[name].append(this_round[name])
        loads.append(os.getloadavg()[0])
        for other in names[1:]:
            for m, *_ in METRICS:
                ratios[other][m].append(this_round["client"][m] / this_round[other][m])
        line = "  ".join(f"{n} paint {this_round[n]['paint'] * 1000:6.0f} ms "
                         f"cpu {this_round[n]['cpu']:4.2f} s pss {this_round[n]['pss']:5.0f} MiB"
                         for n in names)
        print(f"round {round_no + 1} (load {loads[-1]:.1f}): {line}", file=sys.stderr)

    summary = {"rounds": opts.rounds, "idle_s": opts.idle,
               "load_average": {"min": min(loads), "max": max(loads)}, "programs": {}, "ratios": {}}
    for name in names:
        summary["programs"][name] = {
            m: dict(zip(("median", "q1", "q3"),
                        (round(v * scale, digits)
                         for v in spread([r[m] for r in results[name]]))))
            for m, _, scale, _, digits in METRICS}
        summary["programs"][name]["web_processes"] = max(r["web_processes"] for r in results[name])
    for other in names[1:]:
        summary["ratios"][other] = {
            m: dict(zip(("median", "q1", "q3"), (round(v, 3) for v in spread(ratios[other][m]))))
            for m, *_ in METRICS}

    if opts.json:
        print(json.dumps(summary))
        return
    print(f"{opts.rounds} rounds, load average {min(loads):.1f}-{max(loads):.1f}; "
          f"median [interquartile range]")
    for name in names:
        p = summary["programs"][name]
        cells = "  ".join(f"{label} {p[m]['median']:g} [{p[m]['q1']:g}-{p[m]['q3']:g}] {unit}"
                          for m, label, _, unit, _ in METRICS)
        print(f"  {name:13} {cells}  web processes {p['web_processes']}")
    for other in names[1:]:
        r = summary["ratios"][other]
        cells = "  ".join(f"{label} {r[m]['median']:.3f}x [{r[m]['q1']:.3f}-{r[m]['q3']:.3f}]"
                          for m, label, *_ in METRICS)
        print(f"  client / {other:13} {cells}")


if __name__ == "__main__":
    main()
