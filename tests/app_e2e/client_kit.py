"""Driving the real client under Xvfb against the fake organisation: waits and checks, the
fake organisation's request log, X windows, clicks and screenshots, the client as a process
with a private home, and a run of one case in a fresh folder."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fakeorg  # noqa: E402
from process_group import stop_group  # noqa: E402

SIGN_IN_TITLE = "Sign in to Lumacast"
PICKER_TITLE = "Select a Lumacast configuration file"
HEADER_HEIGHT = 56
PANEL_WIDTH = 352
# The webinar page is painted in this colour, so its area is easy to find on a screenshot.
WEBINAR_RGB = (0x2E, 0x7D, 0x32)
ACCENT_RGB = (0xB9, 0x39, 0x16)
APP_DIR = "tech.vornik.lumacast.desktop"


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


def busyness():
    """How many times over the machine's cores are asked for (at least 1): on a machine that
    busy, everything the client does takes about that many times longer."""
    return max(1.0, os.getloadavg()[0] / (os.cpu_count() or 1))


def wait_for(what, probe, timeout=20.0, interval=0.1):
    """Calls probe until it returns something truthy; fails after timeout seconds of an idle
    machine's time: while the machine is busier than it has cores, the ceiling stretches."""
    used = 0.0
    started = last = time.monotonic()
    while True:
        value = probe()
        if value:
            return value
        now = time.monotonic()
        used += (now - last) / busyness()
        last = now
        if used > timeout:
            raise Failure(f"timed out after {timeout:.0f} s ({now - started:.0f} s on this "
                          f"machine) waiting for {what}")
        time.sleep(interval)


# One thread each: the OpenMP threads of ImageMagick and tesseract spin while they wait, and
# several runs at once on a loaded machine then take minutes instead of a fraction of a second.
TOOL_ENV = dict(os.environ, OMP_THREAD_LIMIT="1", MAGICK_THREAD_LIMIT="1")


def run_tool(command, timeout, **options):
    """Runs a helper program (X tools, ImageMagick, tesseract); its ceiling, timeout seconds on
    an idle machine, stretches as the waits' do."""
    return subprocess.run(command, timeout=timeout * busyness(), env=TOOL_ENV, **options)


def settle(seconds):
    """Gives the client time to do what it would do (for a check that it did not), as long as
    an idle machine's `seconds` take on this one."""
    time.sleep(seconds * busyness())


# --- the request log ----------------------------------------------------------------------

HOST = fakeorg.env("HOST")
HASH = fakeorg.env("HASH")
WEBINAR = f"webinar.{HOST}"
KEYCLOAK = f"keycloak.{HOST}"
SSOPWA = f"ssopwa.{HOST}"
FOREIGN = fakeorg.env("FOREIGN")
AUTH_PATH = "/call/api/auth/"
KEYCLOAK_AUTH_PATH = "/realms/master/protocol/openid-connect/auth"
KEYCLOAK_POST_PATH = "/realms/master/login-actions/authenticate"


def requests(since, host=None, path=None, method=None):
    return [e for e in fakeorg.read_log(since=since, host=host, path=path)
            if method is None or e["method"] == method]


def wait_request(what, since, host, path, method=None, timeout=20.0, where=None):
    def probe():
        found = [e for e in requests(since, host, path, method) if where is None or where(e)]
        return found[0] if found else None
    return wait_for(what, probe, timeout)


def cookies_of(entry):
    jar = {}
    for value in fakeorg.header(entry, "cookie"):
        for part in value.split(";"):
            name, sep, val = part.strip().partition("=")
            if sep:
                jar.setdefault(name, val)
    return jar


def check_hash(entry, present=True):
    values = fakeorg.header(entry, "velbit-hash")
    if present:
        check(values == [HASH], f"{entry['url']} carried velbit-hash {values}, expected the test hash")
    else:
        check(values == [], f"{entry['url']} carried velbit-hash {values}, expected none")


# --- X: windows, clicks, screenshots --------------------------------------------------------

def xdotool(*args):
    out = run_tool(["xdotool", *args], 10, capture_output=True, text=True)
    return out.stdout if out.returncode == 0 else None


def find_window(title):
    out = xdotool("search", "--onlyvisible", "--name", f"^{re.escape(title)}$")
    ids = out.split() if out else []
    return ids[0] if ids else None


def geometry(window):
    """(x, y, width, height) of the window, or None when it is gone (it may close between
    two probes)."""
    out = xdotool("getwindowgeometry", "--shell", window) if window else None
    values = dict(line.split("=", 1) for line in (out or "").split() if "=" in line)
    try:
        return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    except (KeyError, ValueError):
        return None


def click(x, y):
    check(xdotool("mousemove", "--sync", str(x), str(y), "click", "1") is not None,
          f"xdotool could not click at {x},{y}")


class Shot:
    """A root-window screenshot as RGB rows."""

    def __init__(self, folder, name):
        self.path = os.path.join(folder, name + ".png")
        run_tool(["import", "-window", "root", self.path], 20, check=True)
        ppm = run_tool(["convert", self.path, "-depth", "8", "ppm:-"], 20, check=True,
                       capture_output=True).stdout
        # P6 header: magic, width, height, maxval, each followed by whitespace.
        fields = ppm.split(maxsplit=4)
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = fields[4]

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.data[i:i + 3])

    def crop(self, folder, name, box):
        """Writes the box (x, y, w, h) as its own image and returns its path."""
        x, y, w, h = box
        path = os.path.join(folder, name + ".png")
        run_tool(["convert", self.path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", path], 20,
                 check=True)
        return path


def close_to(rgb, want, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(rgb, want))


def share(shot, box, want):
    """The share of the box's pixels (sampled every 4 px) that have the colour want."""
    x0, y0, w, h = box
    hits = total = 0
    for y in range(y0, y0 + h, 4):
        for x in range(x0, x0 + w, 4):
            total += 1
            hits += close_to(shot.pixel(x, y), want)
    return hits / max(total, 1)


def ocr(image_path, light_on_dark=False):
    """The text tesseract reads in an image, scaled up first for the small UI fonts."""
    big = image_path[:-4] + "-x3.png"
    extra = ["-negate"] if light_on_dark else []
    run_tool(["convert", image_path, "-resize", "300%", "-colorspace", "Gray", *extra, big], 20,
             check=True)
    out = run_tool(["tesseract", big, "-", "--psm", "6"], 60, capture_output=True, text=True)
    return " ".join(out.stdout.split())


# --- the client -----------------------------------------------------------------------------

class Client:
    """The client in a process group of its own, on a session bus of its own unless `own_bus`
    is false (it then uses the caller's, and the group holds only the client and what it
    starts); started in `cwd` (default: the caller's working folder). A variable that
    `env_extra` sets to None is taken out of the client's environment. A client `cut_short`
    is ended while its web processes may still be starting (see glib_criticals). `args` go
    on the command line."""

    def __init__(self, binary, home, folder, env_extra=None, name="client", own_bus=True,
                 cwd=None, cut_short=False, args=()):
        env = {k: v for k, v in os.environ.items() if not k.startswith("LUMACAST_ACCESS")}
        env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
            "GTK_A11Y": "none",
            "NO_AT_BRIDGE": "1",
        })
        env.update(env_extra or {})
        env = {k: v for k, v in env.items() if v is not None}
        self.output_path = os.path.join(folder, name + ".log")
        self.output = open(self.output_path, "wb")
        CLIENT_OUTPUTS.append((self.output_path, cut_short))
        command = [binary, *args]
        if own_bus and shutil.which("dbus-run-session"):
            command = ["dbus-run-session", "--"] + command
        # Its own process group, so stopping it also stops its web and network processes.
        self.process = subprocess.Popen(command, env=env, stdout=self.output,
                                        stderr=subprocess.STDOUT, start_new_session=True,
                                        cwd=cwd)

    def check_running(self):
        code = self.process.poll()
        check(code is None, f"the client exited early with {code} (see {self.output_path})")

    def stop(self):
        if self.process.poll() is None:
            stop_group(self.process)
        self.output.close()


def main_window(client):
    def probe():
        client.check_running()
        return geometry(find_window("Lumacast"))
    return wait_for("the main window", probe, timeout=30)


def status_text(shot, folder, name, main):
    """OCR of the main page's work area (below the header)."""
    x, y, w, h = main
    return ocr(shot.crop(folder, name, (x, y + HEADER_HEIGHT, w, h - HEADER_HEIGHT)))


# --- a run ----------------------------------------------------------------------------------

# The output of every client a run started (the client's and its engine processes' stderr),
# and whether it was cut short.
CLIENT_OUTPUTS = []
GLIB_CRITICAL = re.compile(rb"[^\n]*CRITICAL \*\*: [^\n]*")
# A web process the client ends while it still sets up its accessibility connection (over
# the engine's D-Bus proxy, which ends with the client) logs GIO's criticals for the closed
# connection, and a g_object_ref one from a D-Bus reply that comes after its object: the
# engine's own, in its main loop, with no client code on the stack.
WEB_PROCESS = b"(WebKitWebProcess:"


def glib_criticals():
    """The GLib critical warnings in the output of the run's clients: each is a fault (a
    failed precondition in the client, a library or the web process), even when the run
    otherwise passes; but for a web process's, in a client cut short."""
    found = []
    for path, cut_short in CLIENT_OUTPUTS:
        with open(path, "rb") as f:
            found += [m.group(0).decode(errors="replace") for m in GLIB_CRITICAL.finditer(f.read())
                      if not (cut_short and m.group(0).lstrip().startswith(WEB_PROCESS))]
    return found


def run_in_fresh_folder(name, run, binary, prefix, kept="screenshots and client output"):
    """Runs `run(binary, home, folder, org)` against a reset fake organisation in a fresh
    folder (named from `prefix`) with a private home; the folder goes when it passed, unless
    LUMACAST_APP_E2E_KEEP=1. Answers the exit code."""
    org = fakeorg.Control()
    org.reset()
    folder = tempfile.mkdtemp(prefix=prefix)
    home = os.path.join(folder, "home")
    os.mkdir(home, 0o700)
    ok = False
    CLIENT_OUTPUTS.clear()
    try:
        run(os.path.abspath(binary), home, folder, org)
        criticals = glib_criticals()
        check(not criticals, f"GLib criticals in the client's output: {criticals[:3]}")
        ok = True
        print(f"{name}: passed")
    except Failure as err:
        print(f"{name}: FAILED: {err}", file=sys.stderr)
    finally:
        if ok and os.environ.get("LUMACAST_APP_E2E_KEEP") != "1":
            shutil.rmtree(folder, ignore_errors=True)
        else:
            print(f"{kept} kept in {folder}", file=sys.stderr)
    return 0 if ok else 1

