/*
 * Declares the shared database names, each defined once in DbConstants.cpp, so code and SQL script
 * are tied together by spelling alone and a rename must change both.
 */
#pragma once

#include <string>

// Names through which all code refers to the settings database's file, tables, columns and property keys.
namespace libkavro {

// These strings are built during dynamic initialisation, so initialisers of static objects in
// other source files must not rely on them.
extern const std::string DATABASE_FILE_NAME;
extern const std::string DB_EXCEPTION; // prefix of the log line of a caught dbapi::db_exception

extern const std::string TABLE_NAME_PROPERTIES;
extern const std::string TABLE_NAME_CACHES;
extern const std::string TABLE_NAME_SETTING_TYPES;
extern const std::string TABLE_NAME_CAMERA_MODELS;

// Column names also serve as keys into a row's data map, as in initOffsets, so they must match the
// database's spelling exactly.
extern const std::string COL_KEY;
extern const std::string COL_VALUE;
extern const std::string COL_CAMERA_NAME;
extern const std::string COL_CACHE_FOLDER;
extern const std::string COL_TS_LASTCONNECTION;
extern const std::string COL_TABLE_NAME;
// This column is computed: initOffsets overwrites it on every database build.
extern const std::string COL_XOV_TYPE;
extern const std::string COL_XOV_FIRST_VALUE_OFFSET;
extern const std::string COL_IPPT_PROPERTY_CODE;
extern const std::string COL_IPPT_VALUE_TYPE;
extern const std::string COL_GENERATED_ENUM;
extern const std::string COL_EPXT_COMMAND;
extern const std::string COL_EPPN_MENU_ID;
extern const std::string COL_XOV_VALUE;
extern const std::string COL_XOV_NAME;
extern const std::string COL_IPPT_VALUE;
extern const std::string COL_EPXT_VALUE;
extern const std::string COL_EPPN_VALUE;
extern const std::string COL_EPPN_VALUE_THIRD_EV;
extern const std::string COL_EPPN_VALUE_HALF_EV;
extern const std::string COL_MODEL_ID;
extern const std::string COL_MODEL_NAME;
extern const std::string COL_DISCOVERY_NAME;
extern const std::string COL_REVISION;
extern const std::string COL_MIN_FIRMWARE;
extern const std::string COL_MAX_FIRMWARE;
extern const std::string COL_CONNECTION_METHOD;

extern const std::string PROPERTY_UUID;
extern const std::string PROPERTY_CACHE_LIMIT;

extern const std::string CONNECTION_MANUAL;
extern const std::string CONNECTION_QRCODE;
extern const std::string CONNECTION_BLUETOOTH;

} // namespace libkavro
