#!/usr/bin/env python3
"""The symbol check of scripts/check-layering on planted calls between folder libraries built here: a call that
points up or sideways fails it, one that points down passes.

Usage: check_symbols_test.py REPOSITORY_ROOT (needs c++, ar and nm)"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
CHECK = os.path.join(ROOT, "scripts", "check-layering")

# (caller folder, callee folder, whether the check passes)
CASES = [
    ("connection", "media", False),  # up
    ("control", "media", False),  # beside, at one rank
    ("media", "connection", True),  # down
]


def compile_object(directory, name, source):
    obj = os.path.join(directory, name + ".o")
    subprocess.run(["c++", "-x", "c++", "-c", "-o", obj, "-"], input=source, text=True, check=True)
    return obj


def make_archive(build, folder, target, *objects):
    directory = os.path.join(build, "libkavro", folder)
    os.makedirs(directory, exist_ok=True)
    archive = os.path.join(directory, "lib" + target + ".a")
    if os.path.exists(archive):
        os.remove(archive)
    subprocess.run(["ar", "rcs", archive, *objects], check=True)


def folder_targets():
    targets = {}
    for directory, _, names in os.walk(os.path.join(ROOT, "libkavro")):
        if "CMakeLists.txt" in names and directory != os.path.join(ROOT, "libkavro"):
            folder = os.path.relpath(directory, os.path.join(ROOT, "libkavro"))
            targets[folder] = "kavro_" + folder.replace("/", "_")
    return targets


class PlantedCalls(unittest.TestCase):
    def test_planted_calls(self):
        targets = folder_targets()
        self.assertIn("connection", targets)
        with tempfile.TemporaryDirectory() as objects:
            callee_object = compile_object(objects, "callee", "int kavroPlantedCall() { return 7; }\n")
            caller_object = compile_object(
                objects, "caller", "int kavroPlantedCall();\nint kavroPlantedCaller() { return kavroPlantedCall(); }\n")
            for caller, callee, passes in CASES:
                with self.subTest(caller=caller, callee=callee), tempfile.TemporaryDirectory() as build:
                    for folder, target in targets.items():
                        make_archive(build, folder, target)
                    make_archive(build, callee, targets[callee], callee_object)
                    make_archive(build, caller, targets[caller], caller_object)
                    run = subprocess.run([sys.executable, CHECK, "--symbols", build, ROOT], capture_output=True,
                                         text=True)
                    self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                    if not passes:
                        self.assertIn(f"{caller} takes kavroPlantedCall() from {callee}", run.stderr)

    def test_a_missing_library_fails(self):
        with tempfile.TemporaryDirectory() as build:
            run = subprocess.run([sys.executable, CHECK, "--symbols", build, ROOT], capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("not built", run.stderr)


if __name__ == "__main__":
    unittest.main()
