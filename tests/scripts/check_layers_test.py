#!/usr/bin/env python3
"""The check of the layers: a small tree per case, then the real src/."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_layers.py")


def run(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class CheckLayersTest(unittest.TestCase):
    # Each case: the files of a tree (path -> text) and the findings the check must name (empty: it passes).
    CASES = [
        ("an include down the order passes", {
            "server/virtualserver/a.cpp": '#include "server/database/b.h"\n',
            "server/database/b.h": "",
        }, []),
        ("an include in the same layer passes", {
            "server/commands/a.cpp": '#include "server/commands/b.h"\n',
            "server/commands/b.h": "",
        }, []),
        ("the dispatcher and the commands may use the manager, not the other way", {
            "server/commands/a.cpp": '#include "server/parser/b.h"\n#include "server/manager/c.h"\n',
            "server/parser/b.h": '#include "server/manager/c.h"\n',
            "server/manager/c.h": "",
            "server/manager/d.cpp": '#include "server/manager/c.h"\n#include "server/parser/b.h"\n',
            "server/manager/e.cpp": '#include "server/commands/a.cpp"\n',
        }, ["src/server/manager/d.cpp:2:", "src/server/manager/e.cpp:1:"]),
        ("an include up the order fails at its line", {
            "server/virtualserver/a.cpp": '// first\n#include "server/commands/b.h"\n',
            "server/commands/b.h": "",
        }, ["src/server/virtualserver/a.cpp:2:"]),
        ("a top folder below another fails", {
            "common/a.h": '#include "query/b.h"\n',
            "query/b.h": "",
        }, ["src/common/a.h:1:"]),
        ("the longest prefix decides the layer", {
            "log/a.cpp": '#include "common/text/utf8.h"\n#include "common/text/c.h"\n',
            "common/text/utf8.h": "",
            "common/text/c.h": "",
        }, ["src/log/a.cpp:2:"]),
        ("headers outside the tree are not layered", {
            "thread/a.cpp": '#include "boost/asio.hpp"\n#include <vector>\n',
        }, []),
        ("a file of no layer fails", {
            "elsewhere/a.cpp": "",
        }, ["src/elsewhere/a.cpp: in no layer"]),
    ]

    def test_cases(self):
        for name, files, findings in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                for path, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                    with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                        out.write(text)
                result = run(root)
                self.assertEqual(result.returncode, 1 if findings else 0, result.stderr)
                for finding in findings:
                    self.assertIn(finding, result.stderr)
                named = [line for line in result.stderr.splitlines() if line.startswith("src/")]
                self.assertEqual(len(named), len(findings), result.stderr)

    def test_the_sources_keep_the_order(self):
        result = run(os.path.join(os.path.dirname(SCRIPT), "..", "src"))
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
