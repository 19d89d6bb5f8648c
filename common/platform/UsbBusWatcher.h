#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/PtpHostDevice.h"

// Watches a folder of the simulated USB bus and keeps one host device per socket (a device serves one host at a time,
// so every user of a device in the process shares this one connection). Both platforms' device discovery stands on
// it.
//
// Guarantees:
// - Each socket that appears and announces itself becomes one PtpHostDevice, handed to `found` before the device's
//   reader starts, so the one who takes it can set its observer before any report.
// - A device that is lost leaves the list once its loss has been reported whole (the device's observer has returned
//   from `lost`); `dropped` is told then. Its socket, when it appears again, makes a new device.
// - `devices` lists the devices present (not lost), in the order they were found.
//
// Threads: the watcher looks at the folder on a thread of its own while watching: when the folder changes (an entry
// made or moved in), at once when a device is lost, and every `interval` only while it has a reason to look again
// unasked (a socket that could not be opened yet, or a folder it cannot be told of; the system's device discovery
// sleeps until something happens, and so does an idle watcher). `found` and `dropped` run there (`found` also on the
// thread calling `start` with `scanFirst`).
// Devices are released on that thread or the owner's, never on a device's reader thread. Neither function may call
// `start` or `stop` or destroy the watcher, so an owner that declares its watcher last may let them use the owner
// itself.
// `_mutex` guards the members below it; a leaf, never held while `found` or `dropped` runs or a socket is opened.
class UsbBusWatcher {
public:
    using Found = std::function<void(const std::shared_ptr<PtpHostDevice>&)>;
    using Dropped = std::function<void(const std::shared_ptr<PtpHostDevice>&)>;

    UsbBusWatcher(std::filesystem::path folder, Found found, Dropped dropped = {},
                  std::chrono::milliseconds interval = std::chrono::milliseconds(20));
    // Stops watching; the devices live on with whoever else holds them.
    ~UsbBusWatcher();
    UsbBusWatcher(const UsbBusWatcher&) = delete;
    UsbBusWatcher& operator=(const UsbBusWatcher&) = delete;

    const std::filesystem::path& folder() const { return _folder; }

    // Starts watching (nothing when watching already); with `scanFirst` the sockets present now are opened before it
    // returns.
    void start(bool scanFirst = false);
    // Stops watching and joins the thread; the devices found stay.
    void stop();
    // Stops watching, ends the connection of every device found and waits until each has reported its loss: for an
    // owner whose devices' observers own the devices, before it lets go of them, so that no reader thread is left
    // holding an observer's, and with it its device's, last owner.
    void closeDevices();
    bool isWatching() const;
    std::vector<std::shared_ptr<PtpHostDevice>> devices() const;

private:
    void _watch();
    // False when a socket could not be opened now and is to be looked at again.
    bool _scan();
    void _pruneLost();

    const std::filesystem::path _folder;
    const Found _found;
    const Dropped _dropped;
    const std::chrono::milliseconds _interval;

    // What wakes the watching thread. Shared with the devices' loss hooks, which may outlive the watcher. A change of
    // either flag is also signalled on `signal`, the descriptor the watching thread waits on beside the folder's.
    struct Wake {
        Wake();
        ~Wake();
        Wake(const Wake&) = delete;
        Wake& operator=(const Wake&) = delete;
        // Sets one flag under `mutex` and wakes every waiter.
        void raise(bool Wake::*flag);

        std::mutex mutex; // guards the two flags; a leaf, never taken with `_mutex`
        std::condition_variable changed;
        bool stopping = false;
        bool lossNoticed = false;
        const int signal; // an eventfd; -1 when the system gave none (the watcher then looks every interval)
    };
    const std::shared_ptr<Wake> _wake = std::make_shared<Wake>();

    // Held through `start` and `stop`, so that a start never clears the stop request of a thread being stopped
    // (whose join would then wait for ever) and a stop never ends a thread a start has just made. Taken before
    // `_mutex` and the wake's lock; never by the watching thread.
    std::mutex _control;
    mutable std::mutex _mutex; // guards every member below; a leaf
    bool _watching = false;
    std::map<std::filesystem::path, std::shared_ptr<PtpHostDevice>> _bySocket;
    std::vector<std::shared_ptr<PtpHostDevice>> _devices; // in the order found
    std::thread _thread;                                  // runs while watching; joined by `stop` and the destructor
};
