#pragma once

#include "connection/ConnectionServiceWrapper.h"
#include "foundation/Callbacks.h"
#include "foundation/Events.h"
#include "foundation/Stream.h"
#include "simcam/Camera.h"
#include "support/ConnectRig.h"
#include "support/NetworkConnectRig.h"
#include "support/Road.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kavro_test {

// What an application does from inside one of the library's callbacks; runs on the library's thread.
using Reaction = std::function<void()>;

// A slot for one reaction: the first delivery that finds one takes it and runs it, later ones pass.
class ReactionSlot {
public:
    void set(Reaction reaction) {
        std::lock_guard lock(_mutex);
        _reaction = std::move(reaction);
    }
    void runOnce() {
        Reaction reaction;
        {
            std::lock_guard lock(_mutex);
            reaction = std::exchange(_reaction, nullptr);
        }
        if (reaction) reaction();
    }

private:
    std::mutex _mutex; // guards `_reaction`; a leaf lock, free while the reaction runs
    Reaction _reaction;
};

// A progress callback that keeps every update and runs a reaction on its first update of the chosen kind.
class ReactingProgress : public ProgressRecorder {
public:
    enum class On {
        PROGRESS,
        FINAL
    };
    ReactingProgress(On on, Reaction reaction) : _on(on) { _slot.set(std::move(reaction)); }
    void onUpdate(const libkavro::ProgressUpdate& update) override {
        ProgressRecorder::onUpdate(update);
        const bool final = update.status != libkavro::ProgressUpdateStatus::IN_PROGRESS;
        if (final == (_on == On::FINAL)) _slot.runOnce();
    }

private:
    const On _on;
    ReactionSlot _slot;
};

// A camera of a known video model on either road, the connection entry over it, and listeners (frames, camera
// events) that run a test's reaction on the library's thread that delivers to them: the ground of the tables of
// calls made from inside the library's callbacks and beside a disconnect.
class ReentryRig {
public:
    explicit ReentryRig(Road road);
    ~ReentryRig();

    // Connects with the rig's listeners; the final update goes to `callback` (a recorder when none is given).
    void connect(std::shared_ptr<libkavro::ProgressCallback> callback = nullptr);
    // The info a connect on this road takes.
    libkavro::CameraInfo info() const;
    // A model the settings database does not know: the next connect fails after the device info.
    void makeUnknownModel();
    // Enables live view; true when the camera then delivered a first frame.
    bool startLiveView();
    // The camera goes away: unplugged on USB, both channels closed on the network.
    void loseConnection();

    const std::shared_ptr<libkavro::ConnectionServiceWrapper>& wrapper() const { return _wrapper; }
    // Hands over every reference the rig holds of the connection entry; the rig no longer disconnects it.
    std::shared_ptr<libkavro::ConnectionServiceWrapper> letGo();
    std::shared_ptr<simcam::Camera> camera() const { return _camera; }
    const Road road;
    // Taken by the next frame delivered / camera event delivered.
    ReactionSlot onFrame;
    ReactionSlot onEvent;

private:
    class Listeners;

    std::shared_ptr<Listeners> _listeners;
    std::unique_ptr<ConnectRig> _usb;
    std::unique_ptr<NetworkConnectRig> _network;
    std::shared_ptr<simcam::Camera> _camera;
    std::shared_ptr<libkavro::ConnectionServiceWrapper> _wrapper;
};

} // namespace kavro_test
