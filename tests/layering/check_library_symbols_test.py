#!/usr/bin/env python3
"""scripts/check-library-symbols on planted objects in the folder libraries, compiled here as the release build
compiles them: every spelling of a file operation by path and of a thread's start fails it, named by its object;
the same calls pass in the files that own them, and only there (not in another file, not inside a unity unit);
calls on a descriptor and algorithms of the same names pass anywhere.

Usage: check_library_symbols_test.py REPOSITORY_ROOT (needs c++, ar and nm)"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
CHECK = os.path.join(ROOT, "scripts", "check-library-symbols")

# (name, headers, body of `int planted(const char* p, const char* q, int fd)`, passes). `fs` is std::filesystem.
SPELLINGS = [
    ("std_remove", "cstdio", "return std::remove(p);", False),
    ("unqualified_rename", "cstdio", "return rename(p, q);", False),
    ("openat_cwd", "fcntl.h", "return openat(AT_FDCWD, p, O_RDONLY);", False),
    ("fstream", "fstream", "std::fstream file(p, std::ios::in | std::ios::out);\n    return file.good();", False),
    ("ofstream_open_later", "fstream", "std::ofstream out;\n    out.open(p, std::ios::binary);\n    return out.good();",
     False),
    ("ifstream_string", "fstream string", "std::ifstream in{std::string(p)};\n    return in.good();", False),
    ("open_flags_next_line", "fcntl.h", "return ::open(p,\n        O_WRONLY | O_CREAT | O_EXCL, 0600);", False),
    ("truncate", "unistd.h", "return truncate(p, 0);", False),
    ("copy_file", "filesystem", "return fs::copy_file(p, q) ? 1 : 0;", False),
    ("unlinkat", "fcntl.h unistd.h", "return unlinkat(fd, p, 0);", False),
    ("resize_file", "filesystem", "fs::resize_file(p, 0);\n    return 0;", False),
    ("remove_all", "filesystem", "std::error_code error;\n    return static_cast<int>(remove_all(fs::path(p), error));",
     False),
    ("fopen", "cstdio", "std::FILE* file = std::fopen(p, \"w\");\n    return file != nullptr;", False),
    ("pthread_create", "pthread.h", "pthread_t thread;\n    return pthread_create(&thread, nullptr, [](void*) -> void* "
                                    "{ return nullptr; }, nullptr);", False),
    ("std_thread", "thread", "std::thread([] {}).detach();\n    return 0;", False),
    ("std_jthread", "thread", "std::jthread worker([] {});\n    return 0;", False),
    ("std_async", "future", "return std::async(std::launch::async, [] { return 1; }).get();", False),
    # What acts on a descriptor, or only shares a name, passes.
    ("descriptor", "algorithm unistd.h", "char names[] = {'a', 'b'};\n"
                                         "    return static_cast<int>(std::remove(names, names + 2, p[0]) - names) + "
                                         "ftruncate(fd, 0) + fsync(fd);", True),
]


def compile_object(directory, name, headers, body):
    source = "".join(f"#include <{header}>\n" for header in headers.split())
    source += "namespace fs = std::filesystem;\n" if "filesystem" in headers else ""
    source += ("int planted(const char* p, const char* q, int fd) {\n    (void)p; (void)q; (void)fd;\n    " + body +
               "\n}\n")
    obj = os.path.join(directory, name + ".o")
    subprocess.run(["c++", "-std=c++20", "-O3", "-x", "c++", "-c", "-o", obj, "-"], input=source, text=True,
                   check=True)
    return obj


def as_member(directory, obj, member):
    """`obj` again, under the member name `member` (ar names a member by its file's name)."""
    path = os.path.join(directory, member)
    os.makedirs(directory, exist_ok=True)
    shutil.copyfile(obj, path)
    return path


def archive_paths(build):
    """The archive of every folder library and of the application core, as the build lays them out."""
    paths = {}
    for directory, _, names in os.walk(os.path.join(ROOT, "libkavro")):
        if "CMakeLists.txt" in names and directory != os.path.join(ROOT, "libkavro"):
            folder = os.path.relpath(directory, os.path.join(ROOT, "libkavro"))
            target = "kavro_" + folder.replace("/", "_")
            paths["libkavro/" + folder] = os.path.join(build, "libkavro", folder, "lib" + target + ".a")
    paths["common/cpp"] = os.path.join(build, "common", "cpp", "libkavro-tether-core.a")
    return paths


def run_with(planted):
    """The check over empty libraries but for `planted`: {source folder: [objects]}."""
    with tempfile.TemporaryDirectory() as build:
        for folder, archive in archive_paths(build).items():
            os.makedirs(os.path.dirname(archive), exist_ok=True)
            subprocess.run(["ar", "rcs", archive, *planted.get(folder, [])], check=True)
        return subprocess.run([sys.executable, CHECK, build, ROOT], capture_output=True, text=True)


class PlantedSymbols(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.objects = tempfile.TemporaryDirectory()
        cls.compiled = {name: compile_object(cls.objects.name, name, headers, body)
                        for name, headers, body, _ in SPELLINGS}

    @classmethod
    def tearDownClass(cls):
        cls.objects.cleanup()

    def member(self, name, member):
        return as_member(os.path.join(self.objects.name, name + "-" + member), self.compiled[name], member)

    def test_every_spelling(self):
        for name, _, _, passes in SPELLINGS:
            with self.subTest(spelling=name):
                member = f"Planted_{name}.cpp.o"
                run = run_with({"libkavro/media": [self.member(name, member)]})
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                if not passes:
                    self.assertIn(f"libkavro/media/{member}: a ", run.stdout)

    def test_owners_only(self):
        # (folder, spelling, member, passes): each call passes in its owner's own object only.
        cases = [
            ("libkavro/disk", "unqualified_rename", "HeldFolder.cpp.o", True),
            ("libkavro/disk", "unlinkat", "DownloadFile.cpp.o", True),
            ("libkavro/foundation", "std_thread", "OwnedThread.cpp.o", True),
            ("libkavro/disk", "unqualified_rename", "DownloadFile.cpp.o", False),  # it may only use its folder
            ("libkavro/disk", "std_thread", "HeldFolder.cpp.o", False),
            ("libkavro/foundation", "unqualified_rename", "OwnedThread.cpp.o", False),
            ("libkavro/media", "unqualified_rename", "HeldFolder.cpp.o", False),  # another folder's file of that name
            ("libkavro/disk", "unqualified_rename", "unity_0_cxx.cxx.o", False),  # the owner inside a unity unit
        ]
        for folder, name, member, passes in cases:
            with self.subTest(folder=folder, spelling=name, member=member):
                run = run_with({folder: [self.member(name, member)]})
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)

    def test_a_missing_library_fails(self):
        with tempfile.TemporaryDirectory() as build:
            run = subprocess.run([sys.executable, CHECK, build, ROOT], capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("not built", run.stdout)


if __name__ == "__main__":
    unittest.main()
