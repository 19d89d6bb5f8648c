// The live-view stream worker of the vendor control service, the frames' handling and their metadata.
#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

namespace libkavro {

namespace {

const std::string Prefix = "IPPTControlServiceImpl: ";

const std::vector<uint8_t>* dataOf(const IPPTOperationResult& result) {
    const auto& data = result.getSucceededData();
    return data ? &*data : nullptr;
}

// The service whose frame handler runs on this thread, so that a listener stopping the worker does not wait for
// its own delivery.
thread_local const void* deliveringService = nullptr;

} // namespace

// The stream worker.

void IPPTControlServiceImpl::startStreamWorkerLoop() {
    std::lock_guard lock(_streamWorkerMutex);
    if (_streamWorkerState == 0) return;
    LogStream::debug(DefaultLogTag) << Prefix << "starting stream worker..";
    _streamWorkerThread.release(); // a worker that ended by itself
    _streamWorkerState = 0;
    _streamWorkerThread = OwnedThread("live-view stream worker", [this] { _streamWorkerRunloop(); });
}

void IPPTControlServiceImpl::stopStreamWorkerLoop() {
    std::lock_guard lock(_streamWorkerMutex);
    if (_streamWorkerState == 1) return;
    // Stopped before the line is written: from the line on, no frame that has not begun its delivery is delivered.
    _streamWorkerState = 1;
    LogStream::debug(DefaultLogTag) << Prefix << "stopping stream worker..";
    _wakeAll();
    _streamWorkerThread.release();
    // A frame being delivered now ends before the stop returns, unless this is its own listener.
    if (deliveringService != this) std::lock_guard frameLock(_frameMutex);
}

void IPPTControlServiceImpl::_streamWorkerRunloop() {
    const auto stopped = [this] { return _streamWorkerState != 0; };
    while (!stopped()) {
        {
            const auto queue = _queueService.lock();
            const auto connection = _connection.lock();
            if (!queue || !connection) break;
            if (_liveViewRunning && queue->getQHandler()->countTasksByTag(QTask::Tag::LIVE_VIEW_STREAM) == 0) {
                _enqueueStreamOperation();
                if (const auto settings = _settingService()) settings->updateLiveExposureData();
            }
        }
        if (!_liveViewRunning) {
            // The camera paused its stream: nothing to ask until it streams again or the worker stops.
            if (_timing.workerParked) _timing.workerParked();
            std::unique_lock lock(_wakeMutex);
            _wake.wait(lock, [&] { return stopped() || _liveViewRunning; });
            continue;
        }
        _pause(framePeriod(_streamFrameRate), stopped);
    }
    LogStream::debug(DefaultLogTag) << Prefix << "stream worker finished";
}

void IPPTControlServiceImpl::_enqueueStreamOperation() {
    const auto connection = std::dynamic_pointer_cast<IPPTConnectionServiceImpl>(_connection.lock());
    const auto queue = _queueService.lock();
    if (!connection || !queue) {
        LogStream::error(DefaultLogTag) << Prefix << "ConnectionService nullptr";
        return;
    }
    auto frame = IPPTQOperationBuilder().operationCode(IPPTOpCode::KAGetStreamData).disableLogging().build(connection);
    std::weak_ptr<IPPTControlServiceImpl> weak = weak_from_this();
    frame->onFinishedAsync = [weak](const IPPTOperationResult& result) {
        if (const auto self = weak.lock()) self->_handleFrame(result);
    };
    queue->getQHandler()->add(queue->createQTask({frame}, Priority::HIGH, QTask::Tag::LIVE_VIEW_STREAM));
}

void IPPTControlServiceImpl::_handleFrame(const IPPTOperationResult& result) {
    const auto* data = dataOf(result);
    if (!data) {
        LogStream::error(DefaultLogTag) << Prefix << "KAGetStreamData operation failed";
        return;
    }
    std::lock_guard lock(_frameMutex);
    if (!_streamReader.read(*data)) {
        LogStream::error(DefaultLogTag) << Prefix << "could not process live view frame - skipping";
        return;
    }
    const auto& parsed = _streamReader.metadata();
    if (parsed.afBlock) {
        std::lock_guard sizeLock(_sensorSizeMutex);
        _liveViewSensorSize = std::pair{static_cast<float>(parsed.afBlock->sensorWidth()),
                                        static_cast<float>(parsed.afBlock->sensorHeight())};
    }
    // A frame that ends after the stop changes nothing: a late one would make a recording the shutter just
    // stopped run again.
    if (_streamWorkerState != 0) return;
    _updateRecordingDuration(parsed);
    const auto metadata = buildStreamMetadata(parsed);
    updateLiveViewFPS();
    if (!_streamListener) return;
    deliveringService = this;
    try {
        _streamListener->onFrame(_streamReader.image(), metadata);
    } catch (...) {
        deliveringService = nullptr;
        throw;
    }
    deliveringService = nullptr;
}

void IPPTControlServiceImpl::_updateRecordingDuration(const IPPTLiveViewStreamMetadata& metadata) {
    if (!_recordingManager.isRecordingVideo()) return;
    const auto connection = _connection.lock();
    if (!connection) return;
    if (!connection->isFeatureFlagSet(FeatureFlag::IPPT_EMULATE_VIDEO_RECORDING_TIMER)) {
        _recordingManager.updateVideoRecordingDuration(Seconds(std::chrono::seconds(metadata.recordingSeconds())));
        return;
    }
    const int64_t start = _recordingStartTime;
    if (start == INT64_MIN) return;
    const auto elapsed = _now().time_since_epoch() - std::chrono::nanoseconds(start);
    _recordingManager.updateVideoRecordingDuration(Seconds(std::chrono::duration_cast<std::chrono::seconds>(elapsed)));
}

std::optional<StreamMetadata> IPPTControlServiceImpl::buildStreamMetadata(const IPPTLiveViewStreamMetadata& metadata) {
    if (!_connection.lock()) {
        LogStream::error(DefaultLogTag) << Prefix << "ConnectionService nullptr";
        return std::nullopt;
    }
    const auto settings = _settingService();
    if (!settings) {
        LogStream::error(DefaultLogTag) << Prefix << "SettingsService nullptr";
        return std::nullopt;
    }
    StreamMetadata result;
    result.liveExposureData = settings->getLiveExposureData();
    if (!metadata.afBlock) return result;
    std::optional<ImageOrientation> orientation;
    if (const auto cached = settings->getCachedSetting(SettingType::ORIENTATION))
        orientation = mapImageOrientation(cached->current);
    result.focusItems = liveViewFocusItems(metadata, orientation, _autoFocusState);
    return result;
}

std::optional<std::pair<float, float>> IPPTControlServiceImpl::getLiveViewSensorSize() const {
    std::lock_guard lock(_sensorSizeMutex);
    return _liveViewSensorSize;
}

} // namespace libkavro
