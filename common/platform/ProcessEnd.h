#pragma once

#include <functional>

// How a program over a stand-in ends: every spdlog logger and standard stream is flushed, then the process leaves
// through _exit with `code`. No static destructor and no thread-local destructor runs, so nothing is destroyed under
// threads that are still at work (queue items, a pipe thread, a library worker); a platform ends its processes that
// way too.
//
// Tests install a handler that is called in place of _exit; endProcess then returns to its caller. May be called from
// any thread; the handler runs on the calling thread.
void endProcess(int code);

using ProcessEndHandler = std::function<void(int code)>;
// The exit made by endProcess; null restores _exit.
void setProcessEndHandler(ProcessEndHandler handler);
