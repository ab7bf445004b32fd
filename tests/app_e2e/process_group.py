"""A program started in a process group of its own (start_new_session=True): the processes it
started, and stopping them all."""

import os
import signal
import subprocess


def stop_group(process):
    """Stops the program and its helper processes (web, network) with it."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(timeout=10)
    except ProcessLookupError:
        pass


def process_tree(root_pid):
    """The program's process and every process under it, by parent."""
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


def processes_with_env(name, value):
    """Every process whose environment holds name=value: what a program started, including
    what left its process group or session (a bus daemon, the services the bus starts)."""
    wanted = f"{name}={value}".encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def signal_state(pid):
    """(command name, executable, blocked, ignored, caught) of a process's main thread, the last
    three as sets of signal numbers; None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        exe = os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None

    def numbers(mask):
        bits = int(mask, 16)
        return {n for n in range(1, 65) if bits >> (n - 1) & 1}
    return (fields["Name"].strip(), exe, numbers(fields["SigBlk"]), numbers(fields["SigIgn"]),
            numbers(fields["SigCgt"]))
