#!/usr/bin/env python3
"""scripts/check-sources-alone on a planted batch, compiled with the command of one of the tree's library batches.

A source that uses one of our types whose header only the file before it in its batch includes: the batch compiles,
the check fails naming the source and the type; with its own include the check passes.

Usage: check_sources_alone_test.py REPOSITORY_ROOT BUILD_DIR"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv.pop(2)) if len(sys.argv) > 2 else None
ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
CHECK = os.path.join(ROOT, "scripts", "check-sources-alone")

FIRST = '#include "foundation/Result.h"\nnamespace libkavro { ResultPayload first(); }\n'
LEANING = "namespace libkavro { ResultPayload leaning(); }\n"


@unittest.skipUnless(BUILD, "needs the build tree")
class PlantedBatch(unittest.TestCase):
    def library_batch(self):
        with open(os.path.join(BUILD, "compile_commands.json")) as commands:
            for entry in json.load(commands):
                if re.search(r"/libkavro/.*/Unity/unity_\d+_cxx\.cxx$", entry["file"]):
                    return entry
        self.skipTest("the library is built one file at a time: every file compiles alone in the build itself")

    def plant(self, root, second):
        """A build tree of one batch, the planted sources' under root/libkavro/media/, compiled as the library's."""
        entry = self.library_batch()
        folder = os.path.join(root, "libkavro", "media")
        os.makedirs(folder)
        unit = os.path.join(root, "build", "Unity", "unity_0_cxx.cxx")
        os.makedirs(os.path.dirname(unit))
        with open(unit, "w") as batch:
            for name, text in (("First.cpp", FIRST), ("Second.cpp", second)):
                with open(os.path.join(folder, name), "w") as source:
                    source.write(text)
                batch.write(f'#include "{os.path.join(folder, name)}"\n')
        command = entry.get("arguments") or shlex.split(entry["command"])
        command = [unit if argument == entry["file"] else argument for argument in command]
        command[command.index("-o") + 1] = os.path.join(root, "build", "unity.o")
        with open(os.path.join(root, "build", "compile_commands.json"), "w") as commands:
            json.dump([{"directory": entry["directory"], "arguments": command, "file": unit}], commands)
        return command, entry["directory"]

    def test_planted_batch(self):
        # (the second file of the batch, whether it compiles on its own)
        cases = [(LEANING, False), ('#include "foundation/Result.h"\n' + LEANING, True)]
        for second, alone in cases:
            with self.subTest(second=second), tempfile.TemporaryDirectory() as root:
                command, directory = self.plant(root, second)
                batch = subprocess.run(command + ["-fsyntax-only"], cwd=directory, capture_output=True, text=True)
                self.assertEqual(batch.returncode, 0, batch.stderr)  # the batch hides a missing include
                run = subprocess.run([sys.executable, CHECK, root, os.path.join(root, "build")], capture_output=True,
                                     text=True)
                self.assertEqual(run.returncode == 0, alone, run.stdout + run.stderr)
                if alone:
                    self.assertIn("2 of 2 batched sources", run.stdout)
                else:
                    self.assertRegex(run.stdout, r"Second\.cpp: does not compile on its own\n(.|\n)*ResultPayload")
                    self.assertNotIn("First.cpp: does not", run.stdout)


if __name__ == "__main__":
    unittest.main()
