#!/usr/bin/env python3
"""End-to-end runs of the real client under Xvfb against the fake organisation.

Run inside the runner, with an X display:
    with-fake-org.sh with-display.sh -s "-screen 0 1600x1000x24" python3 app_e2e.py CLIENT CASE

CASE is sign-in-out, hash-at-rest, session-check-failure, saved-access, first-start,
fifo-access-file, foreign-folders, relative-xdg, signal-end, signal-early or signal-no-bus (run
the last four under dbus-run-session: their client shares that bus, or has none). Each case
starts the client with its own HOME and XDG folders. Screenshots go to a temporary folder that
is kept when a case fails (or always with LUMACAST_APP_E2E_KEEP=1).
"""

import base64
import functools
import json
import os
import shutil
import signal
import stat
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import fakeorg  # noqa: E402
from client_kit import (  # noqa: E402
    ACCENT_RGB, APP_DIR, AUTH_PATH, FOREIGN, HASH, HEADER_HEIGHT, HOST, KEYCLOAK,
    KEYCLOAK_AUTH_PATH, KEYCLOAK_POST_PATH, PANEL_WIDTH, PICKER_TITLE, SIGN_IN_TITLE, SSOPWA,
    WEBINAR, WEBINAR_RGB, Client, Failure, Shot, check, check_hash, click, close_to, cookies_of,
    find_window, geometry, main_window, ocr, requests, run_in_fresh_folder, settle, share,
    status_text, wait_for, wait_request)
from process_group import processes_with_env, signal_state  # noqa: E402


# --- the cases ------------------------------------------------------------------------------

def case_sign_in_out(binary, home, folder, org):
    org.config(auto_sign_in=True)
    # The webinar paints itself in a known colour and asks the foreign site for an image.
    org.rule(host=WEBINAR, path="/static/app.css", content_type="text/css",
             body="html, body { margin: 0; min-height: 100%; background: #2e7d32; }\n"
                  f"body::after {{ content: url(https://{FOREIGN}/pixel.png?via=webinar-css); }}\n")
    # The webinar's frame reports what its origin's web storage holds, then stores a mark.
    # An image written into the document holds the page's load until the report is sent.
    org.rule(host=WEBINAR, path="/frame", content_type="text/html",
             body="<!DOCTYPE html><p>frame</p><script>\n"
                  "const mark = localStorage.getItem('e2e-mark');\n"
                  "document.write('<img src=\"/probe?stored=' + (mark || 'none') + '\">');\n"
                  "localStorage.setItem('e2e-mark', 'kept');\n</script>\n")
    hold_sign_in(org)
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE")})
    try:
        main = main_window(client)

        first_check = wait_request("the first session check", start, WEBINAR, AUTH_PATH)
        check_hash(first_check)
        check("sessionid" not in cookies_of(first_check), "a fresh profile sent a session cookie")

        sign_in = wait_request("the sign-in page", start, KEYCLOAK, KEYCLOAK_AUTH_PATH)
        check_hash(sign_in)
        check(sign_in["seq"] > first_check["seq"], "the sign-in page came before the session check")

        wait_request("the submitted sign-in form", start, KEYCLOAK, KEYCLOAK_POST_PATH, "POST")
        auth_window = find_window(SIGN_IN_TITLE)
        check(auth_window is not None, "no sign-in window while the sign-in form is answered")
        box = geometry(auth_window)
        check(box is not None, "the sign-in window closed while its form was held")
        check(box[2:] == (540, 760), f"sign-in window is {box[2:]}, expected (540, 760)")
        # Under load the window may paint late, or close before a screenshot catches the
        # form; its submission, which closing needs, is already on record above.
        wait_for("the sign-in form in the sign-in window",
                 lambda: form_or_gone(folder, "1-sign-in", auth_window), timeout=15, interval=0.5)

        landing = wait_request("the sign-in redirect", start, SSOPWA, "/login_keycloak/")
        wait_for("the sign-in window to close", lambda: find_window(SIGN_IN_TITLE) is None)

        # The redirect lands the sign-in window on the webinar; the client then checks the
        # session and only after that loads the webinar in main.
        completion = wait_request("the session check after sign-in", landing["seq"], WEBINAR,
                                  AUTH_PATH)
        check("sessionid" in cookies_of(completion), "the check after sign-in had no session cookie")
        page = wait_request("the webinar page in main", completion["seq"], WEBINAR, "/")
        wanted = {"/static/app.css", "/static/app.js", "/frame", "/pixel.png", "/call/api/ping"}

        def subresources():
            got = requests(page["seq"], WEBINAR)
            pings = [e for e in got if e["path"] == "/call/api/ping"]
            done = wanted <= {e["path"] for e in got} and len(pings) >= 3
            return got if done else None
        for entry in [page] + wait_for("the webinar's subresources", subresources):
            check_hash(entry)
        foreign = wait_request("the page's foreign request", page["seq"], FOREIGN, "/pixel.png")
        check_hash(foreign, present=False)

        photo = wait_request("the profile photo", landing["seq"], SSOPWA, "/api/image/base64/")
        check_hash(photo)
        jar = cookies_of(photo)
        check("sessionid" in jar, f"the photo request carried no session cookie: {jar}")

        stored = wait_request("the frame's storage report in main", page["seq"], WEBINAR, "/probe")
        check(stored["query"] == "stored=kept",
              f"web storage did not persist between views before sign-out: {stored['query']}")

        # The webinar fills the area below the header and leaves the header alone.
        x, y, w, h = main
        below = (x + 40, y + HEADER_HEIGHT + 20, w - 80, h - HEADER_HEIGHT - 40)

        def webinar_painted():
            shot = Shot(folder, "2-webinar")
            return shot if share(shot, below, WEBINAR_RGB) > 0.9 else None
        shown = wait_for("the webinar below the header", webinar_painted, timeout=15, interval=0.5)
        check(share(shown, (x + 40, y + 4, w - 80, HEADER_HEIGHT - 8), WEBINAR_RGB) < 0.1,
              "the webinar covers the header")

        # Sign out through the account button and the panel's button; any method, so
        # that a wrong one is named.
        hold_sign_in(org)
        logout = sign_out_through_the_panel(folder, main, fakeorg.last_seq(), method=None,
                                            shot="3-panel")
        check(logout["method"] == "POST", f"sign-out used {logout['method']}")
        check_hash(logout)
        jar = cookies_of(logout)
        check("csrftoken" in jar, f"the sign-out request carried no csrftoken cookie: {jar}")
        check(fakeorg.header(logout, "x-csrftoken") == [jar["csrftoken"]],
              f"X-CSRFToken {fakeorg.header(logout, 'x-csrftoken')} is not the csrftoken cookie")
        check(fakeorg.header(logout, "origin") == [f"https://{SSOPWA}"],
              f"Origin {fakeorg.header(logout, 'origin')}")
        referer = fakeorg.header(logout, "referer")
        check(len(referer) == 1 and referer[0].startswith(f"https://{SSOPWA}/"), f"Referer {referer}")

        again = wait_request("the sign-in page after sign-out", logout["seq"], KEYCLOAK,
                             KEYCLOAK_AUTH_PATH)
        check_hash(again)
        check("KEYCLOAK_SESSION" not in cookies_of(again),
              "the organisation's sign-in cookie survived the sign-out")
        auth_window = wait_for("the sign-in window after sign-out",
                               lambda: find_window(SIGN_IN_TITLE))
        seen = wait_for("the sign-in form after sign-out",
                        lambda: form_or_gone(folder, "4-signed-out", auth_window),
                        timeout=15, interval=0.5)
        if seen == "gone":
            # The window closed before a screenshot caught the form: it closes only after
            # the form was submitted, so that submission must be on record.
            wait_request("the sign-in form submitted after sign-out", logout["seq"], KEYCLOAK,
                         KEYCLOAK_POST_PATH, "POST", timeout=1)
        after = wait_request("a session check after sign-out", logout["seq"], WEBINAR, AUTH_PATH)
        left = {"sessionid", "csrftoken"} & set(cookies_of(after))
        check(not left, f"the session check after sign-out still sent {sorted(left)}")

        # The form submits itself again: the first webinar page after that sign-in (in the
        # sign-in window) must find the webinar's web storage empty.
        relanding = wait_request("the second sign-in", logout["seq"], SSOPWA, "/login_keycloak/")
        check(after["seq"] < relanding["seq"], "no session check between sign-out and sign-in")
        stored = wait_request("the frame's storage report after sign-out", relanding["seq"],
                              WEBINAR, "/probe")
        check(stored["query"] == "stored=none",
              f"the webinar's web storage survived the sign-out: {stored['query']}")
        client.check_running()
    finally:
        client.stop()


def hold_sign_in(org, seconds=3):
    """Delays the answer to the next submitted sign-in form, so the window can be seen."""
    org.rule(host=KEYCLOAK, path=KEYCLOAK_POST_PATH, method="POST", delay=seconds, times=1)


def sign_in_form_shown(folder, name, box):
    shot = Shot(folder, name)
    return "Sign in to your account" in ocr(shot.crop(folder, name + "-window", box))


def form_or_gone(folder, name, window):
    """"shown" when the window shows the sign-in form, "gone" when the window has closed,
    None while neither."""
    box = geometry(window)
    if box is None:
        return "gone"
    return "shown" if sign_in_form_shown(folder, name, box) else None


def accent_button(shot, panel):
    """The box (x, y, w, h) of the first wide accent-coloured bar in the panel: its main button."""
    x0, y0, w, h = panel
    rows = []
    for y in range(y0, y0 + h):
        run = sum(close_to(shot.pixel(x, y), ACCENT_RGB, 20) for x in range(x0, x0 + w, 2))
        if run * 2 > w // 2:
            rows.append(y)
        elif rows:
            break
    if not rows:
        return None
    xs = [x for x in range(x0, x0 + w) if close_to(shot.pixel(x, (rows[0] + rows[-1]) // 2),
                                                    ACCENT_RGB, 20)]
    return xs[0], rows[0], xs[-1] - xs[0] + 1, rows[-1] - rows[0] + 1


def case_session_check_failure(binary, home, folder, org):
    org.rule(host=WEBINAR, path=AUTH_PATH, status=500, body="{}", content_type="application/json")
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE")})
    try:
        main = main_window(client)
        check_hash(wait_request("the session check", start, WEBINAR, AUTH_PATH))
        expected = "Could not verify the webinar session"
        seen = {}

        def shown():
            seen["text"] = status_text(Shot(folder, "failure"), folder, "failure-crop", main)
            return expected in seen["text"]
        try:
            wait_for(f'"{expected}" on the main page', shown, timeout=20, interval=0.5)
        except Failure as err:
            raise Failure(f"{err}; the page reads: {seen.get('text')!r}") from None
        check(find_window(SIGN_IN_TITLE) is None, "a sign-in window opened after a failed check")
        check(not requests(start, KEYCLOAK), "the sign-in page was requested after a failed check")
        client.check_running()
    finally:
        client.stop()


def case_saved_access(binary, home, folder, org):
    name = "northwind-webinars.json"
    source = fakeorg.write_access_file(os.path.join(folder, name))
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": source}, name="first")
    try:
        check_hash(wait_request("the first session check", start, WEBINAR, AUTH_PATH, timeout=30))
    finally:
        client.stop()

    app_dir = os.path.join(home, ".config", APP_DIR)
    saved = os.path.join(app_dir, "access-file.json")
    check(os.path.isfile(saved), f"no saved copy at {saved}")
    check(stat.S_IMODE(os.stat(app_dir).st_mode) == 0o700,
          f"the settings folder has mode {oct(stat.S_IMODE(os.stat(app_dir).st_mode))}")
    check(stat.S_IMODE(os.stat(saved).st_mode) == 0o600,
          f"the saved copy has mode {oct(stat.S_IMODE(os.stat(saved).st_mode))}")
    with open(saved, encoding="utf-8") as f:
        text = f.read()
    copy = json.loads(text)
    want = {"version": 1, "filename": name, "configuration": {"hash": HASH, "host": HOST}}
    check(copy == want, f"the saved copy holds {text!r}")
    check(list(copy) == list(want) and list(copy["configuration"]) == ["hash", "host"],
          f"the saved copy's keys are out of order: {text!r}")

    # The source is gone and the variable unset: only the saved copy can supply the hash.
    os.remove(source)
    restart = fakeorg.last_seq()
    client = Client(binary, home, folder, name="second")
    try:
        check_hash(wait_request("the session check after restart", restart, WEBINAR, AUTH_PATH,
                                timeout=30))
        client.check_running()
    finally:
        client.stop()


def case_first_start(binary, home, folder, org):
    # No access file: the main page shows and the file picker opens.
    client = Client(binary, home, folder)
    try:
        main_window(client)
        wait_for("the file picker", lambda: find_window(PICKER_TITLE), timeout=30)
        client.check_running()
    finally:
        client.stop()


def case_fifo_access_file(binary, home, folder, org):
    """A FIFO named as the access file is refused at once: the window shows and, with nothing
    loaded, the file picker opens."""
    fifo = os.path.join(folder, "access.fifo")
    os.mkfifo(fifo, 0o600)
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fifo})
    try:
        main_window(client)
        wait_for("the file picker", lambda: find_window(PICKER_TITLE), timeout=30)
        saved = os.path.join(home, ".config", APP_DIR, "access-file.json")
        check(not os.path.exists(saved), "something was saved from the FIFO")
        client.check_running()
    finally:
        client.stop()


NOBODY = 65534


def foreign_folder(path, kind):
    """Makes the application folder at path as another user could have left it."""
    os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
    if kind == "link":
        target = path + ".target"
        os.mkdir(target)
        os.chown(target, NOBODY, NOBODY)
        os.symlink(target, path)
    else:
        os.mkdir(path)
        if kind == "other-owner":
            os.chown(path, NOBODY, NOBODY)
        else:
            os.chmod(path, 0o777)


def folder_state(path):
    """Names, modes and contents under path (the link's target for a link)."""
    state = {}
    for where, dirs, names in os.walk(path):
        for name in [""] + dirs + names:
            entry = os.path.join(where, name)
            st = os.stat(entry)
            content = None
            if stat.S_ISREG(st.st_mode):
                with open(entry, "rb") as f:
                    content = f.read()
            state[os.path.relpath(entry, path)] = (stat.S_IMODE(st.st_mode), st.st_uid, content)
    return state


def not_using_lines(client):
    with open(client.output_path, encoding="utf-8", errors="replace") as f:
        return [line.strip() for line in f if line.startswith("Lumacast: not using the folder")]


def case_foreign_folders(binary, home, folder, org):
    """Folders of the application that are not the user's are neither read nor written: a
    configuration planted in another user's settings folder does not win over the file the user
    names, and the web views keep no data in a data folder others may write to or in a cache
    folder that links to another user's."""
    config_dir = os.path.join(home, ".config", APP_DIR)
    data_dir = os.path.join(home, ".local", "share", APP_DIR)
    cache_dir = os.path.join(home, ".cache", APP_DIR)
    foreign_folder(config_dir, "other-owner")
    foreign_folder(data_dir, "writable")
    foreign_folder(cache_dir, "link")
    planted = {"version": 1, "filename": "planted.json",
               "configuration": {"host": HOST, "hash": "planted-hash"}}
    for name, value in (("access-file.json", planted), ("restart-access-file.json", True)):
        with open(os.path.join(config_dir, name), "w", encoding="utf-8") as f:
            json.dump(value, f)
    before = {d: folder_state(d) for d in (config_dir, data_dir, cache_dir)}

    org.config(auto_sign_in=True)
    access = fakeorg.env("ACCESS_FILE")
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": access}, name="all-foreign")
    try:
        main_window(client)
        # Nothing restored, not even the named file, which could not be saved: the picker opens.
        wait_for("the file picker", lambda: find_window(PICKER_TITLE), timeout=30)
        settle(2)
        check(not requests(start, WEBINAR, AUTH_PATH), "a session check ran without a saved file")
        client.check_running()
    finally:
        client.stop()
    said = not_using_lines(client)
    check(len(said) == 3 and all(any(d in line for line in said)
                                 for d in (config_dir, data_dir, cache_dir)),
          f"standard error named {said}")
    for d, state in before.items():
        check(folder_state(d) == state, f"{d} changed")

    # The settings folder is the user's again; the engine's folders are not.
    shutil.rmtree(config_dir)
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": access}, name="own-settings")
    try:
        main_window(client)
        landing = wait_request("the sign-in", start, SSOPWA, "/login_keycloak/", timeout=30)
        check_hash(wait_request("the webinar page in main", landing["seq"], WEBINAR, "/"))
        # Time for the engine to write what it would write.
        settle(3)
        client.check_running()
    finally:
        client.stop()
    check(os.path.isfile(os.path.join(config_dir, "access-file.json")), "nothing was saved")
    for d in (data_dir, cache_dir):
        check(folder_state(d) == before[d], f"the web views kept data in {d}")


def case_relative_xdg(binary, home, folder, org):
    """Relative XDG folders are invalid and ignored, by the client and by everything it starts
    (GLib, GTK, the web engine and its sandbox): nothing appears in the working folder, and the
    saved copy goes where it goes without them."""
    org.config(auto_sign_in=True)
    work = os.path.join(folder, "work")
    os.mkdir(work, 0o700)
    relative = {f"XDG_{name}": f"relative-{name.lower()}"
                for name in ("CONFIG_HOME", "DATA_HOME", "CACHE_HOME", "STATE_HOME", "RUNTIME_DIR")}
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE"),
                                           **relative}, own_bus=False, cwd=work)
    try:
        main_window(client)
        landing = wait_request("the sign-in", start, SSOPWA, "/login_keycloak/", timeout=30)
        wait_request("the webinar page in main", landing["seq"], WEBINAR, "/")
        # Time for the engine to write what it would write.
        settle(3)
        client.check_running()
    finally:
        client.stop()
    check(not os.listdir(work), f"written into the working folder: {sorted(os.listdir(work))}")
    saved = os.path.join(home, ".config", APP_DIR, "access-file.json")
    check(os.path.isfile(saved), f"no saved copy at {saved}")


# The engine's own processes, by command name: the only ones the client starts that hold the
# stop signals, so that a signal to the group leaves them to the client to end.
ENGINE = {"WebKitWebProces", "WebKitNetworkPr", "WebKitGPUProces", "bwrap", "xdg-dbus-proxy"}
STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def started_by(client, mark):
    """The processes the client started that still run: its process group and whatever carries
    its mark in the environment (a bus daemon and the services it starts leave the group)."""
    pids = set(processes_with_env("LUMACAST_E2E_MARK", mark))
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/stat", "rb") as f:
                if int(f.read().rsplit(b")", 1)[1].split()[2]) == client.process.pid:
                    pids.add(int(pid))
        except (OSError, ValueError):
            continue
    pids.discard(client.process.pid)
    return pids


def held_wrongly(client, mark, binary):
    """What the client started whose stop signals are held when they must not be (anything but
    the engine), or not held when they must (the engine)."""
    wrong = []
    for pid in started_by(client, mark):
        state = signal_state(pid)
        # Gone, or forked but not yet running its own program.
        if state is None or state[1] == os.path.realpath(binary):
            continue
        name, _, blocked, _, _ = state
        held = [s.name for s in STOPS if s in blocked]
        if (name in ENGINE and len(held) != len(STOPS)) or (name not in ENGINE and held):
            wrong.append(f"{name}({pid}) holds {held or 'none'} of the stop signals")
    return wrong


def wait_until_gone(client, mark, timeout=20.0):
    """Waits for everything the client started to end; answers what is still there then (and
    kills it, so that the next round starts clean)."""
    try:
        wait_for("the client's processes to end", lambda: not started_by(client, mark),
                 timeout=timeout, interval=0.2)
        return []
    except Failure:
        left = started_by(client, mark)
        names = [f"{(signal_state(pid) or ('gone',))[0]}({pid})" for pid in sorted(left)]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return names


def caught_or_held(pid, sig):
    state = signal_state(pid)
    return state is not None and (sig in state[2] or sig in state[4])


LATE = ("signing in", "webinar loading")
# Seconds after the client's first line, as soon as it can catch the signal.
EARLY = (0, 0.2, 0.5, 1.0, 1.5)
# (signal, moment, with the test's session bus) for each case.
SIGNAL_ROUNDS = {
    "signal-end": [(sig, moment, True) for sig in (signal.SIGINT, signal.SIGTERM)
                   for moment in LATE] * 5,
    "signal-early": [(sig, moment, True) for sig in STOPS for moment in EARLY],
    "signal-no-bus": [(sig, moment, False) for sig in STOPS for moment in LATE],
}


def signal_rounds(rounds, binary, home, folder, org):
    """Ctrl+C in a terminal, the end of a desktop session and a closed terminal send SIGINT,
    SIGTERM or SIGHUP to the client's whole process group, its web processes included: the
    client ends cleanly every time, with exit code 0, and leaves no process and no downloaded
    update package behind. The signal comes from the client's first line on (as soon as the
    client catches it, and 0.2 to 1.5 s later), while the client signs in, or once the
    webinar loads; with the test's session bus, or without any (a bare X session: the client's
    libraries then start a bus and the accessibility bus of their own). Of what the client
    starts, only the engine's processes hold the stop signals."""
    # Under nohup the client would inherit an ignored SIGHUP, and keep it.
    signal.signal(signal.SIGHUP, signal.SIG_DFL)
    org.config(auto_sign_in=True)
    temp = os.path.join(folder, "tmp")
    os.mkdir(temp, 0o700)
    env = {"LUMACAST_ACCESS_FILE": fakeorg.env("ACCESS_FILE"), "TMPDIR": temp}
    # A bare X session: no bus, and the accessibility bridge on as on a desktop.
    no_bus = {"DBUS_SESSION_BUS_ADDRESS": None, "NO_AT_BRIDGE": None, "GTK_A11Y": None}
    faults = []
    for number, (sig, moment, bus) in enumerate(rounds):
        mark = f"{os.getpid()}-{number}"
        start = fakeorg.last_seq()
        client = Client(binary, home, folder,
                        {**env, **({} if bus else no_bus), "LUMACAST_E2E_MARK": mark},
                        name=f"round-{number}", own_bus=False, cut_short=True)
        where = (sig.name, moment, "bus" if bus else "no bus")
        try:
            pid = client.process.pid
            if moment in EARLY:
                try:
                    wait_for(f"the client to catch {sig.name}",
                             lambda: caught_or_held(pid, sig), timeout=10, interval=0.001)
                except Failure:
                    faults.append((*where, f"{sig.name} never caught"))
                    continue
                time.sleep(moment)
            else:
                main_window(client)
                check_hash(wait_request("the session check", start, WEBINAR, AUTH_PATH,
                                        timeout=30))
                if moment == "webinar loading":
                    wait_request("the webinar page in main", start, WEBINAR, "/", timeout=30)
            wrong = held_wrongly(client, mark, binary)
            os.killpg(pid, sig)
            if wrong:
                faults.append((*where, f"signals held wrongly: {wrong}"))
            try:
                wait_for("the client to end", lambda: client.process.poll() is not None)
            except Failure:
                faults.append((*where, "the client did not end"))
                continue
            if client.process.returncode != 0:
                faults.append((*where, f"exit code {client.process.returncode}"))
            left = wait_until_gone(client, mark)
            if left:
                faults.append((*where, f"left behind: {left}"))
        finally:
            client.stop()
    check(not faults, f"{len(faults)} faults in {len(rounds)} rounds (signal, moment, bus, "
                      f"fault): {faults}")
    left = [name for name in os.listdir(temp) if name.startswith("lumacast-update-")]
    check(not left, f"downloaded packages left behind: {left}")


# --- the access hash at rest -----------------------------------------------------------------

def hash_forms(secret):
    """The byte strings that would give the hash away in a file: as is, percent-encoded, in
    UTF-16, and inside Base64 (standard and URL-safe) at each of the three alignments."""
    raw = secret.encode("utf-8")
    forms = {raw, urllib.parse.quote(secret, safe="").encode("ascii"), secret.encode("utf-16-le")}
    for pad in range(3):
        for encode in (base64.b64encode, base64.urlsafe_b64encode):
            text = encode(b"\0" * pad + raw)
            # Skip what the padding bytes and the last partial group touch.
            start = (pad * 4 + 2) // 3
            stop = len(text) - 4
            if stop - start >= 8:
                forms.add(text[start:stop])
    return sorted(forms, key=len)


def xdg_roots(home):
    return [os.path.join(home, ".config"), os.path.join(home, ".local", "share"),
            os.path.join(home, ".cache")]


def files_holding(home, secret, allowed):
    """Every file under the XDG folders that holds the hash in any of its forms, except the
    paths in allowed."""
    forms = hash_forms(secret)
    found = []
    for root in xdg_roots(home):
        for folder, _, names in os.walk(root):
            for name in names:
                path = os.path.join(folder, name)
                if path in allowed or not stat.S_ISREG(os.lstat(path).st_mode):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                if any(form in data for form in forms):
                    found.append(os.path.relpath(path, home))
    return found


def loose_modes(home):
    """What other users could reach: in the application's folders every folder must be 0700 and
    every file 0600; elsewhere under the XDG folders no folder may let others in."""
    loose = []
    app_dirs = [os.path.join(root, APP_DIR) for root in xdg_roots(home)]
    for root in xdg_roots(home):
        for folder, dirs, names in os.walk(root):
            mode = stat.S_IMODE(os.lstat(folder).st_mode)
            mine = any(folder == d or folder.startswith(d + os.sep) for d in app_dirs)
            if (mine and mode != 0o700) or (mode & 0o077):
                loose.append(f"{os.path.relpath(folder, home)}/ {oct(mode)}")
            for name in names if mine else []:
                path = os.path.join(folder, name)
                st = os.lstat(path)
                if stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) != 0o600:
                    loose.append(f"{os.path.relpath(path, home)} {oct(stat.S_IMODE(st.st_mode))}")
    return loose


def sign_out_through_the_panel(folder, main, before_open, method="POST", shot="panel"):
    """Opens the account panel, waits until its button says "Sign out" and clicks it; answers
    the logged sign-out request (of `method`; None: of any). Screenshots are named after
    `shot`."""
    x, y, w, h = main
    click(x + w - 20 - 18, y + HEADER_HEIGHT // 2)
    panel = (x + w - 364, y + 60, PANEL_WIDTH, min(500, h - 70))
    # The panel's button says "Sign out" once the panel has confirmed the session.
    wait_request("the panel's session check", before_open, WEBINAR, AUTH_PATH)

    def sign_out_button():
        taken = Shot(folder, shot)
        button = accent_button(taken, panel)
        if button is None:
            return None
        label = ocr(taken.crop(folder, f"{shot}-button", button), light_on_dark=True)
        return button if "Sign out" in label else None
    bx, by, bw, bh = wait_for('"Sign out" in the account panel', sign_out_button, timeout=15,
                              interval=0.5)
    before_logout = fakeorg.last_seq()
    click(bx + bw // 2, by + bh // 2)
    return wait_request("the sign-out request", before_logout, SSOPWA, "/logout/", method)


def case_hash_at_rest(binary, home, folder, org):
    """After a sign-in and a sign-out, the hash is in the saved copy and nowhere else, and
    nothing of the client's is open to other users. A folder left open by an older build is
    closed at start."""
    org.config(auto_sign_in=True)
    # Cacheable answers, as a real webinar service gives for its assets: a style sheet, and a
    # permanent redirect, which the engine's cache keeps together with the request's headers.
    cacheable = {"Cache-Control": "public, max-age=86400"}
    org.rule(host=WEBINAR, path="/static/app.css", content_type="text/css", headers=cacheable,
             body="body { background: url(/static/moved.png); }\n")
    org.rule(host=WEBINAR, path="/static/moved.png", redirect=f"https://{WEBINAR}/pixel.png",
             status=301, headers=cacheable)
    # An older build left the data folder and the cookie store readable by everyone.
    data_dir = os.path.join(home, ".local", "share", APP_DIR)
    os.makedirs(os.path.dirname(data_dir), mode=0o700)
    os.mkdir(data_dir)
    os.chmod(data_dir, 0o755)
    old_store = os.path.join(data_dir, "left-by-an-older-build")
    with open(old_store, "w", encoding="utf-8") as f:
        f.write("x")
    os.chmod(old_store, 0o644)
    access = fakeorg.env("ACCESS_FILE")
    saved = os.path.join(home, ".config", APP_DIR, "access-file.json")
    start = fakeorg.last_seq()
    client = Client(binary, home, folder, {"LUMACAST_ACCESS_FILE": access})
    try:
        main = main_window(client)
        check(stat.S_IMODE(os.stat(data_dir).st_mode) == 0o700,
              "the data folder an older build left open is still open after start")
        check(stat.S_IMODE(os.stat(old_store).st_mode) == 0o600,
              "a file an older build left readable is still readable after start")
        landing = wait_request("the sign-in", start, SSOPWA, "/login_keycloak/", timeout=30)
        page = wait_request("the webinar page in main", landing["seq"], WEBINAR, "/")
        check_hash(wait_request("the cacheable redirect", page["seq"], WEBINAR,
                                "/static/moved.png"))
        # The engine keeps no copy of the requests on disk, not even while signed in.
        check_hash(wait_request("the cacheable style sheet", page["seq"], WEBINAR,
                                "/static/app.css"))
        settle(3)
        held = files_holding(home, HASH, {saved})
        check(not held, f"the hash is at rest in {held} while signed in")

        # Signed out, the sign-in window shows the form and waits there.
        org.config(auto_sign_in=False)
        logout = sign_out_through_the_panel(folder, main, fakeorg.last_seq())
        check_hash(logout)
        wait_request("the sign-in page after sign-out", logout["seq"], KEYCLOAK,
                     KEYCLOAK_AUTH_PATH)
        wait_for("the sign-in window after sign-out", lambda: find_window(SIGN_IN_TITLE))
        # Time for the engine to write what it would write.
        settle(3)
        client.check_running()
    finally:
        client.stop()

    held = files_holding(home, HASH, {saved})
    check(not held, f"the hash is at rest in {held}")
    loose = loose_modes(home)
    check(not loose, f"open to other users: {loose}")


CASES = {
    "sign-in-out": case_sign_in_out,
    "hash-at-rest": case_hash_at_rest,
    "session-check-failure": case_session_check_failure,
    "saved-access": case_saved_access,
    "first-start": case_first_start,
    "fifo-access-file": case_fifo_access_file,
    "foreign-folders": case_foreign_folders,
    "relative-xdg": case_relative_xdg,
    "signal-end": functools.partial(signal_rounds, SIGNAL_ROUNDS["signal-end"]),
    "signal-early": functools.partial(signal_rounds, SIGNAL_ROUNDS["signal-early"]),
    "signal-no-bus": functools.partial(signal_rounds, SIGNAL_ROUNDS["signal-no-bus"]),
}



def main(argv):
    if len(argv) != 3 or argv[2] not in CASES:
        print(f"usage: {argv[0]} CLIENT {{{'|'.join(CASES)}}}", file=sys.stderr)
        return 2
    case = argv[2]
    return run_in_fresh_folder(case, CASES[case], argv[1], f"lumacast-app-e2e-{case}-")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
