#!/usr/bin/env python3
"""scripts/check-application-door on planted files of the library and the application core: a callback's virtual
called past the door, a raw thread (`pthread_create` too), a future's own wait (on a member its header declares or a
parameter too) and `<future>` outside the types made for futures each fail it, named by file and the planted code's
last line; declarations and definitions of the virtuals, the door's methods, the owned thread, bounded and checked waits
and comments pass; the door's own file and a listed exception pass only where they are.

Usage: check_application_door_test.py REPOSITORY_ROOT"""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
CHECK = os.path.join(ROOT, "scripts", "check-application-door")

# (folder, code planted in a source there, whether the check passes)
CASES = [
    # A callback's virtual.
    ("libkavro/media", "callback->onResult(Result(ResultCode::SUCCESS));", False),
    ("libkavro/connection", "listener->onEvent(event);", False),
    ("libkavro/control", "if (_streamListener) _streamListener->onFrame(image, metadata);", False),
    ("libkavro/control", "observer.onCameraState(state);", False),
    ("libkavro/settings", "progress->onUpdate(ProgressUpdate{});", False),
    ("libkavro/settings", "ResultCallback::onResult(result);", False),
    ("common/cpp", "_callback->onResult(libkavro::Result(libkavro::ResultCode::SUCCESS));", False),
    ("libkavro/media", "void onResult(const Result& result) override;", True),
    ("common/cpp", "void LibkavroCallback::onResult(const libkavro::Result& result) {", True),
    ("libkavro/control", "protected:\n    virtual void onCameraState(const CameraState& state) = 0;", True),
    ("libkavro/media", "callback->result(result);\nlistener->event(event);\n_streamListener->frame(image, {});", True),
    ("libkavro/media", "auto onResultOf = [](const Result&) {};\nonResultOf(result);", True),
    ("libkavro/media", "// never callback->onResult(result) on the worker", True),
    # The crop client, called past the media service's checked call.
    ("libkavro/media", "const Result result = _dependencies.cropClient->crop(path, 8, 8, 0, 0, orientation);", False),
    ("libkavro/control", "cropClient.crop(path, 1, 2, 3, 4, ImageOrientation::UNKNOWN);", False),
    ("libkavro/media", "const auto& client = _dependencies.cropClient;\nclient->crop(path, 0, 0, 0, 0, orientation);",
     False),
    ("libkavro/media", "if (auto client = dependencies.cropClient) client->CropClient::crop(path, 8, 8, 0, 0, o);",
     False),
    ("libkavro/media", "Result crop(const std::string& path, int32_t a, int32_t b, int32_t c, int32_t d,\n"
     "            ImageOrientation orientation) override;", True),
    ("libkavro/media", "self->cropCachedThumb(path, width, height, size, orientation, margin);", True),
    # A thread of its own.
    ("libkavro/queue", "std::thread([this] { _run(); }).detach();", False),
    ("common/cpp", "std::jthread worker([] {});", False),
    ("libkavro/media", "auto done = std::async(std::launch::async, [] {});", False),
    ("libkavro/connection", "pthread_create(&thread, nullptr, &run, this);", False),
    ("common/cpp", "if (::pthread_create(&_thread, &attributes, body, nullptr) != 0) return;", False),
    ("libkavro/connection", "std::thread::id _runner;\nif (std::thread::hardware_concurrency() > 1) return;", True),
    ("libkavro/connection", "OwnedThread _worker;", True),
    # A future's own wait.
    ("libkavro/settings", "std::future<Result> answer = callback->getResult();\nconst Result result = answer.get();",
     False),
    ("libkavro/settings", "auto answer = promise.get_future();\nanswer.wait();", False),
    ("common/cpp", "std::shared_future<void> done;\ndone.wait();", False),
    ("libkavro/queue", "const auto value = _promise.get_future().get();", False),
    ("libkavro/settings", "Result take(std::future<Result> answer) {\n    return answer.get();", False),
    ("libkavro/settings", "void await(const std::future<Result>& answer, int) {\n    answer.wait();", False),
    ("libkavro/settings", "auto answer = callback->getResult();\nconst Result result = answer.get();", False),
    ("libkavro/media", "#include <future>", False),
    ("libkavro/settings", "auto answer = callback->getResult();\nreturn checkedGet(std::move(answer));", True),
    ("libkavro/settings", "std::future<Result> answer;\nif (answer.wait_for(limit) != std::future_status::ready) {",
     True),
    ("libkavro/db", "sqlite3* db = _handle.get();\n_done.wait();", True),
    # The pure virtual `on...` of a library header is a callback too.
    ("libkavro/control", "class Observer {\nprotected:\n    virtual void onCapture(int id) = 0;\n};\n"
     "void tell(Observer* observer) { observer->onCapture(1); }", False),
    # A listed exception holds in its own file only.
    ("libkavro/media", "auto future = _promise.get_future();\nreturn future.get();", False),
]


def run_check(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


def plant(root, relative, code):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as planted:
        planted.write('#include "Planted.h"\n\n' + code + "\n")
    return 2 + code.count("\n") + 1  # the planted code's last line


class CheckApplicationDoor(unittest.TestCase):
    def test_planted_lines(self):
        for folder, code, passes in CASES:
            with self.subTest(code=code), tempfile.TemporaryDirectory() as root:
                last = plant(root, f"{folder}/Planted.h", code)
                run = run_check(root)
                self.assertEqual(run.returncode == 0, passes, run.stdout + run.stderr)
                if not passes:
                    self.assertIn(f"{folder}/Planted.h:{last}:", run.stdout)

    def test_a_member_its_header_declares(self):
        with tempfile.TemporaryDirectory() as root:
            plant(root, "libkavro/settings/Planted.h", "class Reader {\n    std::future<Result> _answer;\n};")
            last = plant(root, "libkavro/settings/Planted.cpp", "Result Reader::read() {\n    return _answer.get();")
            run = run_check(root)
            self.assertNotEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn(f"libkavro/settings/Planted.cpp:{last}:", run.stdout)

    def test_own_files_hold_only_there(self):
        # (file, code): each passes in its own file.
        own = [
            ("libkavro/queue/engine/ApplicationDoor.cpp", "void ResultCallback::success() {\n    onResult(Result());\n}"),
            ("libkavro/foundation/OwnedThread.h", "std::thread _thread;"),
            ("libkavro/foundation/CheckedWait.h", "T checkedGet(std::future<T> future) {\n    return future.get();"),
            ("libkavro/queue/engine/Promise.h", "auto future = _promise.get_future();\nreturn future.get();"),
            ("libkavro/settings/InternalResultCallback.h", "#include <future>\nstd::future<Result> getResult();"),
            ("libkavro/media/MediaServiceCache.cpp",
             "const Result result = cropClient->crop(path, margin, margin, 0, 0, orientation);"),
        ]
        for relative, code in own:
            with self.subTest(file=relative), tempfile.TemporaryDirectory() as root:
                plant(root, relative, code)
                run = run_check(root)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()
