#pragma once

// Media downloads over both roads: the simulated camera with its catalogue, thumbnails and partial reads, a
// connection of the test's own over PTP/IP (listed at the connect) or USB (catalogued object by object through
// the two steps of the camera's ObjectAdded reaction, as that road lists nothing), and the helpers that judge a load.

#include "CatalogueRig.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "media/IPPTMediaServiceImpl.h"
#include "media/MediaObjectFiles.h"
#include "media/ObjectHandles.h"
#include "queue/engine/QueueServiceImpl.h"
#include "simcam/CaptureOperations.h"
#include "simcam/VendorOperations.h"
#include "support/ConnectRig.h"
#include "support/ResultWaiter.h"
#include "support/Road.h"
#include "support/ThreadSync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kavro_test {

// What the media tests' camera files carry.
constexpr const char* ShotDate = "20240101T101010.0";
constexpr uint16_t SmallThumbSize = 0xD850;
constexpr uint16_t LargeThumbSize = 0xDC82;
constexpr uint16_t RatingProperty = 0xDC8A;

// The catalogue id of a JPG object.
inline std::string idOf(uint32_t objectId) {
    return libkavro::getObjectIdFromHandleAsString(vendorHandle(objectId, 2));
}

inline const char* roadName(Road road) { return road == Road::NETWORK ? "network" : "usb"; }

// The PROGRESS_OBJECT_LOADING events, by object id, in the order they came; and every other event's type and
// message.
class ProgressEvents : public libkavro::EventListener {
public:
    using Other = std::pair<libkavro::EventType, std::string>;

    void onEvent(const libkavro::Event& event) override {
        std::shared_ptr<Gate> reached, release;
        {
            std::lock_guard lock(_mutex);
            if (event.type == libkavro::EventType::PROGRESS_OBJECT_LOADING) {
                if (event.progress) _seen[event.message.value_or("")].push_back(event.progress->percentage);
                return;
            }
            _others.emplace_back(event.type, event.message.value_or(""));
            if (event.message == _holdMessage) {
                reached = _reached;
                release = _release;
            }
        }
        if (!release) return;
        reached->open();
        release->wait();
    }
    // The listener's line waits inside the event of `message`, once `reached` is open, until `release` opens.
    void holdAt(std::string message, std::shared_ptr<Gate> reached, std::shared_ptr<Gate> release) {
        std::lock_guard lock(_mutex);
        _holdMessage = std::move(message);
        _reached = std::move(reached);
        _release = std::move(release);
    }
    // The other events of `type`, their messages in order.
    std::vector<std::string> messagesOf(libkavro::EventType type) const {
        std::lock_guard lock(_mutex);
        std::vector<std::string> messages;
        for (const auto& [seen, message] : _others)
            if (seen == type) messages.push_back(message);
        return messages;
    }
    std::vector<int32_t> of(const std::string& id) const {
        std::lock_guard lock(_mutex);
        const auto found = _seen.find(id);
        return found == _seen.end() ? std::vector<int32_t>{} : found->second;
    }

private:
    mutable std::mutex _mutex; // guards the members below; a leaf lock, never held while the line waits
    std::map<std::string, std::vector<int32_t>> _seen;
    std::vector<Other> _others;
    std::string _holdMessage;
    std::shared_ptr<Gate> _reached, _release;
};

// A load's (or a preload's) answer, with how many progress events of each of its objects the listener had heard
// when it came: after `DownloadRig::drainListener` the listener has heard no more of them.
class HeardAtAnswer : public ResultWaiter {
public:
    HeardAtAnswer(std::shared_ptr<ProgressEvents> events, std::vector<std::string> ids)
        : _events(std::move(events)), _ids(std::move(ids)) {}
    void onResult(const libkavro::Result& result) override {
        {
            std::lock_guard lock(_mutex);
            for (const auto& id : _ids) _heard[id] = _events->of(id).size();
        }
        ResultWaiter::onResult(result);
    }
    // Heard of `id` before the first answer.
    size_t heard(const std::string& id) const {
        std::lock_guard lock(_mutex);
        const auto found = _heard.find(id);
        return found == _heard.end() ? 0 : found->second;
    }

private:
    const std::shared_ptr<ProgressEvents> _events;
    const std::vector<std::string> _ids;
    mutable std::mutex _mutex; // guards `_heard`; a leaf lock, taken before the listener's
    std::map<std::string, size_t> _heard;
};

// A crop client that records its calls and answers SUCCESS.
class RecordingCropClient : public libkavro::CropClient {
public:
    struct Call {
        std::string path;
        int32_t amount1, amount2, amount3, amount4;
        friend bool operator==(const Call&, const Call&) = default;
    };
    libkavro::Result crop(const std::string& path, int32_t a1, int32_t a2, int32_t a3, int32_t a4,
                          libkavro::ImageOrientation) override {
        std::lock_guard lock(_mutex);
        _calls.push_back({path, a1, a2, a3, a4});
        return libkavro::Result(libkavro::ResultCode::SUCCESS);
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }

private:
    mutable std::mutex _mutex; // guards `_calls`; a leaf lock
    std::vector<Call> _calls;
};

// The bytes of a camera object, as the camera serves them.
inline std::vector<uint8_t> objectBytes(const simcam::ObjectEntry& entry) {
    std::vector<uint8_t> bytes(entry.size);
    entry.fill(0, std::span<uint8_t>(bytes));
    return bytes;
}

struct DownloadRig {
    explicit DownloadRig(Road road, const std::string& model = PlainModel,
                         std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>> featureFlags = {})
        : road(road), _featureFlags(std::move(featureFlags)) {
        simcam::registerCaptureOperations(camera());
        simcam::registerCatalogueOperations(camera());
        if (road == Road::USB) {
            usb.setModel(model, firmware);
        } else {
            simcam::DeviceInfo info;
            info.model = model;
            info.deviceVersion = firmware;
            camera().setDeviceInfo(info);
        }
    }
    ~DownloadRig() {
        if (connection) connection->disconnect(libkavro::DisconnectMethod::NORMAL);
    }

    simcam::Camera& camera() { return road == Road::NETWORK ? *catalogue.net.camera : *usb.camera; }
    libkavro::Dependencies& dependencies() {
        return road == Road::NETWORK ? catalogue.net.dependencies : usb.dependencies;
    }

    // Gives the camera the object; on USB it is catalogued once connected.
    void add(simcam::ObjectEntry entry) {
        _handles.push_back(entry.handle);
        camera().addObject(std::move(entry));
    }

    // Connects and catalogues every object added; true on success. The camera's log starts empty afterwards.
    bool connect() {
        auto dependencies = this->dependencies();
        dependencies.configuration.featureFlags = _featureFlags;
        connection = std::make_shared<libkavro::IPPTConnectionServiceImpl>(dependencies);
        libkavro::CameraInfo info;
        info.protocol = libkavro::Protocol::IPPT;
        const auto recorder = std::make_shared<ProgressRecorder>();
        if (road == Road::NETWORK) {
            info.name = "simcam";
            connection->connect(info, "libkavro-ptpip", events, nullptr, nullptr, false, recorder);
        } else {
            info.name = SimCameraRig::description.deviceName;
            info.usb = true;
            connection->connect(info, "libkavro-usb", events, nullptr, nullptr, true, recorder);
        }
        const auto finals = recorder->finalUpdates();
        if (finals.size() != 1 || finals.front().code != libkavro::ResultCode::SUCCESS) {
            ADD_FAILURE() << "connect: " << finals.size() << " final updates"
                          << (finals.empty()
                                  ? ""
                                  : ", the first " + std::to_string(static_cast<int>(
                                                         finals.front().code.value_or(libkavro::ResultCode::SUCCESS))));
            return false;
        }
        if (road == Road::USB) {
            // The two steps of the camera's ObjectAdded reaction, which needs the file-format setting cached.
            for (const uint32_t handle : _handles) {
                if (!media()->addObjectHandle(handle)) return false;
                const auto waiter = std::make_shared<ResultWaiter>();
                media()->getMediaObjectInfo(libkavro::getObjectIdFromHandleAsString(handle), libkavro::Priority::NORMAL,
                                            waiter);
                const auto result = waiter->wait();
                if (!result || result->code != libkavro::ResultCode::SUCCESS) return false;
            }
        }
        drainQueue(); // the connect's own queued reads (the lens, ...) end before the log starts
        camera().clearLog();
        return true;
    }

    std::shared_ptr<libkavro::IPPTMediaServiceImpl> media() const {
        return std::dynamic_pointer_cast<libkavro::IPPTMediaServiceImpl>(connection->getMediaService());
    }

    struct Load {
        std::shared_ptr<ResultWaiter> waiter = std::make_shared<ResultWaiter>();
        std::shared_ptr<libkavro::Task> task;
        // Answers that came before `loadMediaObject` returned.
        size_t answeredAtOnce = 0;
    };
    Load load(const std::string& id, libkavro::FileFormat format, std::optional<int64_t> chunkSize = std::nullopt) {
        Load load;
        load.task = media()->loadMediaObject(id, format, load.waiter, std::nullopt, chunkSize, std::nullopt);
        load.answeredAtOnce = load.waiter->count();
        return load;
    }

    // True once the listener has been handed every event fired before the call: a load that answered by then has
    // been heard as far as it ever will be.
    bool drainListener() {
        const std::string marker = "drained " + std::to_string(++_markers);
        connection->fireEvent(libkavro::EventType::BATTERY_LEVEL_CHANGED, marker);
        return waitUntil([&] {
            const auto seen = events->messagesOf(libkavro::EventType::BATTERY_LEVEL_CHANGED);
            return std::find(seen.begin(), seen.end(), marker) != seen.end();
        });
    }

    // Holds the listener's line inside an event of the rig's own until the hold is let go: what a load fires
    // meanwhile waits behind it, so no progress of the load is being delivered when it answers. Empty when the line
    // did not reach the hold in time.
    struct ListenerHold {
        std::shared_ptr<Gate> release = std::make_shared<Gate>();
        ~ListenerHold() { release->open(); }
    };
    std::unique_ptr<ListenerHold> holdListener() {
        auto hold = std::make_unique<ListenerHold>();
        const auto reached = std::make_shared<Gate>();
        const std::string marker = "held " + std::to_string(++_markers);
        events->holdAt(marker, reached, hold->release);
        connection->fireEvent(libkavro::EventType::BATTERY_LEVEL_CHANGED, marker);
        if (!reached->wait()) return nullptr;
        return hold;
    }

    // Returns once every task queued before it has ended: a BACKGROUND task runs only when nothing else waits.
    void drainQueue() {
        auto coroutine = []() -> libkavro::Coroutine<libkavro::Result> {
            co_return libkavro::Result(libkavro::ResultCode::SUCCESS);
        };
        const auto waiter = std::make_shared<ResultWaiter>();
        connection->getQueueService()->executeCoroutine(coroutine(), waiter, libkavro::Priority::BACKGROUND);
        waiter->wait();
    }

    // The (offset, length) of every GetPartialObject the camera received.
    std::vector<std::pair<uint32_t, uint32_t>> partialReads() {
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        for (const auto& container : camera().received()) {
            if (container.type != simcam::ContainerType::COMMAND || container.code != simcam::op::GetPartialObject)
                continue;
            const auto params = container.params();
            reads.emplace_back(params.at(1), params.at(2));
        }
        return reads;
    }
    // The commands of `code` the camera received; 0 counts every command but the keep-alive, which the network road
    // sends on its own every few seconds.
    size_t commandCount(uint16_t code) {
        size_t count = 0;
        for (const auto& container : camera().received()) {
            if (container.type != simcam::ContainerType::COMMAND) continue;
            if (code == 0 ? container.code != simcam::vop::KAKeepSessionActive : container.code == code) ++count;
        }
        return count;
    }

    // Where the object's file of `format` goes.
    std::string downloadPath(const std::string& id, libkavro::FileFormat format) {
        const auto object = media()->getObjectInfo(id);
        const libkavro::FileInfo* file = object ? libkavro::getFileInfo(*object, format) : nullptr;
        return file ? media()->getDownloadPath(*file, false) : std::string();
    }

    const Road road;
    std::string firmware = "1.00";
    CatalogueRig catalogue;
    ConnectRig usb;
    std::shared_ptr<ProgressEvents> events = std::make_shared<ProgressEvents>();
    std::shared_ptr<libkavro::IPPTConnectionServiceImpl> connection;

private:
    std::map<libkavro::FeatureFlag, std::set<libkavro::CameraModel>> _featureFlags;
    std::vector<uint32_t> _handles;
    int _markers = 0;
};

// A result's LoadMediaResult, or empty.
inline std::optional<libkavro::LoadMediaResult> loaded(const std::optional<libkavro::Result>& result) {
    if (!result || result->code != libkavro::ResultCode::SUCCESS || !result->payload) return std::nullopt;
    return result->payload->loadMediaResult;
}

} // namespace kavro_test
