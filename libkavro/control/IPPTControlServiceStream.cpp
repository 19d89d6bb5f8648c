// The live-view stream worker of the vendor control service, the frames' handling and their metadata.
#include "control/IPPTControlServiceImpl.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "control/ControlAnswers.h"
#include "foundation/LibraryMutex.h"
#include "foundation/Logging.h"
#include "queue/engine/QueueServiceImpl.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/IPPTSettingServiceImpl.h"

namespace libkavro {

using control_answers::Prefix;

// The stream worker.

bool IPPTControlServiceImpl::startStreamWorkerLoop() { return _startStreamWorker(std::nullopt); }

void IPPTControlServiceImpl::stopStreamWorkerLoop() { _worker.stop(); }

bool IPPTControlServiceImpl::_startStreamWorker(std::optional<uint64_t> disables) {
    return _worker.start(
        disables, [weak = weak_from_this()](const std::shared_ptr<StreamRun>& run) { _runStreamWorker(weak, run); });
}

void IPPTControlServiceImpl::_runStreamWorker(const std::weak_ptr<IPPTControlServiceImpl>& weak,
                                              const std::shared_ptr<StreamRun>& run) {
    while (true) {
        std::optional<std::chrono::milliseconds> period;
        {
            const auto self = weak.lock();
            if (!self || run->stopped()) break;
            const auto connection = self->_vendorConnection.lock();
            const auto queue = self->_queueService.lock();
            if (!connection || !queue) break;
            period = self->_streamPass(run, connection, *queue);
        } // the last owners of the queue, the connection and the service may go here; after it only `run` is touched
        if (!(period ? run->pause(*period) : run->park())) break;
    }
    LogStream::debug(DefaultLogTag) << Prefix << "stream worker finished";
}

std::optional<std::chrono::milliseconds>
IPPTControlServiceImpl::_streamPass(const std::shared_ptr<StreamRun>& run,
                                    const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                    QueueServiceImpl& queue) {
    if (auto frame = run->take()) {
        _handleFrame(*frame, *run);
        if (*frame) run->giveBack(std::move(**frame));
    }
    if (run->stopped()) return std::nullopt; // its listener stopped it
    // The camera paused its stream: nothing to ask until it streams again or the worker stops. Nor is anything asked
    // of a connection that has gone: its clean-up stops the worker.
    const ConnectionState state = connection->getConnectionState();
    if (!_liveViewRunning || state == ConnectionState::DISCONNECTING || state == ConnectionState::NOT_CONNECTED)
        return std::nullopt;
    const auto period = framePeriod(_streamFrameRate);
    if (run->requestDue(period) && !run->frameWaiting() &&
        queue.getQHandler()->countTasksByTag(QTask::Tag::LIVE_VIEW_STREAM) == 0) {
        _enqueueStreamOperation(run, connection, queue);
        if (const auto settings = _settingService()) settings->updateLiveExposureData();
    }
    return period;
}

// The answer goes to the run from the queue's worker, inside the request's step: it holds neither the service nor
// the connection, and starts no thread.
void IPPTControlServiceImpl::_enqueueStreamOperation(const std::shared_ptr<StreamRun>& run,
                                                     const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                                     QueueServiceImpl& queue) {
    auto frame = IPPTQOperationBuilder().operationCode(IPPTOpCode::KAGetStreamData).disableLogging().build(connection);
    frame->onFinished = [weakRun = std::weak_ptr<StreamRun>(run)](const IPPTOperationResult& result) {
        const auto held = weakRun.lock();
        if (!held) return;
        const auto& data = result.getSucceededData();
        held->offer(data ? &*data : nullptr);
    };
    queue.getQHandler()->add(queue.createQTask({frame}, Priority::HIGH, QTask::Tag::LIVE_VIEW_STREAM));
}

// A camera that fails every request is told of once, not at the worker's rate.
void IPPTControlServiceImpl::_handleFrame(const std::optional<std::vector<uint8_t>>& data, StreamRun& run) {
    if (run.failureIsNews(!data)) LogStream::error(DefaultLogTag) << Prefix << "KAGetStreamData operation failed";
    if (!data) return;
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
    if (run.stopped()) return;
    _updateRecordingDuration(parsed);
    const auto metadata = buildStreamMetadata(parsed);
    updateLiveViewFPS();
    if (_streamListener) _streamListener->frame(_streamReader.image(), metadata);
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
