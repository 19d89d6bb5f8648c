#!/usr/bin/env python3
"""The two halves of the headers-alone check on planted headers.

The compile, run as the build runs it (against the precompiled outside headers): a header that uses one of our
types without including its header fails it; the precompiled header hides a missing standard include. That one
fails scripts/check-header-includes, which names file and line; the uses a comment or a literal makes, and an
include the header gets through one of ours, do not.

Usage: check_header_includes_test.py REPOSITORY_ROOT BUILD_DIR"""

import importlib.machinery
import importlib.util
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(2)) if len(sys.argv) > 2 else None
ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
# The check is a script: loaded as a module, so that each case costs no interpreter's start.
_loader = importlib.machinery.SourceFileLoader("check", os.path.join(ROOT, "scripts", "check-header-includes"))
check = importlib.util.module_from_spec(importlib.util.spec_from_loader("check", _loader))
_loader.exec_module(check)

# (planted header's text after "#pragma once", whether the include check passes)
LINT_CASES = [
    ("std::vector<int> values();", False),
    ("#include <vector>\nstd::vector<int> values();", True),
    ('#include "media/Values.h"\nstd::vector<int> more();', True),  # through one of ours
    ("// #include <vector>\nstd::vector<int> values();", False),  # a commented-out include
    ("// returns a std::vector\nint values();", True),
    ('const char* name = "std::vector";\nint values();', True),
    ('auto name = R"(std::map "and" std::vector)";\nint values();', True),
    ("constexpr int big = 1'000'000;\nstd::vector<int> values();", False),  # digit separators are no literal
    ("struct Frame { uint8_t kind; };", False),
    ("#include <cstdint>\nstruct Frame { uint8_t kind; };", True),
    ("#include <string>\nauto show(int v) { return fmt::format(\"{}\", v); }", False),
    ("#include <fmt/format.h>\nauto show(int v) { return fmt::format(\"{}\", v); }", True),
    ("#include <utility>\nvoid wrap(std::invented_name& name);", False),  # a name nobody judges fails
    ("#include <chrono>\nusing Delay = std::chrono::milliseconds;", True),
]


def plant(root, text):
    folder = os.path.join(root, "libkavro", "media")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "Values.h"), "w") as values:
        values.write("#pragma once\n\n#include <vector>\n\nstd::vector<int> values();\n")
    path = os.path.join(folder, "Planted.h")
    with open(path, "w") as planted:
        planted.write("#pragma once\n\n" + text + "\n")
    return path


class IncludeCheck(unittest.TestCase):
    def test_planted_headers(self):
        for text, passes in LINT_CASES:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                plant(root, text)
                found = list(check.findings(pathlib.Path(root)))
                self.assertEqual(not found, passes, found)
                if not passes:
                    self.assertEqual(len(found), 1, found)
                    self.assertRegex(found[0], r"^libkavro/media/Planted\.h:\d+: ")


# (planted header, whether it compiles alone against the precompiled header)
COMPILE_CASES = [
    ("namespace libkavro { ResultPayload planted(); }", False),  # one of our includes missing
    ('#include "foundation/Result.h"\nnamespace libkavro { ResultPayload planted(); }', True),
    ("std::vector<int> planted();", True),  # hidden by the precompiled header: the include check's to find
]


@unittest.skipUnless(BUILD, "needs the build tree")
class AloneCompile(unittest.TestCase):
    def compile_command(self):
        with open(os.path.join(BUILD, "compile_commands.json")) as commands:
            entries = [e for e in json.load(commands) if "/tests/layering/alone/" in e["file"]]
        self.assertTrue(entries, "the build tree has no headers-alone unit")
        entry = entries[0]
        command = entry.get("arguments") or shlex.split(entry["command"])
        if not any("cmake_pch" in argument for argument in command):
            self.skipTest("built without precompiled headers: the compile alone then finds every missing include")
        return entry["directory"], command, entry["file"]

    def test_planted_headers(self):
        directory, command, unit = self.compile_command()
        for text, compiles in COMPILE_CASES:
            with self.subTest(text=text), tempfile.TemporaryDirectory() as root:
                header = plant(root, text)
                source = os.path.join(root, "planted.cpp")
                with open(source, "w") as out:
                    out.write(f'#include "{header}"\n')
                planted = list(command)
                planted[planted.index("-o") + 1] = os.path.join(root, "planted.o")
                planted[planted.index(unit)] = source
                run = subprocess.run(planted, cwd=directory, capture_output=True, text=True)
                self.assertEqual(run.returncode == 0, compiles, " ".join(planted) + "\n" + run.stderr)
                if not compiles:
                    self.assertIn("ResultPayload", run.stderr)


if __name__ == "__main__":
    unittest.main()
