#pragma once

#include "db/Db.h"

#include <memory>
#include <string>
#include <vector>

namespace libkavro {

class PTable;

// The library's access point to the settings database: owns the one connection, builds the database at
// start and hands out the connection and the table objects. One service per library object, shared by the
// tool service, every connection and every setting service, and called from several threads.
class DbService {
public:
    virtual ~DbService() = default;

    // The connection; empty before initDB.
    virtual std::shared_ptr<dbapi::Db> getDatabase() = 0;
    // The cached table object of that name, made on first use; failures reach the caller.
    virtual std::shared_ptr<PTable> getTable(const std::string& name) = 0;
    virtual std::vector<std::shared_ptr<PTable>> getAllTables() = 0;
    // Empties every table; false after a logged failure.
    virtual bool resetDB() = 0;
    // Drops every table but the properties table and builds the database again.
    virtual bool migrateDB(const std::string& from, const std::string& to) = 0;
    virtual void setForeignKeySupport(bool on) = 0;
    // Builds the database from the embedded script and numbers the setting values; false after a logged
    // failure.
    virtual bool initDB() = 0;
    // Writes the first value offset of every setting type; false after a logged failure.
    virtual bool initOffsets() = 0;
};

} // namespace libkavro
