#!/usr/bin/env python3
"""scripts/check-file-paths on planted files of the library and the application core: each raw file operation by
path fails it, named by file and line; the held-folder calls, members of the same names, a stream on a type alone and
a comment naming the calls pass; a listed exception passes only in its own file.

Usage: check_file_paths_test.py REPOSITORY_ROOT"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
CHECK = os.path.join(ROOT, "scripts", "check-file-paths")

# (folder, line planted in a source there, whether the check passes)
CASES = [
    ("libkavro/files", 'const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);', False),
    ("common/cpp", 'int fd = open(name, O_WRONLY | O_CREAT, 0644);', False),
    ("libkavro/media", 'std::FILE* file = std::fopen(path.c_str(), "wb");', False),
    ("common/cpp", 'FILE* file = fopen(path, "r");', False),
    ("libkavro/media", 'std::ofstream out(path, std::ios::binary);', False),
    ("common/cpp", 'auto out = std::make_shared<std::ofstream>(path);', False),
    ("libkavro/db", '::unlink(path.c_str());', False),
    ("common/cpp", 'if (::rename(from.c_str(), to.c_str()) != 0) return;', False),
    ("libkavro/files", 'std::rename(from.c_str(), to.c_str());', False),
    ("libkavro/files", '::remove(path.c_str());', False),
    ("common/cpp", 'std::filesystem::remove(path, ignored);', False),
    ("libkavro/files", 'fs::remove_all(folder);', False),
    ("libkavro/files", 'fs::rename(entry.path(), target, error);', False),
    ("common/cpp", 'std::filesystem::rename(from, to);', False),
    ("common/cpp", 'std::ofstream out(outputPath, std::ios::binary);', False),  # an exception of another file
    # The spellings that passed a check of single lines and qualified names.
    ("libkavro/files", 'std::remove(path.c_str());', False),
    ("libkavro/files", 'if (bad) ::unlink(path.c_str());', False),
    ("common/cpp", '(void)std::rename(from.c_str(), to.c_str());', False),
    ("libkavro/media", 'else ::remove(path.c_str());', False),
    ("libkavro/db", 'do ::unlink(path.c_str());\nwhile (false);', False),
    ("libkavro/media", 'if (remove(part.c_str()) != 0) return false;', False),
    ("common/cpp", 'if (rename(from.c_str(), to.c_str()) != 0) return;', False),
    ("libkavro/files", 'const int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY);', False),
    ("libkavro/files", 'if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return;', False),
    ("libkavro/media", 'std::fstream file(path, std::ios::in | std::ios::out);', False),
    ("libkavro/media", 'std::ifstream in{source};', False),
    ("libkavro/db", 'std::ofstream out;\nout.open(path, std::ios::binary);', False),
    ("libkavro/db", 'auto out = std::make_shared<std::ofstream>();\nout->open(path);', False),
    ("libkavro/files", 'const int fd = ::open(path.c_str(),\n        O_WRONLY | O_CREAT | O_EXCL, 0600);', False),
    ("libkavro/files", 'if (::truncate(path.c_str(), 0) != 0) return;', False),
    ("common/cpp", 'std::filesystem::copy_file(from, to, error);', False),
    ("common/cpp", 'copy_file(from, to);', False),
    ("libkavro/files", 'fs::resize_file(part, offset, error);', False),
    ("libkavro/files", 'std::filesystem::resize_file(\n    part, offset);', False),
    ("libkavro/files", 'if (::link(from.c_str(), to.c_str()) != 0) return;', False),
    ("libkavro/files", 'FileDescriptor out(::openat(folder.fd(), name.c_str(), O_WRONLY));', True),
    ("libkavro/files", 'error = _folder.rename(name, cached, name);', True),
    ("libkavro/files", 'if (::unlinkat(fd, name.c_str(), 0) != 0) return;', True),
    ("libkavro/media", 'bool MediaObjectMap::remove(const std::string& id) {', True),
    ("libkavro/media", 'writer->remove();', True),
    ("libkavro/db", 'return open(path, flags);', True),
    ("libkavro/queue", 'int64_t receive(uint8_t* buffer, uint32_t length, std::ofstream* recorder);', True),
    ("libkavro/media", 'names.erase(std::remove(names.begin(), names.end(), name), names.end());', True),
    ("common/cpp", '// never std::filesystem::remove(path): another file may stand there', True),
    ("libkavro/media", 'bool remove(const std::string& id);\nvoid rename(const Name& a, const Name& b);', True),
    ("libkavro/media", 'std::ofstream* recorder = nullptr;\nstd::ifstream in;', True),
    ("libkavro/files", 'if (::ftruncate(fd, size) != 0) return;\n_file.truncate(size);', True),
]


class CheckFilePaths(unittest.TestCase):
    def test_planted_lines(self):
        for folder, line, passes in CASES:
            with self.subTest(line=line), tempfile.TemporaryDirectory() as root:
                os.makedirs(os.path.join(root, folder))
                with open(os.path.join(root, folder, "Planted.cpp"), "w") as planted:
                    planted.write('#include "Planted.h"\n\n' + line + "\n")
                os.makedirs(os.path.join(root, "libkavro"), exist_ok=True)
                os.makedirs(os.path.join(root, "common", "cpp"), exist_ok=True)
                run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                if not passes:  # named at one of the planted lines
                    lines = range(3, 3 + line.count("\n") + 1)
                    self.assertTrue(any(f"{folder}/Planted.cpp:{n}:" in run.stdout for n in lines), run.stdout)

    def test_an_exception_holds_in_its_own_file(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "libkavro", "files"))
            os.makedirs(os.path.join(root, "common", "cpp"))
            with open(os.path.join(root, "libkavro", "files", "Exif.cpp"), "w") as planted:
                planted.write("    std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);\n")
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
