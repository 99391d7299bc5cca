#!/usr/bin/env python3
"""Fails on every include of src/ that points from a lower layer up to a higher one.

The layers, bottom to top, are the table below; a file belongs to the layer of the
longest path prefix that matches it (relative to src/). A file may include files of
its own layer and of the layers below it. Each finding names file:line and both
layers, so a new arrow back up fails CI where it was written.

Usage: check_layers.py [source root, default: src/ beside this script]
"""

import os
import re
import sys

# Bottom to top. Keep src/README.md's map and the libraries of src/CMakeLists.txt and
# src/server/CMakeLists.txt in this order.
LAYERS = [
    ("thread", ["thread/"]),
    # The UTF-8 functions the log's file sink checks its file names with; they
    # live in kl3_common, which links with kl3_log as a cycle.
    ("common/text (UTF-8)", ["common/text/utf8", "common/text/strings_error.h"]),
    ("log", ["log/"]),
    ("common", ["common/"]),
    ("voice", ["voice/"]),
    ("crypto", ["crypto/"]),
    ("tls", ["tls/"]),
    ("http", ["http/"]),
    ("identity", ["identity/"]),
    ("lookup", ["lookup/"]),
    ("weblist", ["weblist/"]),
    ("plugins", ["plugins/"]),
    ("ssh", ["ssh/"]),
    ("query", ["query/"]),
    ("server/records", ["server/records/"]),
    ("server/database", ["server/database/"]),
    ("server/permissions", ["server/permissions/"]),
    ("server/host", ["server/host/"]),
    ("server/apikeys", ["server/apikeys/"]),
    ("server/integrations", ["server/integrations/"]),
    ("server/net", ["server/net/"]),
    ("server/virtualserver", ["server/virtualserver/"]),
    # The manager knows the dispatcher above it only as a CommandDispatcher.
    ("server/manager", ["server/manager/"]),
    ("server/parser", ["server/parser/"]),
    ("server/commands", ["server/commands/"]),
    ("server/instance", ["server/instance/"]),
    ("kldns", ["kldns/"]),
    ("app", ["app/"]),
]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def layer_of(path):
    """The index of the layer the longest matching prefix names, or None."""
    best, best_length = None, -1
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            if path.startswith(prefix) and len(prefix) > best_length:
                best, best_length = index, len(prefix)
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                                                               "src")
    root = os.path.normpath(root)
    breaks, unplaced = [], []
    for directory, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            own = layer_of(relative)
            if own is None:
                unplaced.append(relative)
                continue
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    # Only files of this tree count; system and package headers are not layered here.
                    if not os.path.isfile(os.path.join(root, target)):
                        continue
                    other = layer_of(target)
                    if other is not None and other > own:
                        breaks.append(f"src/{relative}:{number}: {LAYERS[own][0]} includes {target} "
                                      f"of the higher layer {LAYERS[other][0]}")
    for relative in unplaced:
        print(f"src/{relative}: in no layer (add its folder to scripts/check_layers.py)", file=sys.stderr)
    for line in sorted(breaks):
        print(line, file=sys.stderr)
    if breaks or unplaced:
        print(f"check_layers: {len(breaks)} include(s) against the order of the layers, "
              f"{len(unplaced)} file(s) in no layer", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
