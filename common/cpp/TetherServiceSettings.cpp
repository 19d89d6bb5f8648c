/*
 * Reports the camera's settings to the host in two ways that share one table builder. The settings
 * thread wakes periodically, builds the table when a report is due and sends it only if its key
 * differs from the last one sent. A host request builds the table on the caller's thread and
 * always gets an answer, without touching the last sent key, so it never suppresses a later change
 * report.
 */
#include "LibkavroGlue.h"
#include "SendMessageToClient.h"
#include "SettingValueTexts.h"
#include "TetherService.h"

#include <chrono>

void TetherService::updateCameraSettings() {
    // When polling, this is the pause between rebuilt reports; otherwise it is only how long a
    // marked change may wait before the thread looks at the mark.
    const auto period = _pollSettings ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(300);
    std::unique_lock lock(_settingsThreadMutex);
    while (!_stopSettingsThread) {
        // The lock is released for the report, so setting the stop flag never has to wait for
        // camera reads or the host's message.
        lock.unlock();
        // The mark is cleared before the build, so a change signalled during it makes a later pass report.
        if (_hostWantsConnection.load() && (_pollSettings || _settingsChanged.load())) {
            _settingsChanged = false;
            sendCameraSettings();
        }
        lock.lock();
        // The predicate is tested under the lock before sleeping, so a stop requested during the
        // report ends the loop at once instead of after a full period.
        _settingsThreadWake.wait_for(lock, period, [this] { return _stopSettingsThread; });
    }
}

void TetherService::sendCameraSettings() {
    auto built = buildCameraSettingsTable();
    if (!built) return;
    auto& [key, table] = *built;
    // The optional is empty until a first report went out, so that one is sent whatever its key.
    if (_lastSentSettings == key) return;
    SendMessageToClient(0, "cameraSettingsChanged", table.get());
    _lastSentSettings = key;
}

void TetherService::getCameraSettings(int id, const DoDozOR*) {
    if (_isShutDown()) return;
    if (auto built = buildCameraSettingsTable()) {
        SendMessageToClient(id, "ok", built->second.get());
        return;
    }
    // Refused, and said so: the host gets its answer (no setting known, and why) rather than none.
    const char* reason = _delegate->currentCamera.get() ? "the camera is not connected" : "no camera is attached";
    logger->warn("TetherService: getCameraSettings {} refused: {}", id, reason);
    DoDozORTable table;
    // The same four keys as a real report, so the host can read either answer alike; "error" is
    // what tells them apart.
    for (const char* key : {"isoSpeed", "aperture", "shutter", "whiteBalance"}) {
        table.Set(key, std::make_unique<DoDozORString>("-"));
    }
    table.Set("error", std::make_unique<DoDozORString>(reason));
    SendMessageToClient(id, "ok", &table);
}

std::optional<std::pair<std::string, std::unique_ptr<DoDozORTable>>> TetherService::buildCameraSettingsTable() {
    if (!_cameraAccess->currentConnection()) return std::nullopt;
    const std::string iso = _cameraAccess->getSensitivity().value_or("-");
    const std::string aperture = _cameraAccess->getAperture().value_or("-");
    const std::string shutter = _cameraAccess->getExposureTime().value_or("-");
    std::string whiteBalance;
    if (const auto setting = _cameraAccess->getSetting(libkavro::SettingType::WHITE_BALANCE)) {
        whiteBalance = lookupSettingValue(setting->current).value_or("-");
    }
    auto table = std::make_unique<DoDozORTable>();
    table->Set("isoSpeed", std::make_unique<DoDozORString>(iso));
    table->Set("aperture", std::make_unique<DoDozORString>(aperture));
    table->Set("shutter", std::make_unique<DoDozORString>(shutter));
    table->Set("whiteBalance", std::make_unique<DoDozORString>(whiteBalance));
    // The key joins the texts in a fixed order: "200", "2.8", "1/125" and "Auto" would give
    // "2002.81/125Auto".
    return std::make_pair(iso + aperture + shutter + whiteBalance, std::move(table));
}
