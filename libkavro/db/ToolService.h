#pragma once

#include "foundation/CameraRecords.h"
#include "foundation/Enums.h"
#include "foundation/MediaRecords.h"
#include "foundation/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace libkavro {

// One camera model the library supports, as the settings database describes it.
struct SupportedCamera {
    CameraModel model = CameraModel::UNKNOWN;
    std::vector<ConnectionMethod> connectionMethods{};
    std::string minFirmware{}; // empty when the model has none
    std::string maxFirmware{}; // empty when the model has none

    friend bool operator==(const SupportedCamera&, const SupportedCamera&) = default;
};

// Why the supported cameras could not be loaded (in full).
struct KavroError {
    static constexpr int DATABASE_SERVICE_GONE = 0;
    static constexpr int DATABASE_ERROR = 1; // `message` is the database error's text

    KavroError(int code, std::string message) : code(code), message(std::move(message)) {}

    int code;
    std::string message;
};

// The answer of an asset verification.
struct CaiValidationResult {
    CaiValidationResultCode code = CaiValidationResultCode::UNKNOWNERROR;
    std::optional<std::string> message{};
    std::vector<std::string> statuses{}; // one text per finding; no verification fills it yet

    friend bool operator==(const CaiValidationResult&, const CaiValidationResult&) = default;
};

// The library's answers that need no camera: supported models and the model and connection methods of a camera
// name, a small store of properties, and file utilities (Exif summaries, photo and video metadata, ratings,
// embedded previews). One per library object; every connection and the library's user share it.
class ToolService {
public:
    virtual ~ToolService() = default;

    virtual std::optional<ExifInfo> getExifInfoFromPath(const std::string& path) = 0;
    virtual std::optional<ExifInfo> getExifInfoFromBytes(const std::vector<uint8_t>& bytes) = 0;
    virtual std::vector<SupportedCamera> getSupportedCameras() = 0;
    virtual CameraModel getCameraModel(const std::string& name) = 0;
    virtual Camera getCamera(const std::string& name) = 0;
    virtual Result extractEmbeddedJpeg(const std::string& source, const std::string& output) = 0;
    virtual bool setImageRating(const std::string& path, int rating) = 0;
    virtual std::optional<Metadata> loadMetadataFromPath(const std::string& path) = 0;
    virtual CaiValidationResult verifyAsset(const std::string& path) = 0;
    virtual std::string getProperty(const std::string& key, const std::string& defaultValue) = 0;
    virtual void setProperty(const std::string& key, const std::string& value) = 0;
    virtual std::vector<ConnectionMethod> getConnectionMethods(const std::string& name) = 0;
    virtual std::vector<SupportedCamera> loadSupportedCameras(std::optional<KavroError>& error) = 0;
    virtual CameraModel mapToCameraModel(int id, int maxId) = 0;
};

} // namespace libkavro
