#!/usr/bin/env python3
"""The web-process extension defines none of the application's own functions.

    check_webext_symbols.py NM EXTENSION APP_LIBRARY

Every function or object the application library (lumacast_app: the window
flows, the commands, the access file and its saved copy, ...) defines for
other files to use must be absent from the extension module, whose symbols are
all local: it carries the request rule and the configuration only.
"""

import re
import subprocess
import sys

LINE = re.compile(r"^[0-9a-fA-F]+ ([A-Za-z]) (.+)$")


def defined(nm, path):
    out = subprocess.run([nm, "-C", "--defined-only", path], check=True, capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        match = LINE.match(line)
        if match:
            yield match.group(1), match.group(2)


def main():
    nm, extension, app = sys.argv[1:4]
    # Global, non-weak definitions of the application's namespace: what its
    # files offer each other. Inline functions and templates are weak and may
    # be shared with the rule.
    offered = {name for kind, name in defined(nm, app)
               if kind in "TDBR" and name.startswith("lumacast::")}
    carried = {name for _, name in defined(nm, extension)}
    if len(offered) < 20:
        sys.exit(f"only {len(offered)} application symbols read from {app}")
    # The rule itself must be visible here, local as it is, or the check
    # below could not fail.
    if not any(name.startswith("lumacast::on_web_resource_requested(") for name in carried):
        sys.exit(f"the request rule is not among the symbols of {extension}")
    extra = sorted(offered & carried)
    if extra:
        sys.exit("the extension defines application functions:\n  " + "\n  ".join(extra))
    print(f"the extension defines none of {len(offered)} application symbols")


if __name__ == "__main__":
    main()
