#!/usr/bin/env python3
"""Cold start of the client against a minimal WebKitGTK program: first paint, load, CPU, memory.

    python3 bench/startup/startup_bench.py CLIENT BASELINE [--rounds N] [--idle S]
        [--compare OTHER_CLIENT] [--with-chromium[=PATH]] [--with-epiphany[=PATH]] [--json]

CLIENT is the built lumacast binary, BASELINE the built startup_minimal_webkit. Each round
starts every program once, in an order that rotates from round to round, in the same X display
and session bus, each with empty HOME and XDG folders (no website data, no caches of its own)
and the same environment. The baseline runs three times: as it is (the engine's default
painting path), with WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 (the web process paints on the CPU,
the engine's compositor still runs on GL), and with that and without the compositor
(BASELINE_NO_COMPOSITING), which is the path the client's local pages take on a machine
without a GPU; so that each way of painting has its own yardstick. A fourth start of it,
"baseline-floor", is the engine's floor for the client itself: that path, the client's own
page (ui/, read from its folder) and the engine's web-process sandbox
(BASELINE_SANDBOX), which the client keeps on; what the client takes beyond it is its own.

With --with-chromium and --with-epiphany, two browsers join the rounds: Chromium as an app
window (--app, a fresh --user-data-dir, the flags that keep it off the network) and Epiphany
(a fresh --profile, ad blocking, safe browsing and session restore off through a keyfile
settings backend). Both show a copy of the client's own main page (ui/), served to each of them
alike by a plain HTTP server on the loopback; without the client's bridge the page shows its
header and the line it shows outside the client. A browser that is not installed is left out
with a note; Epiphany is not in the setup script (`apt-get install epiphany-browser`). As
root, Chromium runs with --no-sandbox (it refuses root otherwise), while the client and
Epiphany keep the engine's sandbox. A browser may draw its own bars above the page (Epiphany
its toolbar), so an unmeasured first start of each shows a flat-coloured page and the probe
finds where the page sits in the window; its strip is then the page's rows 4-35, as for the
other programs. The browsers log no load-finished line, so their "load" stays empty.

Per start:
- first paint: from the spawn to the first frame whose top strip (the page's header, rows
  4-35 of the window) shows the page's own pixels, i.e. is no longer one flat colour. The
  window is read straight from the X server (XGetImage of that strip) every few milliseconds.
- load: from the spawn to the debug line the program logs when its page has loaded.
- CPU: user + system seconds of the whole process tree (UI, web, network and helper
  processes) from the spawn until S seconds (default 4) after the first paint.
- PSS: the proportional set size of that tree at the same moment (smaps_rollup).

Without a display the script runs itself again on an X server of its own
(tests/support/with-display.sh) and under dbus-run-session. This is a benchmark, not a test:
it prints medians, the spread and ratios against the baselines.
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "app_e2e"))
from process_group import process_tree, stop_group  # noqa: E402

UI_FOLDER = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                         "ui"))
WITH_DISPLAY = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                            "tests", "support", "with-display.sh"))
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
    for tool in ("Xvfb", "xauth", "dbus-run-session"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is needed to run without a display")
    command = ["bash", WITH_DISPLAY, "-s", "-screen 0 1600x1000x24", "dbus-run-session", "--",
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

    def pixels(self, window, x, y, width, height):
        """The box's pixels, row by row, as 0xRRGGBB values; None while it cannot be read."""
        image = self.x.XGetImage(self.display, window, x, y, width, height, ALL_PLANES, Z_PIXMAP)
        if not image:
            return None
        try:
            img = image.contents
            if img.bits_per_pixel != 32:
                sys.exit(f"the probe reads 32-bit pixels, the display has {img.bits_per_pixel}")
            raw = ctypes.string_at(img.data, img.bytes_per_line * img.height)
            stride = img.bytes_per_line // 4
        finally:
            image.contents.destroy_image(image)
        words = memoryview(raw).cast("I").tolist()
        return [[p & 0xFFFFFF for p in words[row * stride:row * stride + width]]
                for row in range(height)]

    def strip_painted(self, window, width, area=None):
        """Whether the page's top strip shows more than one flat colour. area is where the
        page sits in the window, (x, y, width); None is the whole window from its top."""
        x, y, w = area or (0, 0, width)
        rows = self.pixels(window, x, y + STRIP_TOP, w, STRIP_HEIGHT)
        if not rows:
            return False
        pixels = [p for row in rows for p in row]
        # Measured against the strip's left edge, which is page margin once painted.
        return len(pixels) - pixels.count(pixels[0]) >= PAINTED_PIXELS

    def page_area(self, window, width, colour):
        """Where a page painted all in colour sits in the window, as (x, y, width); None
        until it shows."""
        attrs = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(attrs)):
            return None
        rows = self.pixels(window, 0, 0, width, attrs.height)
        if not rows:
            return None
        middle = width // 2
        top = next((y for y, row in enumerate(rows) if row[middle] == colour), None)
        if top is None or top + 100 > len(rows):
            return None
        row = rows[top + 50]
        left = next(x for x in range(middle, -1, -1) if x == 0 or row[x - 1] != colour)
        right = next(x for x in range(middle, width + 1) if x == width or row[x] != colour)
        return left, top, right - left


# --- the process tree -----------------------------------------------------------------------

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
                comm = f.read().strip()
            if comm == "WebKitWebProces":
                count += 1
            elif comm.startswith("chrom"):
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    count += b"--type=renderer" in f.read()
        except OSError:
            continue
    return count


# --- the programs ---------------------------------------------------------------------------

# The flat colour of the page that shows where a browser puts its page in its window.
CALIBRATION_COLOUR = 0xFF00FF
CALIBRATION_PAGE = ("<!doctype html><html><head><title>Page area</title></head>"
                    "<body style=\"margin:0;background:#ff00ff;min-height:100vh\"></body></html>")
WINDOW_SIZE = (1360, 900)


class Program:
    """One program in the rounds: how to start it in a fresh home, and where its page is."""

    def __init__(self, name, command, marker=None, env=None, prepare=None, browser=False):
        self.name = name
        self.command = command  # (home, page) -> argv; page is a path on the page server
        self.marker = marker  # the log line that says the page has loaded, if it logs one
        self.env = env or {}
        self.prepare = prepare  # (home) -> None, writes the fresh profile's settings
        self.browser = browser
        # Where the page sits in the window, (x, y, width); None: the whole window from the top.
        self.area = None


def chromium_program(binary, server):
    def command(home, page):
        return [binary, f"--app={server}/{page}", f"--user-data-dir={home}/chromium",
                f"--window-size={WINDOW_SIZE[0]},{WINDOW_SIZE[1]}", "--window-position=0,0",
                *CHROMIUM_QUIET_FLAGS]
    return Program("chromium", command, browser=True)


# Keep Chromium off the network and out of first-run screens. Root needs --no-sandbox, and
# --test-type keeps the warning bar about that flag from pushing the page down.
CHROMIUM_QUIET_FLAGS = ["--no-first-run", "--no-default-browser-check",
                        "--disable-background-networking", "--disable-component-update",
                        "--disable-sync", "--password-store=basic"]
if os.geteuid() == 0:
    CHROMIUM_QUIET_FLAGS += ["--no-sandbox", "--test-type"]


def epiphany_program(binary, server):
    def prepare(home):
        folder = os.path.join(home, "config", "glib-2.0", "settings")
        os.makedirs(folder)
        with open(os.path.join(folder, "keyfile"), "w") as f:
            f.write("[org/gnome/epiphany]\nrestore-session-policy='never'\nask-for-default=false\n"
                    "[org/gnome/epiphany/web]\nenable-adblock=false\nenable-safe-browsing=false\n"
                    "[org/gnome/epiphany/state]\n"
                    f"window-size=({WINDOW_SIZE[0]}, {WINDOW_SIZE[1]})\n"
                    "is-maximized=false\n")

    def command(home, page):
        return [binary, f"--profile={home}/epiphany", f"{server}/{page}"]
    return Program("epiphany", command, env={"GSETTINGS_BACKEND": "keyfile"}, prepare=prepare,
                   browser=True)


class PageServer:
    """A copy of the client's main page (and the calibration page) on a loopback HTTP server."""

    def __init__(self, ui_folder):
        self.folder = tempfile.mkdtemp(prefix="lumacast-startup-page-")
        shutil.copytree(ui_folder, os.path.join(self.folder, "ui"))
        with open(os.path.join(self.folder, "calibrate.html"), "w") as f:
            f.write(CALIBRATION_PAGE)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        self.process = subprocess.Popen(
            [sys.executable, "-m", "http.server", "--bind", "127.0.0.1", "--directory",
             self.folder, str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    self.close()
                    sys.exit("the page server did not start")
                time.sleep(0.05)

    def close(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


# --- one start ------------------------------------------------------------------------------

def start_program(program, home, page):
    env = {k: v for k, v in os.environ.items() if not k.startswith("LUMACAST_ACCESS")}
    for name in ("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "BASELINE_NO_COMPOSITING", "BASELINE_SANDBOX",
                 "BASELINE_PAGE_DIR"):
        env.pop(name, None)
    env.update({
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        # A fresh runtime folder too, as a desktop session has: Epiphany's sandboxed web
        # process cannot reach its UI process without one.
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
        "G_MESSAGES_DEBUG": "lumacast baseline",
        "NO_AT_BRIDGE": "1",
    })
    env.update(program.env)
    os.mkdir(env["XDG_RUNTIME_DIR"], 0o700)
    if program.prepare:
        program.prepare(home)
    # GLib writes debug messages to stdout; the two streams are read as one.
    process = subprocess.Popen(program.command(home, page), env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True)
    os.set_blocking(process.stdout.fileno(), False)
    return process


def stop_program(process):
    # Its own process group: its web and network processes go with it.
    stop_group(process)
    process.stdout.close()
    # A browser's helpers may outlive the group leader for a moment; none may run into the
    # next start.
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def drain(process):
    try:
        chunk = os.read(process.stdout.fileno(), 65536)
    except BlockingIOError:
        return None
    if chunk == b"":
        raise RuntimeError(f"{process.args[0]} exited with {process.wait()} before its page showed")
    return chunk


def find_page_area(screen, program):
    """Starts a browser once on the flat-coloured page and answers where the page sits."""
    home = tempfile.mkdtemp(prefix="lumacast-startup-")
    process = start_program(program, home, "calibrate.html")
    try:
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            drain(process)
            window = screen.main_window()
            area = window and screen.page_area(*window, CALIBRATION_COLOUR)
            if area:
                # A moment longer, in case the window was still settling its size.
                time.sleep(1.0)
                window = screen.main_window()
                return window and screen.page_area(*window, CALIBRATION_COLOUR) or area
            time.sleep(0.05)
        raise RuntimeError(f"{program.name}: the flat page did not show within "
                           f"{START_TIMEOUT:.0f} s")
    finally:
        stop_program(process)
        shutil.rmtree(home, ignore_errors=True)


def measured_start(screen, program, idle):
    """Times one cold start; answers first paint, load, CPU seconds and PSS."""
    home = tempfile.mkdtemp(prefix="lumacast-startup-")
    started = time.monotonic()
    process = start_program(program, home, "ui/index.html")
    marker = program.marker
    try:
        pending = b""
        loaded = painted = None
        window = None
        deadline = started + START_TIMEOUT
        while (marker and loaded is None) or painted is None:
            now = time.monotonic()
            if now > deadline:
                raise RuntimeError(f"{program.name}: no first paint or no load within "
                                   f"{START_TIMEOUT:.0f} s")
            chunk = drain(process)
            if chunk and marker and loaded is None:
                pending += chunk
                if marker in pending:
                    loaded = now - started
                pending = pending[-len(marker):]
            if painted is None:
                window = window or screen.main_window()
                if window and screen.strip_painted(*window, program.area):
                    painted = time.monotonic() - started
            time.sleep(PROBE_INTERVAL)
        time.sleep(max(0.0, started + painted + idle - time.monotonic()))
        tree = process_tree(process.pid)
        return {"paint": painted, "load": loaded, "cpu": cpu_seconds(tree), "pss": pss_mib(tree),
                "web_processes": web_processes(tree)}
    finally:
        stop_program(process)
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


def find_browser(wanted, default):
    """The browser's binary for --with-NAME[=PATH], or None with a note when it is missing."""
    if wanted is None:
        return None
    found = shutil.which(wanted if wanted != "" else default)
    if not found:
        print(f"{wanted or default} is not installed: left out", file=sys.stderr)
    return found


def summarise(values):
    values = [v for v in values if v is not None]
    return spread(values) if values else None


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("client")
    parser.add_argument("baseline")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--idle", type=float, default=4.0,
                        help="seconds after the first paint until CPU and PSS are read")
    parser.add_argument("--compare", metavar="CLIENT",
                        help="another build of the client (e.g. before a change), run alike")
    parser.add_argument("--with-chromium", nargs="?", const="", metavar="PATH",
                        help="add Chromium as an app window (default binary: chromium)")
    parser.add_argument("--with-epiphany", nargs="?", const="", metavar="PATH",
                        help="add Epiphany (default binary: epiphany)")
    parser.add_argument("--json", action="store_true", help="print the summary as JSON")
    opts = parser.parse_args()
    if not os.environ.get("DISPLAY") or not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        rerun_with_display()

    screen = Screen()
    client, baseline = os.path.abspath(opts.client), os.path.abspath(opts.baseline)
    programs = [
        Program("client", lambda home, page: [client], MARKERS["client"]),
        Program("baseline", lambda home, page: [baseline], MARKERS["baseline"]),
        Program("baseline-cpu", lambda home, page: [baseline], MARKERS["baseline"],
                {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1"}),
        Program("baseline-direct", lambda home, page: [baseline], MARKERS["baseline"],
                {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "BASELINE_NO_COMPOSITING": "1"}),
        Program("baseline-floor", lambda home, page: [baseline], MARKERS["baseline"],
                {"WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1", "BASELINE_NO_COMPOSITING": "1",
                 "BASELINE_SANDBOX": "1", "BASELINE_PAGE_DIR": UI_FOLDER}),
    ]
    if opts.compare:
        compare = os.path.abspath(opts.compare)
        programs.append(Program("compare", lambda home, page: [compare], MARKERS["client"]))
    chromium = find_browser(opts.with_chromium, "chromium")
    epiphany = find_browser(opts.with_epiphany, "epiphany")
    server = None
    if chromium or epiphany:
        server = PageServer(UI_FOLDER)
        if chromium:
            programs.append(chromium_program(chromium, server.url))
        if epiphany:
            programs.append(epiphany_program(epiphany, server.url))
    try:
        run(opts, screen, programs)
    finally:
        if server:
            server.close()


def run(opts, screen, programs):
    names = [p.name for p in programs]
    # One unmeasured start each first: the first run on a machine pays for loading the
    # shared libraries from disk, which says nothing about either program. A browser's is the
    # one that finds where it puts its page.
    for program in programs:
        if program.browser:
            program.area = find_page_area(screen, program)
            print(f"{program.name}: the page sits at x {program.area[0]}, y {program.area[1]}, "
                  f"{program.area[2]} wide", file=sys.stderr)
        else:
            measured_start(screen, program, 0.5)

    results = {name: [] for name in names}
    ratios = {other: {m: [] for m, *_ in METRICS} for other in names[1:]}
    loads = []
    for round_no in range(opts.rounds):
        # Rotate who goes first, so a drift in the machine's load hits all alike.
        shift = round_no % len(programs)
        order = programs[shift:] + programs[:shift]
        this_round = {}
        for program in order:
            this_round[program.name] = measured_start(screen, program, opts.idle)
            results[program.name].append(this_round[program.name])
            loads.append(os.getloadavg()[0])
        for other in names[1:]:
            for m, *_ in METRICS:
                mine, theirs = this_round["client"][m], this_round[other][m]
                if mine is not None and theirs is not None:
                    ratios[other][m].append(mine / theirs)
        line = "  ".join(f"{n} paint {this_round[n]['paint'] * 1000:6.0f} ms "
                         f"cpu {this_round[n]['cpu']:4.2f} s pss {this_round[n]['pss']:5.0f} MiB"
                         for n in names)
        print(f"round {round_no + 1} (load {loads[-1]:.1f}): {line}", file=sys.stderr)

    summary = {"rounds": opts.rounds, "idle_s": opts.idle,
               "load_average": {"min": min(loads), "max": max(loads),
                                "median": round(statistics.median(loads), 1)},
               "programs": {}, "ratios": {}}
    for name in names:
        summary["programs"][name] = {}
        for m, _, scale, _, digits in METRICS:
            quartiles = summarise([r[m] for r in results[name]])
            if quartiles:
                summary["programs"][name][m] = dict(zip(
                    ("median", "q1", "q3"), (round(v * scale, digits) for v in quartiles)))
        summary["programs"][name]["web_processes"] = max(r["web_processes"] for r in results[name])
    for other in names[1:]:
        summary["ratios"][other] = {}
        for m, *_ in METRICS:
            quartiles = summarise(ratios[other][m])
            if quartiles:
                summary["ratios"][other][m] = dict(zip(("median", "q1", "q3"),
                                                       (round(v, 3) for v in quartiles)))

    # Where the engine's own floor stands against each browser: the minimal window's ratios.
    summary["floor"] = {}
    for browser in (p.name for p in programs if p.browser):
        for base in ("baseline", "baseline-cpu", "baseline-direct", "baseline-floor"):
            values = [b["paint"] / c["paint"] for b, c in zip(results[base], results[browser])]
            summary["floor"][f"{base} / {browser}"] = dict(zip(
                ("median", "q1", "q3"), (round(v, 3) for v in spread(values))))

    if opts.json:
        print(json.dumps(summary))
        return
    print(f"{opts.rounds} rounds, load average {min(loads):.1f}-{max(loads):.1f} "
          f"(median {statistics.median(loads):.1f}); median [interquartile range]")
    for name in names:
        p = summary["programs"][name]
        cells = "  ".join(f"{label} {p[m]['median']:g} [{p[m]['q1']:g}-{p[m]['q3']:g}] {unit}"
                          for m, label, _, unit, _ in METRICS if m in p)
        print(f"  {name:15} {cells}  web processes {p['web_processes']}")
    for other in names[1:]:
        r = summary["ratios"][other]
        cells = "  ".join(f"{label} {r[m]['median']:.3f}x [{r[m]['q1']:.3f}-{r[m]['q3']:.3f}]"
                          for m, label, *_ in METRICS if m in r)
        print(f"  client / {other:15} {cells}")
    for pair, r in summary["floor"].items():
        print(f"  {pair:27} first paint {r['median']:.3f}x [{r['q1']:.3f}-{r['q3']:.3f}]")


if __name__ == "__main__":
    main()
