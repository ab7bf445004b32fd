#!/usr/bin/env python3
"""The window probes of the end-to-end kit and cases when a window closes between two probes
(no X needed)."""

import os
import sys
import unittest
from unittest import mock

for name, value in {"HOST": "org.test", "HASH": "h", "FOREIGN": "foreign.test"}.items():
    os.environ.setdefault("LUMACAST_E2E_" + name, value)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_e2e  # noqa: E402
import client_kit  # noqa: E402

SHELL = "WINDOW=4194311\nX=530\nY=120\nWIDTH=540\nHEIGHT=760\nSCREEN=0\n"


class FakeX:
    """Answers xdotool calls from a script: one answer per call, in order."""

    def __init__(self, answers):
        self.answers = list(answers)
        self.calls = []

    def __call__(self, *args):
        self.calls.append(args)
        return self.answers.pop(0) if self.answers else None


class GeometryTest(unittest.TestCase):
    def test_a_window_that_is_gone_gives_nothing(self):
        # xdotool fails, prints nothing, or prints a partial answer as the window goes.
        for answer in (None, "", "WINDOW=4194311\n", "X=1\nY=2\nWIDTH=\nHEIGHT=3\n"):
            with self.subTest(answer=answer), \
                    mock.patch.object(client_kit, "xdotool", FakeX([answer])):
                self.assertIsNone(client_kit.geometry("4194311"))

    def test_no_window_is_not_asked_about(self):
        fake = FakeX([SHELL])
        with mock.patch.object(client_kit, "xdotool", fake):
            self.assertIsNone(client_kit.geometry(None))
        self.assertEqual(fake.calls, [])

    def test_a_window_gives_its_box(self):
        with mock.patch.object(client_kit, "xdotool", FakeX([SHELL])):
            self.assertEqual(client_kit.geometry("4194311"), (530, 120, 540, 760))


class CallersTest(unittest.TestCase):
    def test_main_window_waits_through_a_window_that_went_away(self):
        # Found, gone before it was measured, then found and measured.
        fake = FakeX(["4194311\n", None, "4194312\n", SHELL])
        client = mock.Mock()
        with mock.patch.object(client_kit, "xdotool", fake), \
                mock.patch.object(client_kit.time, "sleep"):
            self.assertEqual(client_kit.main_window(client), (530, 120, 540, 760))
        self.assertEqual(len(fake.calls), 4)

    def test_sign_in_form_probe_reports_a_closed_window(self):
        shown = mock.Mock(return_value=True)
        with mock.patch.object(app_e2e, "sign_in_form_shown", shown):
            with mock.patch.object(client_kit, "xdotool", FakeX([None])):
                self.assertEqual(app_e2e.form_or_gone("/tmp", "x", "4194311"), "gone")
            shown.assert_not_called()
            with mock.patch.object(client_kit, "xdotool", FakeX([SHELL])):
                self.assertEqual(app_e2e.form_or_gone("/tmp", "x", "4194311"), "shown")
            shown.assert_called_once_with("/tmp", "x", (530, 120, 540, 760))
            shown.return_value = False
            with mock.patch.object(client_kit, "xdotool", FakeX([SHELL])):
                self.assertIsNone(app_e2e.form_or_gone("/tmp", "x", "4194311"))


if __name__ == "__main__":
    unittest.main()
