/*
 * Collects the settings for a library object and, on `build`, checks them and constructs it. The
 * setters only store a value and return the same builder, so calls chain in any order, the last
 * call for a setting wins, and a bad value is not noticed until `build`. `build` first wants a
 * road to a camera, then tests the time bounds one by one, and stops at the first refusal. The
 * caller then gets null, and the reason goes to `_reportFailure`.
 */
#include "library/LibKavroBuilderImpl.h"

#include "files/FileServiceImpl.h"
#include "foundation/LibraryMutex.h"
#include "library/LibKavroImpl.h"

#include <fmt/format.h>

#include <exception>
#include <iostream>

namespace libkavro {

// The builder has to be owned by a shared_ptr from the start: the setters call `shared_from_this`,
// which throws std::bad_weak_ptr on an object that no shared_ptr owns.
std::shared_ptr<LibKavroBuilder> LibKavro::createBuilder(const std::string& databaseFolder,
                                                         const std::string& storageFolder) {
    return std::make_shared<LibKavroBuilderImpl>(databaseFolder, storageFolder);
}

// Both folders are const members, fixed for the builder's life. They are neither checked nor
// opened here; that waits for `build`.
LibKavroBuilderImpl::LibKavroBuilderImpl(std::string databaseFolder, std::string storageFolder)
    : _databaseFolder(std::move(databaseFolder)), _storageFolder(std::move(storageFolder)) {}

// Null is accepted: `build` then reports its failures on standard output, and the library object
// installs a `DefaultLogger` instead.
std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setLogClient(std::shared_ptr<LogClient> logClient) {
    _logClient = std::move(logClient);
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setCropClient(std::shared_ptr<CropClient> cropClient) {
    _cropClient = std::move(cropClient);
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::disableMediaObjectInfoBackgroundLoading() {
    _mediaObjectInfoBackgroundLoading = false;
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::disableFirmwareCheck() {
    _firmwareCheck = false;
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder>
LibKavroBuilderImpl::setFeatureFlags(const std::map<FeatureFlag, std::set<CameraModel>>& featureFlags) {
    // Replaces the whole map: flags from an earlier call are dropped, not merged.
    _featureFlags = featureFlags;
    return shared_from_this();
}

// Either this or a transport factory is enough for `build`. When both are set, both are handed to
// the library object.
std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setUsbTransport(std::shared_ptr<USBCameraDelegate> usbTransport) {
    _usbTransport = std::move(usbTransport);
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder>
LibKavroBuilderImpl::setTransportFactory(std::shared_ptr<TransportFactory> transportFactory) {
    _transportFactory = std::move(transportFactory);
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setConnectDeadline(std::chrono::milliseconds deadline) {
    _timing.connectDeadline = deadline;
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setDownloadMinimumRate(uint64_t bytesPerSecond) {
    _timing.downloadMinimumRate = bytesPerSecond;
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setReceiveTimeout(std::chrono::milliseconds silence) {
    // One silence: a waiting transaction's, and the keep-alive's, which judges the connection and that transaction.
    _timing.receiveTimeout = silence;
    _timing.keepAliveTimeout = silence;
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setDataOutAnswerWait(std::chrono::milliseconds wait) {
    _timing.dataOutAnswerWait = wait;
    return shared_from_this();
}

std::shared_ptr<LibKavroBuilder> LibKavroBuilderImpl::setDataPhaseSilence(std::chrono::milliseconds silence) {
    _timing.dataPhaseSilence = silence;
    return shared_from_this();
}

// The members are copied into the library object, not moved, so the builder keeps its settings:
// after a refusal the caller may correct one and call `build` again. The setters take no lock, so
// they must not run on this builder while `build` does.
std::shared_ptr<LibKavro> LibKavroBuilderImpl::build() {
    static LibraryMutex _mutexBuild; // serialises `build` process-wide; taken before any lock of the library object
    // Held until the return, so the database set-up and the purge of temporary files in the
    // `LibKavroImpl` constructor also run for one library object at a time.
    std::lock_guard lock(_mutexBuild);
    if (!_usbTransport && !_transportFactory) {
        _reportFailure("Could not instantiate LibKavroImpl: no road to a camera: neither a USB transport "
                       "(setUsbTransport) nor a transport factory (setTransportFactory) was given");
        return nullptr;
    }
    // A deadline of a day and more would overflow the clock's arithmetic, and no connect needs it.
    if (_timing.connectDeadline <= std::chrono::milliseconds(0) || _timing.connectDeadline > std::chrono::hours(24)) {
        _reportFailure(fmt::format("Could not instantiate LibKavroImpl: the connect deadline (setConnectDeadline) "
                                   "must lie above 0 and within a day, not {} ms",
                                   _timing.connectDeadline.count()));
        return nullptr;
    }
    // The rate is unsigned, so 0 is the one value to refuse; there is no upper bound.
    if (_timing.downloadMinimumRate == 0) {
        _reportFailure("Could not instantiate LibKavroImpl: the download minimum rate (setDownloadMinimumRate) must "
                       "lie above 0 bytes a second");
        return nullptr;
    }
    // This covers the keep-alive's time-out too when the application set it, as
    // `setReceiveTimeout` gives both the same value.
    if (_timing.receiveTimeout <= std::chrono::milliseconds(0) || _timing.receiveTimeout > std::chrono::hours(1)) {
        _reportFailure(fmt::format("Could not instantiate LibKavroImpl: the receive time-out (setReceiveTimeout) must "
                                   "lie above 0 and within an hour, not {} ms",
                                   _timing.receiveTimeout.count()));
        return nullptr;
    }
    // Unlike the other waits, 0 is allowed here: 0 ms and 3,600,000 ms pass, while -1 ms and
    // 3,600,001 ms are refused.
    if (_timing.dataOutAnswerWait < std::chrono::milliseconds(0) || _timing.dataOutAnswerWait > std::chrono::hours(1)) {
        _reportFailure(fmt::format("Could not instantiate LibKavroImpl: the data-out answer wait "
                                   "(setDataOutAnswerWait) must lie within 0 and an hour, not {} ms",
                                   _timing.dataOutAnswerWait.count()));
        return nullptr;
    }
    if (_timing.dataPhaseSilence <= std::chrono::milliseconds(0) || _timing.dataPhaseSilence > std::chrono::hours(1)) {
        _reportFailure(fmt::format("Could not instantiate LibKavroImpl: the data-phase silence (setDataPhaseSilence) "
                                   "must lie above 0 and within an hour, not {} ms",
                                   _timing.dataPhaseSilence.count()));
        return nullptr;
    }
    // Exceptions derived from std::exception end as a report and a null result; any other type
    // passes through to the caller.
    try {
        // Made before the library object, whose constructor asks it for the store root and has it
        // purge its temporary files.
        auto fileService = std::make_shared<FileServiceImpl>(_storageFolder, std::nullopt);
        // The nullptr stands in the network client's place, a parameter the constructor ignores.
        return std::make_shared<LibKavroImpl>(
            _databaseFolder, _storageFolder, _logClient, nullptr, std::move(fileService), _cropClient, _featureFlags,
            _mediaObjectInfoBackgroundLoading, _firmwareCheck, _transportFactory, _usbTransport, _timing);
    } catch (const std::exception& error) {
        _reportFailure(std::string("Could not instantiate LibKavroImpl, Exception: ") + error.what());
        return nullptr;
    }
}

// Speaks to the builder's own client directly, not through `LogStream`: the process-wide client is
// installed only late in the `LibKavroImpl` constructor, and a failure may come before that.
void LibKavroBuilderImpl::_reportFailure(const std::string& message) const {
    if (_logClient) {
        _logClient->log(LogLevel::ERROR, "build", message);
    } else {
        std::cout << message << std::endl;
    }
}

} // namespace libkavro
