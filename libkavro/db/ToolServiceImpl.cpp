/*
 * Answers questions about camera models, their connection methods and stored properties from the
 * settings database. The database service is held weakly, so each operation that needs it locks it
 * first and keeps it alive until it returns. The constructor loads the supported cameras once, and
 * the size of that list later bounds the ids that getCameraModel accepts. Lookups catch database
 * exceptions themselves and return a neutral answer, while loadSupportedCameras hands the problem
 * to its caller through `error`.
 */
#include "db/ToolServiceImpl.h"

#include "db/DbConstants.h"
#include "db/DbException.h"
#include "db/PObject.h"
#include "db/PTable.h"
#include "foundation/Logging.h"

#include <fmt/format.h>

#include <utility>

namespace libkavro {

namespace {

const std::string DB_SERVICE_GONE = "ToolServiceImpl: the database service is gone";

void logDbException(const dbapi::db_exception& error) {
    logMessage(LogLevel::ERROR, DB_EXCEPTION + error.what(), DefaultLogTag);
}

// Turns the database's text for a method into the enum. The comparison is exact, and a text
// outside the table gives UNKNOWN instead of an error.
ConnectionMethod connectionMethodNamed(const std::string& name) {
    // The pairs hold references to the constants, so no string is copied on a call.
    const std::pair<const std::string&, ConnectionMethod> methods[] = {
        {CONNECTION_MANUAL, ConnectionMethod::MANUAL},
        {CONNECTION_QRCODE, ConnectionMethod::QR_CODE},
        {CONNECTION_BLUETOOTH, ConnectionMethod::BLUETOOTH},
    };
    for (const auto& [text, method] : methods) {
        if (text == name) {
            return method;
        }
    }
    return ConnectionMethod::UNKNOWN;
}

} // namespace

ToolServiceImpl::ToolServiceImpl(std::shared_ptr<DbService> service, const std::string& toolFolder, StoreRoot store)
    : _dbService(service), _folder(toolFolder), _store(std::move(store)) {
    std::optional<KavroError> error;
    // A virtual call inside a constructor runs this class's version, not an override in a derived
    // class. It needs _dbService, which is already set here.
    _supportedCameras = loadSupportedCameras(error);
    if (error) {
        logMessage(LogLevel::ERROR, DB_EXCEPTION + error->message, DefaultLogTag);
    }
}

// `error` is only ever set, never cleared, so pass it in empty. If the database fails midway, the
// cameras gathered so far are returned together with the error, and a caller must test `error` to
// know whether the list is complete.
std::vector<SupportedCamera> ToolServiceImpl::loadSupportedCameras(std::optional<KavroError>& error) {
    const std::shared_ptr<DbService> service = _dbService.lock();
    if (!service) {
        error.emplace(KavroError::DATABASE_SERVICE_GONE, DB_SERVICE_GONE);
        return {};
    }
    std::vector<SupportedCamera> cameras;
    try {
        std::vector<PObject> rows = service->getTable(TABLE_NAME_CAMERA_MODELS)->getAll();
        // The row count is the highest id accepted: with 12 rows an id of 12 still passes and 13
        // becomes UNKNOWN. The member list cannot serve as the bound here, because the constructor
        // is still filling it from this call.
        const int count = static_cast<int>(rows.size());
        for (PObject& row : rows) {
            DataMap& data = row.getDataMap();
            const CameraModel model = mapToCameraModel(data[COL_MODEL_ID].int_value(), count);
            if (model == CameraModel::UNKNOWN) {
                continue;
            }
            // getConnectionMethods runs its own queries for each camera and catches its own
            // exceptions. A failure there leaves {UNKNOWN} in this entry and does not set `error`.
            cameras.push_back({model, getConnectionMethods(data[COL_MODEL_NAME].string_value()),
                               data[COL_MIN_FIRMWARE].string_value(), data[COL_MAX_FIRMWARE].string_value()});
        }
    } catch (const dbapi::db_exception& exception) {
        error.emplace(KavroError::DATABASE_ERROR, exception.what());
    }
    return cameras;
}

std::vector<SupportedCamera> ToolServiceImpl::getSupportedCameras() { return _supportedCameras; }

CameraModel ToolServiceImpl::mapToCameraModel(int id, int maxId) {
    // The range test comes before the cast, so a negative or too large id from the database never
    // becomes an enum value.
    return id >= 0 && id <= maxId ? static_cast<CameraModel>(id) : CameraModel::UNKNOWN;
}

CameraModel ToolServiceImpl::getCameraModel(const std::string& name) {
    const std::shared_ptr<DbService> service = _dbService.lock();
    if (!service) {
        logMessage(LogLevel::ERROR, DB_SERVICE_GONE, DefaultLogTag);
        return CameraModel::UNKNOWN;
    }
    try {
        PObject model(service, TABLE_NAME_CAMERA_MODELS);
        model.fetchByHashedValue({COL_MODEL_NAME, COL_DISCOVERY_NAME}, name);
        if (!model.hasData()) {
            return CameraModel::UNKNOWN;
        }
        return mapToCameraModel(model.getDataMap()[COL_MODEL_ID].int_value(),
                                static_cast<int>(_supportedCameras.size()));
    } catch (const dbapi::db_exception& exception) {
        logDbException(exception);
        return CameraModel::UNKNOWN;
    }
}

// Makes two independent lookups, each handling its own failure. With the service gone the result
// is an UNKNOWN model with {MANUAL}.
Camera ToolServiceImpl::getCamera(const std::string& name) {
    Camera camera;
    camera.model = getCameraModel(name);
    camera.connectionMethods = getConnectionMethods(name);
    return camera;
}

std::vector<ConnectionMethod> ToolServiceImpl::getConnectionMethods(const std::string& name) {
    const std::shared_ptr<DbService> service = _dbService.lock();
    if (!service) {
        return {ConnectionMethod::MANUAL};
    }
    try {
        PObject model(service, TABLE_NAME_CAMERA_MODELS);
        model.fetchByHashedKey(name);
        if (!model.hasData()) {
            return {ConnectionMethod::UNKNOWN};
        }
        // The id is the database's own integer, not outside text.
        PJoinedObject methods(service);
        // Takes two steps: the name was resolved to a model id above, and this join follows the
        // linking table from that id to the texts of its methods. The id is formatted from an int,
        // so it cannot contain a quote.
        methods.fetchRowsByExpression(
            fmt::format("SELECT con.connection_method FROM camera_models as cam, connection_methods as con, "
                        "camera_connection_methods as ccm WHERE ccm.camera_model_id == cam.model_id AND "
                        "ccm.connection_method == con.enum_id AND cam.model_id = '{}'",
                        model.getDataMap()[COL_MODEL_ID].int_value()));
        if (!methods.hasData()) {
            return {ConnectionMethod::UNKNOWN};
        }
        std::vector<ConnectionMethod> result;
        for (const DataMap& row : methods.getRows()) {
            // The query selects a single column, so each row adds one method. A text that is not
            // recognised still adds an UNKNOWN entry.
            for (const auto& [column, value] : row) {
                result.push_back(connectionMethodNamed(value.string_value()));
            }
        }
        return result;
    } catch (const dbapi::db_exception& exception) {
        logDbException(exception);
        return {ConnectionMethod::UNKNOWN};
    }
}

std::string ToolServiceImpl::getProperty(const std::string& key, const std::string& defaultValue) {
    const std::shared_ptr<DbService> service = _dbService.lock();
    if (!service) {
        logMessage(LogLevel::ERROR, DB_SERVICE_GONE, DefaultLogTag);
        return defaultValue;
    }
    try {
        PObject property(service, TABLE_NAME_PROPERTIES);
        property.fetchByKey(dbapi::Value(key));
        if (property.hasData()) {
            return property.getDataMap()[COL_VALUE].to_string();
        }
    } catch (const dbapi::db_exception& exception) {
        logDbException(exception);
    }
    // Reached both when the key is not stored and when the database failed; the caller sees the
    // default either way.
    return defaultValue;
}

void ToolServiceImpl::setProperty(const std::string& key, const std::string& value) {
    const std::shared_ptr<DbService> service = _dbService.lock();
    if (!service) {
        logMessage(LogLevel::ERROR, DB_SERVICE_GONE, DefaultLogTag);
        return;
    }
    try {
        PObject property(service, TABLE_NAME_PROPERTIES);
        // Fetched first so that an existing row is the one changed. When nothing is found the
        // object has no key yet, which is why the key is set below as well as the value.
        property.fetchByKey(dbapi::Value(key));
        property.getDataMap()[COL_KEY] = dbapi::Value(key);
        property.getDataMap()[COL_VALUE] = dbapi::Value(value);
        property.update(); // binds both texts
    } catch (const dbapi::db_exception& exception) {
        logDbException(exception);
    }
}

CaiValidationResult ToolServiceImpl::verifyAsset(const std::string&) {
    return {CaiValidationResultCode::UNKNOWNERROR, std::nullopt, {}};
}

} // namespace libkavro
