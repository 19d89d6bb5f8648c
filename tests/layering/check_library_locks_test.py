#!/usr/bin/env python3
"""scripts/check-library-locks on planted library files: an uncounted lock or condition fails it, named by file
and line; one whose line states why it is not counted passes, a marker without a reason does not; the counted
kinds and a comment naming a standard type pass.

Usage: check_library_locks_test.py REPOSITORY_ROOT"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
CHECK = os.path.join(ROOT, "scripts", "check-library-locks")

# (line planted in a library header, whether the check passes)
CASES = [
    ("std::mutex _mutex;", False),
    ("mutable std::recursive_mutex _catalogueMutex;", False),
    ("std::shared_mutex _mutex;", False),
    ("std::timed_mutex _mutex;", False),
    ("std::condition_variable _wake;", False),
    ("std::condition_variable_any _wake;", False),
    ("std::unique_lock<std::mutex> lock(_mutex);", False),
    ("std::mutex _mutex; // uncounted lock: held across the sink's call by design", True),
    ("std::mutex _mutex; // uncounted lock:", False),
    ("LibraryRecursiveMutex _mutex; // as safe as std::recursive_mutex", True),
    ("LibraryCondition _wake;", True),
]


class CheckLibraryLocks(unittest.TestCase):
    def test_planted_lines(self):
        for line, passes in CASES:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as root:
                folder = os.path.join(root, "libkavro", "media")
                os.makedirs(folder)
                with open(os.path.join(folder, "Planted.h"), "w") as planted:
                    planted.write("#pragma once\n\n" + line + "\n")
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                if not passes:
                    self.assertIn("libkavro/media/Planted.h:3:", run.stdout)


if __name__ == "__main__":
    unittest.main()
