#!/usr/bin/env python3
"""Writes tar archives from JSON lists of entries, unsafe ones included.

Usage: make_archive.py ARCHIVES_JSON

ARCHIVES_JSON maps an output path ending in .tar.gz or .tar.xz to its entries:
  {"name": "bin/x", "type": "file|dir|symlink|hardlink|fifo",
   "data": "text", "target": "link target", "mode": 493}
"""

import io
import json
import sys
import tarfile

kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE}
for output, entries in json.loads(sys.argv[1]).items():
    with tarfile.open(output, "w:" + output.rsplit(".", 1)[1], format=tarfile.PAX_FORMAT) as tar:
        for entry in entries:
            info = tarfile.TarInfo(entry["name"])
            info.type = kinds[entry.get("type", "file")]
            info.mode = entry.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
            info.linkname = entry.get("target", "")
            data = entry.get("data", "").encode()
            if info.type == tarfile.REGTYPE:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
            else:
                tar.addfile(info)
