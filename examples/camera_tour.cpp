// A tour of the camera library from outside: a PTP/IP camera at ADDRESS:PORT is connected, its objects listed, one
// file downloaded, its white balance read and set, a few live-view frames received, and the camera disconnected.
//
//     camera_tour ADDRESS [PORT] [CACHE_FOLDER]
//
// Exits 0 when every step succeeded. Against the simulated camera of the tree:
//     simcam --ptpip 15740 --name "KAVRO RUVEL6-J" --catalogue --live-view --object IMG_0001.JPG:200000 \
//         --property 0x5005=u16:2 --choices 0x5005=1,2,4
//     camera_tour 127.0.0.1 15740
#include "library/LibKavro.h"
#include "media/MediaService.h"
#include "queue/ptp/TcpTransport.h"
#include "settings/SettingService.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using namespace libkavro;
using namespace std::chrono_literals;

// Every library operation answers its callback exactly once, on a library thread: a promise turns that into a wait.
class Answer : public ResultCallback {
public:
    void onResult(const Result& result) override { _result.set_value(result); }
    // The answer, or TIMEOUT when none came within `limit`.
    Result wait(std::chrono::seconds limit = 30s) {
        auto future = _result.get_future();
        if (future.wait_for(limit) != std::future_status::ready) return Result(ResultCode::TIME_OUT);
        return future.get();
    }

private:
    std::promise<Result> _result;
};

class ConnectProgress : public ProgressCallback {
public:
    void onUpdate(const ProgressUpdate& update) override {
        if (update.status != ProgressUpdateStatus::IN_PROGRESS) _final.set_value(update);
    }
    std::future<ProgressUpdate> final() { return _final.get_future(); }

private:
    std::promise<ProgressUpdate> _final;
};

// Counts live-view frames; each frame's image is only valid during the call.
class FrameCounter : public StreamListener {
public:
    void onFrame(const RawBuffer& image, const std::optional<StreamMetadata>&) override {
        std::lock_guard lock(_mutex);
        ++_frames;
        _bytes = image.length();
        _arrived.notify_all();
    }
    bool waitFor(int frames, std::chrono::seconds limit) {
        std::unique_lock lock(_mutex);
        return _arrived.wait_for(lock, limit, [&] { return _frames >= frames; });
    }
    uint64_t lastSize() {
        std::lock_guard lock(_mutex);
        return _bytes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _arrived;
    int _frames = 0;
    uint64_t _bytes = 0;
};

int fail(const std::string& step, const Result& result) {
    std::cerr << "camera_tour: " << step << " failed: " << result.code << " " << result.message.value_or("") << "\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: camera_tour ADDRESS [PORT] [CACHE_FOLDER]\n";
        return 2;
    }
    const std::string address = argv[1];
    const auto port = static_cast<uint16_t>(argc > 2 ? std::stoul(argv[2]) : 15740);
    const std::filesystem::path cache =
        argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "camera_tour";
    std::filesystem::create_directories(cache);

    // One library object for the whole program; here with the network road only.
    const auto library = LibKavro::createBuilder(cache.string(), cache.string())
                             ->setLogClient(std::make_shared<DefaultLogger>(LogLevel::WARN))
                             ->setTransportFactory(std::make_shared<TcpTransportFactory>(address, port))
                             ->build();
    if (!library) return 1;
    const auto connection = library->getConnectionService();

    CameraInfo camera;
    camera.name = address;
    camera.usb = false;
    const auto frames = std::make_shared<FrameCounter>();
    const auto progress = std::make_shared<ConnectProgress>();
    auto connected = progress->final();
    connection->connect(camera, "camera_tour", nullptr, frames, nullptr, false, progress);
    if (const auto update = connected.get(); update.status != ProgressUpdateStatus::SUCCESS) {
        std::cerr << "camera_tour: connect failed: " << update.message.value_or("") << "\n";
        return 1;
    }
    std::cout << "connected\n";

    // The catalogue was listed while connecting.
    const auto media = connection->getMediaService();
    const auto ids = media->getAllMediaObjectIds();
    std::cout << "objects: " << ids.size() << "\n";
    if (ids.empty()) return fail("listing", Result(ResultCode::OPERATION_FAILED));
    const auto formats = media->getSupportedFileFormats(ids.front());
    if (formats.empty()) return fail("listing", Result(ResultCode::OPERATION_FAILED));
    auto loaded = std::make_shared<Answer>();
    media->loadMediaObject(ids.front(), formats.front(), loaded, std::nullopt, std::nullopt, std::nullopt);
    const Result download = loaded->wait();
    if (download.code != ResultCode::SUCCESS || !download.payload || !download.payload->loadMediaResult)
        return fail("download", download);
    const auto& path = download.payload->loadMediaResult->path;
    std::cout << "downloaded " << path << " (" << std::filesystem::file_size(path) << " bytes)\n";

    const auto settings = connection->getSettingService();
    auto read = std::make_shared<Answer>();
    settings->getSetting(SettingType::WHITE_BALANCE, Priority::NORMAL, read);
    const Result whiteBalance = read->wait();
    if (whiteBalance.code != ResultCode::SUCCESS || !whiteBalance.payload || !whiteBalance.payload->settingResult)
        return fail("reading the white balance", whiteBalance);
    const SettingResult& current = *whiteBalance.payload->settingResult;
    std::cout << "white balance " << current.current << " of " << current.values.size() << " values\n";
    for (const auto& choice : current.values) {
        if (choice.value == current.current) continue;
        auto written = std::make_shared<Answer>();
        settings->setSetting(choice.value, Priority::NORMAL, written);
        if (const Result set = written->wait(); set.code != ResultCode::SUCCESS) return fail("setting it", set);
        std::cout << "white balance set to " << choice.value << "\n";
        break;
    }

    const auto control = connection->getControlService();
    auto enabled = std::make_shared<Answer>();
    control->enableLiveView(enabled);
    if (const Result on = enabled->wait(); on.code != ResultCode::SUCCESS) return fail("live view", on);
    if (!frames->waitFor(3, 30s)) return fail("live view frames", Result(ResultCode::TIME_OUT));
    std::cout << "live view: 3 frames, the last " << frames->lastSize() << " bytes\n";
    auto disabled = std::make_shared<Answer>();
    control->disableLiveView(disabled);
    disabled->wait();

    const Result ended = connection->disconnect(DisconnectMethod::NORMAL);
    std::cout << "disconnected: " << ended.code << "\n";
    return ended.code == ResultCode::SUCCESS ? 0 : 1;
}
