#!/usr/bin/env python3
"""The sources-alone check: it covers every file of the unity batches, and its compile fails on a planted source.

Every source file a unity batch of the library, the programs or the tools includes has a unit of its own in the
check. A source that uses one of our types whose header only the file before it in its batch includes compiles in
the batch and fails the check's compile, as the build runs it (with its target's flags and precompiled header); with
its own include it passes.

Usage: check_sources_alone_test.py BUILD_DIR"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "../.."))
CHECKED = re.compile(re.escape(ROOT) + r"/(libkavro|common|mac|windows|tools)/")


@unittest.skipUnless(BUILD, "needs the build tree")
class SourcesAlone(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(BUILD, "compile_commands.json")) as commands:
            cls.entries = json.load(commands)
        cls.alone = [e for e in cls.entries if "/kavro_alone_" in e.get("output", e["command"])]
        if not any("/Unity/" in e["file"] for e in cls.entries):
            raise unittest.SkipTest("built one file at a time: every file compiles alone in the build itself")

    def test_every_source_of_a_batch_is_checked(self):
        checked = {os.path.realpath(e["file"]) for e in self.alone}
        batched = set()
        for entry in self.entries:
            if re.search(r"/Unity/unity_\d+_cxx\.cxx$", entry["file"]):
                with open(entry["file"]) as unit:
                    batched |= {os.path.realpath(path) for path in re.findall(r'^#include "(.+\.cpp)"', unit.read(),
                                                                               re.MULTILINE)}
        batched = {path for path in batched if CHECKED.match(path)}
        self.assertTrue(self.alone, "the build tree has no sources-alone unit")
        self.assertEqual(sorted(batched - checked), [])

    def test_planted_source(self):
        entry = next(e for e in self.alone if "/libkavro/" in e["file"])
        command = entry.get("arguments") or shlex.split(entry["command"])
        # (what is compiled: the files of one unit, whether it compiles)
        cases = [
            (["first", "leaning"], True),  # the batch hides the missing include
            (["leaning"], False),
            (["including"], True),
        ]
        texts = {
            "first": '#include "foundation/Result.h"\nnamespace libkavro { ResultPayload first(); }\n',
            "leaning": "namespace libkavro { ResultPayload leaning(); }\n",
            "including": '#include "foundation/Result.h"\nnamespace libkavro { ResultPayload including(); }\n',
        }
        for files, compiles in cases:
            with self.subTest(files=files), tempfile.TemporaryDirectory() as root:
                unit = os.path.join(root, "unit.cpp")
                with open(unit, "w") as out:
                    for name in files:
                        path = os.path.join(root, name + ".cpp")
                        with open(path, "w") as source:
                            source.write(texts[name])
                        out.write(f'#include "{path}"\n')
                planted = list(command)
                planted[planted.index("-o") + 1] = os.path.join(root, "unit.o")
                planted[planted.index(entry["file"])] = unit
                run = subprocess.run(planted, cwd=entry["directory"], capture_output=True, text=True)
                self.assertEqual(run.returncode == 0, compiles, " ".join(planted) + "\n" + run.stderr)
                if not compiles:
                    self.assertIn("ResultPayload", run.stderr)


if __name__ == "__main__":
    unittest.main()
