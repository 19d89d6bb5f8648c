/*
 * Connects the host's frames to the core and decides when the process ends. The accumulator's
 * notifications schedule a pass on the run loop, the pass drains the queue, and each message is
 * looked up by name and run on the main thread, on the global queue or on the shutdown thread.
 * Shutdown, its time limit and the end of input all meet in one function that acts once.
 * Construction order matters: the core comes first and browsing starts last.
 */
#include "TetherTask.h"

#include "HostRequests.h"
#include "PrivateFolder.h"
#include "ShellLog.h"

#include "platform/Application.h"
#include "platform/Dispatch.h"
#include "platform/FileHandle.h"
#include "platform/Folders.h"
#include "platform/RunLoop.h"

#include <filesystem>
#include <string_view>
#include <system_error>

TetherTask* gTetherTask = nullptr;

TetherTask::TetherTask(std::shared_ptr<NSFileHandle> input, std::shared_ptr<NSFileHandle> output,
                       const TetherCoreFactory& makeCore)
    : _outputFileHandle(std::move(output)),
      _inputFileHandle(std::move(input)),
      _frameWriter(std::make_shared<FrameWriter>(_outputFileHandle)) {
    // First: a cache the program cannot use ends the start before anything is wired or read.
    if (makeCore) {
        _tetherService = makeCore(getCacheDirectory());
    }
    gTetherTask = this;
    installHostLink(_frameWriter);
    // Reads from here on; what arrives is delivered once the main run loop runs.
    _messageAccumulator = std::make_unique<AgRCMessageAccumulator>(_inputFileHandle);
    auto& center = NSNotificationCenter::defaultCenter();
    // Without a name filter both of the accumulator's notifications reach the one handler. The
    // accumulator is the object filter, so it has to exist before this call.
    _accumulatorObserver = center.addObserver(std::nullopt, _messageAccumulator.get(),
                                              [this](const NSNotification& n) { notificationFromAccumulator(n); });
    _terminateObserver = center.addObserver(NSApplicationWillTerminateNotification, &NSApplication::sharedApplication(),
                                            [this](const NSNotification& n) { willShutdown(n); });
    _wakeObserver = NSWorkspace::sharedWorkspace().notificationCenter().addObserver(
        NSWorkspaceDidWakeNotification, nullptr, [this](const NSNotification& n) { receiveWakeNote(n); });
    // Browsing starts last, when the host link is in place to carry whatever the core sends.
    if (_tetherService) {
        _tetherService->startBrowsing();
    }
}

TetherTask::~TetherTask() {
    auto& center = NSNotificationCenter::defaultCenter();
    // The observers' blocks capture `this`, so they are removed before the members they use are
    // taken down.
    center.removeObserver(_accumulatorObserver);
    center.removeObserver(_terminateObserver);
    NSWorkspace::sharedWorkspace().notificationCenter().removeObserver(_wakeObserver);
    installHostLink(nullptr);
    _messageAccumulator.reset();
    _tetherService.reset();
    gTetherTask = nullptr;
}

void TetherTask::notificationFromAccumulator(const NSNotification& notification) {
    if (notification.name == AgRCMessageAccumulator::kMessageIsAvailable) {
        // Each notification schedules its own pass. With three frames queued inside the delay, the
        // first pass takes all three and the other two find the queue empty.
        NSRunLoop::currentRunLoop().performAfter(kDispatchDelay, [this] { dispatchMessages(); });
    } else if (notification.name == AgRCMessageAccumulator::kReadHandleIsFinished) {
        _terminate();
    }
}

void TetherTask::dispatchMessages() {
    while (auto message = _messageAccumulator->getNextMessage()) {
        dispatchMessage(*message);
    }
}

void TetherTask::dispatchMessage(const CRCMessage& message) {
    if (!_tetherService) {
        shellLogger()->error("TetherTask: tetherService is null");
        return;
    }
    // A message without a name cannot be looked up. A name that is not a string goes on as empty
    // text and is dropped by the lookup.
    if (!message.name) {
        return;
    }
    const std::string name = message.nameText();
    shellLogger()->debug("TetherTask: received message {} {}", message.id, name);
    // The table row picks the thread. A row without a call stands for shutdown and must have
    // mayWaitForCamera set, because the branch for quick requests calls through the pointer
    // without checking it.
    const HostRequest* request = findHostRequest(name);
    if (request == nullptr) {
        return;
    }
    // The raw pointer and the id are copied so that the queued block uses neither `message` nor
    // `this`; the core must outlive the block.
    TetherCore* core = _tetherService.get();
    const long id = message.id;
    // Requests that never wait for the camera run at once on the main thread; the others on a global-queue thread.
    if (!request->mayWaitForCamera) {
        (core->*request->call)(id, message.data.get());
    } else if (request->call != nullptr) {
        // The message is gone by the time this runs: no data element goes with it.
        dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0),
                       [core, id, call = request->call] { (core->*call)(id, nullptr); });
    } else {
        _beginShutdown(core);
    }
}

void TetherTask::_beginShutdown(TetherCore* core) {
    // A repeated request must not replace the running thread or arm a second timer.
    if (_shutdownThread.owned()) return;
    // Not on the global queue: its threads may all be waiting on a camera that no longer answers.
    _shutdownThread = libkavro::OwnedThread(libkavro::OwnedThread::application, "shutdown", [this, core] {
        core->shutdown();
        _terminate();
    });
    // Races the thread above: a core done after 1 s ends the process then, while one still busy at
    // 3 s is cut off by this timer. The timer fires only while this run loop keeps running.
    NSRunLoop::currentRunLoop().performAfter(kShutdownLimit, [this] { _terminate(); });
}

void TetherTask::_terminate() {
    // The shutdown thread, the timer and the end of input may all arrive here, even at the same
    // moment. The exchange lets just the first through, so the will-terminate notification is
    // posted once from here.
    if (_terminating.exchange(true)) return;
    NSApplication::sharedApplication().terminate();
}

void TetherTask::willShutdown(const NSNotification&) { shellLogger()->debug("application received willShutdown"); }

void TetherTask::receiveWakeNote(const NSNotification&) {
    shellLogger()->debug("application received receiveWakeNote");
}

void TetherTask::sendMessage(const DoDozOR& name, std::int32_t id, const DoDozOR* data) {
    _frameWriter->sendMessage(name, id, data);
}

libkavro::HeldFolder TetherTask::getCacheDirectory() {
    const std::string& bundleIdentifier = NSBundle::mainBundle().bundleIdentifier();
    // The list may be empty, in which case the temporary folder takes the place of the caches
    // folder; the bundle identifier is appended either way.
    const auto caches = NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true);
    const std::filesystem::path folder =
        std::filesystem::path(caches.empty() ? NSTemporaryDirectory() : caches.front()) / bundleIdentifier;
    return makePrivateFolder(folder);
}
