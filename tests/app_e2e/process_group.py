"""Stopping a program started in a process group of its own (start_new_session=True)."""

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
