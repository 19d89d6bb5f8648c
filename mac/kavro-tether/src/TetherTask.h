#pragma once

#include "AgRCMessageAccumulator.h"
#include "FrameWriter.h"
#include "TetherCore.h"

#include "platform/NotificationCenter.h"

#include "foundation/OwnedThread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

class NSFileHandle;

// The program's application delegate: it wires the host link on standard input and output to the
// core, and runs each request on the thread its kind needs.
//
// - Requests are taken off the accumulator on the main run loop, 0.05 s after each
//   "messageIsAvailable", a whole pass at a time; each is handled and deleted in arrival order.
// - "listDevices", "connectDevice" and "disconnectDevice" run at once on the main thread; they never
//   wait for the camera. "getDeviceInfo", "doCapture", "getCameraSettings" each run on a global-queue
//   thread of their own, without their data element (the message is deleted when its dispatch
//   returns). "shutdown" runs on a thread of its own, never behind camera requests: it ends the
//   process once the core has shut down, or kShutdownLimit after it came, whichever is first (a
//   second "shutdown" adds nothing); the end of input ends it at once. Other names, and names that
//   are not strings, are dropped.
// - Without a core every request is logged as an error and dropped.
// - Messages to the host go out through one FrameWriter, whole frames from any thread.
//
// Exactly one exists in the program, from start-up to the end of the process (gTetherTask).
// Global-queue work refers to it: whoever destroys one (tests) first waits for that work.
class TetherTask {
public:
    TetherTask(std::shared_ptr<NSFileHandle> input, std::shared_ptr<NSFileHandle> output,
               const TetherCoreFactory& makeCore);
    ~TetherTask();
    TetherTask(const TetherTask&) = delete;
    TetherTask& operator=(const TetherTask&) = delete;

    void notificationFromAccumulator(const NSNotification& notification);
    void dispatchMessages();
    void dispatchMessage(const CRCMessage& message);
    void willShutdown(const NSNotification& notification);
    void receiveWakeNote(const NSNotification& notification);

    // sendMessage:withId:data:
    void sendMessage(const DoDozOR& name, std::int32_t id, const DoDozOR* data);

    // The cache folder (created when missing, private to the user, held open, see PrivateFolder.h): the first user
    // caches folder, or the temporary folder, followed by the bundle identifier. Throws when it cannot be used.
    static libkavro::HeldFolder getCacheDirectory();

    // The dispatch delay after each "messageIsAvailable".
    static constexpr std::chrono::milliseconds kDispatchDelay{50};
    // The longest "shutdown" waits for the core's shutdown before the process ends.
    static constexpr std::chrono::seconds kShutdownLimit{3};

private:
    // Main thread only.
    void _beginShutdown(TetherCore* core);
    // Ends the process once, from any thread.
    void _terminate();

    std::shared_ptr<NSFileHandle> _outputFileHandle;
    std::shared_ptr<NSFileHandle> _inputFileHandle;
    std::shared_ptr<FrameWriter> _frameWriter; // installed as the host link from construction to destruction
    std::unique_ptr<AgRCMessageAccumulator> _messageAccumulator;
    std::unique_ptr<TetherCore> _tetherService;
    NSNotificationCenter::ObserverId _accumulatorObserver = 0;
    NSNotificationCenter::ObserverId _terminateObserver = 0;
    NSNotificationCenter::ObserverId _wakeObserver = 0;
    std::atomic<bool> _terminating{false};
    // Declared last: joined first, while what it reads is still there.
    libkavro::OwnedThread _shutdownThread; // main thread only
};

// The one delegate; set first thing in its construction and cleared only by its destructor.
extern TetherTask* gTetherTask;
