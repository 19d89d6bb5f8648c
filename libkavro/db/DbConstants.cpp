/*
 * Defines the strings that name the settings database's file, tables, columns and property keys;
 * including the header gives these const objects external linkage, which they would otherwise
 * lack.
 */
#include "db/DbConstants.h"

namespace libkavro {

// DbServiceImpl::initDB appends this to its folder to name the in-memory database.
const std::string DATABASE_FILE_NAME = "libkavro.sqlite";
const std::string DB_EXCEPTION = "DB exception: ";

// migrateDB compares table names with this one to leave the properties table out of its drops.
const std::string TABLE_NAME_PROPERTIES = "libkavro_properties";
const std::string TABLE_NAME_CACHES = "caches";
// initOffsets walks this table in row order to number the setting values.
const std::string TABLE_NAME_SETTING_TYPES = "setting_types";
const std::string TABLE_NAME_CAMERA_MODELS = "camera_models";

const std::string COL_KEY = "key";
const std::string COL_VALUE = "value";
const std::string COL_CAMERA_NAME = "camera_name";
const std::string COL_CACHE_FOLDER = "cache_folder";
const std::string COL_TS_LASTCONNECTION = "ts_last_connection";
// An empty value in this column means that the setting type adds no values to the numbering.
const std::string COL_TABLE_NAME = "table_name";
const std::string COL_XOV_TYPE = "xov_type";
const std::string COL_XOV_FIRST_VALUE_OFFSET = "xov_first_value_offset";
const std::string COL_IPPT_PROPERTY_CODE = "ippt_property_code";
const std::string COL_IPPT_VALUE_TYPE = "ippt_value_type";
const std::string COL_GENERATED_ENUM = "generated_enum";
const std::string COL_EPXT_COMMAND = "epxt_command";
const std::string COL_EPPN_MENU_ID = "eppn_menu_id";
const std::string COL_XOV_VALUE = "xov_value";
const std::string COL_XOV_NAME = "xov_name";
const std::string COL_IPPT_VALUE = "ippt_value";
const std::string COL_EPXT_VALUE = "epxt_value";
const std::string COL_EPPN_VALUE = "eppn_value";
// The identifier and the column name differ here: the string also contains "max".
const std::string COL_EPPN_VALUE_THIRD_EV = "eppn_value_max_third_ev";
const std::string COL_EPPN_VALUE_HALF_EV = "eppn_value_max_half_ev";
const std::string COL_MODEL_ID = "model_id";
const std::string COL_MODEL_NAME = "model_name";
const std::string COL_DISCOVERY_NAME = "discovery_name";
const std::string COL_REVISION = "revision";
const std::string COL_MIN_FIRMWARE = "min_firmware";
const std::string COL_MAX_FIRMWARE = "max_firmware";
const std::string COL_CONNECTION_METHOD = "connection_method";

const std::string PROPERTY_UUID = "uuid";
const std::string PROPERTY_CACHE_LIMIT = "cache_limit";

const std::string CONNECTION_MANUAL = "Manual";
const std::string CONNECTION_QRCODE = "QrCode";
const std::string CONNECTION_BLUETOOTH = "Bluetooth";

} // namespace libkavro
