/*
 * Tests the tool service's answers that come from the database: camera models by name, supported
 * cameras, connection methods and stored properties. Tables of names and cameras state the
 * expected content, and the Tools fixture gives each test a fresh database, a log recorder and a
 * service built on them. Several tests then change or drop tables behind the service, or release
 * the database service itself, and check both the neutral answer and the lines logged. The list of
 * supported cameras is loaded early and kept, so tests that alter camera_models build a second
 * service to see the change.
 */
#include "db/DbConstants.h"
#include "db/PTable.h"
#include "db/ToolServiceImpl.h"
#include "support/SettingsDbFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace libkavro;
using M = ConnectionMethod;

namespace {

// One model may be listed twice, by its model name and by its discovery name, and the two need not
// look alike: "KAVRO ORVAN5 Skotan" and "KavroTRODA8" are both 25. The number is cast to
// CameraModel, with 0 for a name that must not be found.
struct NamedModel {
    std::string name;
    int model;
};

// The names stored plainly in the model-name and discovery-name columns.
const std::vector<NamedModel> plainNames = {
    {"KAVRO ORVAN4", 1},          {"KavroORVAN4", 1},          {"KAVRO ORVAN4-N", 2},       {"KavroORVAN4N", 2},
    {"KAVRO NILVO (Nr 145)", 3},  {"KavroNILVO", 3},           {"KAVRO NILVEX", 4},         {"KavroNILVEX", 4},
    {"KAVRO NILVEX6", 5},         {"KavroNILVEX6", 5},         {"KAVRO TRODA (Nr 441)", 6}, {"KavroTRODA", 6},
    {"KAVRO RUVEL (Nr 045)", 7},  {"KAVRO HESMO (Nr 550)", 8}, {"KAVRO ZIRMO (Nr 543)", 9}, {"KAVRO IRVAK", 10},
    {"KAVRO UBREL (Nr 558)", 11}, {"KAVRO Ebrin", 12},         {"KAVRO TRODA7", 13},        {"KavroTRODA7", 13},
    {"KAVRO ORVAN4-K", 14},       {"KavroORVAN4K", 14},        {"KAVRO Zirmo1", 15},        {"KAVRO HESMO6", 16},
    {"KAVRO Ubrel 9", 17},        {"KAVRO RUVEL6", 18},        {"KAVRO ORVAN4 SKOTAN", 19}, {"KavroORVAN4S", 19},
    {"KAVRO ORVAN4-W", 20},       {"KavroORVAN4W", 20},        {"KAVRO RUVEL6-J", 21},      {"KAVRO HESMO6 SKOT", 22},
    {"KAVRO ORVAN5", 23},         {"KavroORVAN5", 23},
};

// The names of the models stored only as digests, in both digest forms.
const std::vector<NamedModel> hashedNames = {
    {"KAVRO HESMO7", 24}, {"KAVRO ORVAN5 Skotan", 25}, {"KavroTRODA8", 25},  {"KAVRO ORVAN5-N", 26},
    {"KavroORVAN6", 26},  {"KAVRO GORVANTE", 27},      {"KAVRO RUVEL7", 28},
};

struct SupportedCase {
    std::string name; // the model name
    int model;
    // Lists are compared as vectors, so the order counts too. UNKNOWN alone stands for a model
    // that has no rows.
    std::vector<ConnectionMethod> methods; // in the order of the connection-method rows
    std::string minFirmware;
};

const std::vector<SupportedCase> supportedCases = {
    {"KAVRO ORVAN4", 1, {M::MANUAL, M::QR_CODE}, "2.5.5.2"},
    {"KAVRO ORVAN4-N", 2, {M::MANUAL, M::QR_CODE}, "2.5.5.2"},
    {"KAVRO NILVO (Nr 145)", 3, {M::MANUAL, M::QR_CODE}, "1.900"},
    {"KAVRO NILVEX", 4, {M::MANUAL, M::QR_CODE}, "2.400"},
    {"KAVRO NILVEX6", 5, {M::MANUAL, M::QR_CODE}, "1.500"},
    {"KAVRO TRODA (Nr 441)", 6, {M::MANUAL, M::QR_CODE}, "4.3.0.3"},
    {"KAVRO RUVEL (Nr 045)", 7, {M::MANUAL, M::QR_CODE}, "3.40"},
    {"KAVRO HESMO (Nr 550)", 8, {M::MANUAL, M::QR_CODE}, "3.10"},
    {"KAVRO ZIRMO (Nr 543)", 9, {M::MANUAL, M::QR_CODE}, "1.00"},
    {"KAVRO IRVAK", 10, {M::MANUAL, M::QR_CODE}, "2.10"},
    {"KAVRO UBREL (Nr 558)", 11, {M::MANUAL, M::QR_CODE}, "1.00"},
    {"KAVRO Ebrin", 12, {M::MANUAL, M::BLUETOOTH, M::QR_CODE}, "1.00"},
    {"KAVRO TRODA7", 13, {M::MANUAL, M::QR_CODE}, "0.18.34.5"},
    {"KAVRO ORVAN4-K", 14, {M::MANUAL, M::QR_CODE}, "2.5.5.2"},
    {"KAVRO Zirmo1", 15, {M::MANUAL, M::BLUETOOTH, M::QR_CODE}, "0.06"},
    {"KAVRO HESMO6", 16, {M::BLUETOOTH}, "0.44"},
    {"KAVRO Ubrel 9", 17, {M::MANUAL, M::BLUETOOTH, M::QR_CODE}, ""},
    {"KAVRO RUVEL6", 18, {M::BLUETOOTH}, "0.00"},
    {"KAVRO ORVAN4 SKOTAN", 19, {M::MANUAL, M::QR_CODE}, "0.19.36.6"},
    {"KAVRO ORVAN4-W", 20, {M::MANUAL, M::QR_CODE}, "01.19.45.22"},
    {"KAVRO RUVEL6-J", 21, {M::BLUETOOTH}, ""},
    {"KAVRO HESMO6 SKOT", 22, {M::BLUETOOTH}, ""},
    {"KAVRO ORVAN5", 23, {M::MANUAL, M::QR_CODE}, ""},
    {"KAVRO HESMO7", 24, {M::BLUETOOTH}, ""},
    {"KAVRO ORVAN5 Skotan", 25, {M::MANUAL, M::QR_CODE}, ""},
    {"KAVRO ORVAN5-N", 26, {M::UNKNOWN}, ""},
    {"KAVRO GORVANTE", 27, {M::UNKNOWN}, ""},
    {"KAVRO RUVEL7", 28, {M::UNKNOWN}, ""},
};

class Tools : public ::testing::Test {
protected:
    kavro_test::SettingsDb settings;
    kavro_test::ScopedLogLines log;
    std::unique_ptr<ToolServiceImpl> tools =
        std::make_unique<ToolServiceImpl>(settings.service, settings.folder.path().string());

    // Warnings count as well, so an empty result means that nothing of level WARN or above was
    // logged.
    std::vector<std::pair<LogLevel, std::string>> errorLines() const {
        std::vector<std::pair<LogLevel, std::string>> errors;
        for (const auto& line : log->lines()) {
            if (line.first >= LogLevel::WARN) {
                errors.push_back(line);
            }
        }
        return errors;
    }
    void exec(const std::string& sql) { settings.db()->exec(sql); }
};

TEST_F(Tools, CameraNamesMapToTheirModels) {
    ASSERT_EQ(plainNames.size(), 34u);
    ASSERT_EQ(hashedNames.size(), 7u);
    std::vector<NamedModel> cases = plainNames;
    cases.insert(cases.end(), hashedNames.begin(), hashedNames.end());
    // Names have to match exactly: other case, a blank at either end or a trailing newline makes a
    // name unknown, and quotes in it must be taken as text, not as SQL.
    for (const char* unknown : {"", "KAVRO", "kavro orvan4", "KAVRO ORVAN4 ", " KAVRO ORVAN4", "KAVRO HESMO8",
                                "KAVRO ORVAN4' OR '1'='1", "e3aa61f2b6bbfb84a440310a6e67ae3", "KAVRO NILVEX7\n"}) {
        cases.push_back({unknown, 0});
    }
    for (const NamedModel& c : cases) {
        EXPECT_EQ(tools->getCameraModel(c.name), static_cast<CameraModel>(c.model)) << '"' << c.name << '"';
        EXPECT_EQ(tools->getCamera(c.name).model, static_cast<CameraModel>(c.model)) << '"' << c.name << '"';
    }
    EXPECT_TRUE(errorLines().empty()); // an unknown name is no error
}

TEST_F(Tools, SupportedCamerasAndConnectionMethodsFollowTheDatabase) {
    ASSERT_EQ(supportedCases.size(), 28u);
    // The 48 rows are the methods of models 1 to 25 in the table above added up; models 26 to 28
    // add none.
    ASSERT_EQ(settings.service->getTable("camera_connection_methods")->getRowCount(), 48);
    std::vector<SupportedCamera> expected;
    for (const SupportedCase& c : supportedCases) {
        expected.push_back({static_cast<CameraModel>(c.model), c.methods, c.minFirmware, ""});
        EXPECT_EQ(tools->getConnectionMethods(c.name), c.methods) << c.name;
        const Camera camera = tools->getCamera(c.name);
        EXPECT_EQ(camera, (Camera{static_cast<CameraModel>(c.model), c.methods})) << c.name;
    }
    EXPECT_EQ(tools->getSupportedCameras(), expected);

    // Connection methods are found by the model name alone.
    for (const char* name : {"KavroORVAN4", "KavroTRODA8", "no such camera", "KAVRO ORVAN4'--"}) {
        EXPECT_EQ(tools->getConnectionMethods(name), std::vector<ConnectionMethod>{M::UNKNOWN}) << name;
    }
    EXPECT_TRUE(errorLines().empty());
}

// With two rows added the table has 30, so id 40 lies above the row count and -3 below 1; both are
// left out of the list and map to UNKNOWN. Connection methods are looked up without that range
// check, which is why KAVRO FUTURE still gets its QR_CODE.
TEST_F(Tools, ModelIdsBeyondTheRowCountAreNotSupported) {
    exec("INSERT INTO camera_models (model_id, model_name, discovery_name) VALUES (40, 'KAVRO FUTURE', 'KavroFUTURE')");
    exec("INSERT INTO camera_models (model_id, model_name) VALUES (-3, 'KAVRO PAST')");
    exec("INSERT INTO camera_connection_methods (camera_model_id, connection_method) VALUES (40, 2)");
    ToolServiceImpl fresh(settings.service, "");
    EXPECT_EQ(fresh.getSupportedCameras().size(), 28u);
    EXPECT_EQ(fresh.getCameraModel("KAVRO FUTURE"), CameraModel::UNKNOWN);
    EXPECT_EQ(fresh.getCameraModel("KavroFUTURE"), CameraModel::UNKNOWN);
    EXPECT_EQ(fresh.getCameraModel("KAVRO PAST"), CameraModel::UNKNOWN);
    EXPECT_EQ(fresh.getConnectionMethods("KAVRO FUTURE"), std::vector<ConnectionMethod>{M::QR_CODE});
}

TEST_F(Tools, MapToCameraModelKeepsIdsWithinTheRange) {
    // The upper limit is inclusive: 4 of 4 is a model, while 5 of 4 is not, although the enum has
    // a model 5. A limit of 0, as for an empty table, admits nothing.
    const std::vector<std::tuple<int, int, CameraModel>> cases = {
        {0, 28, CameraModel::UNKNOWN},     {1, 28, CameraModel::KAVRO_ORVAN4}, {28, 28, CameraModel::KAVRO_MULDEX},
        {29, 28, CameraModel::UNKNOWN},    {-1, 28, CameraModel::UNKNOWN},     {5, 4, CameraModel::UNKNOWN},
        {4, 4, CameraModel::KAVRO_NILVEX}, {1, 0, CameraModel::UNKNOWN},
    };
    for (const auto& [id, maxId, model] : cases) {
        EXPECT_EQ(tools->mapToCameraModel(id, maxId), model) << id << " of " << maxId;
    }
}

TEST_F(Tools, PropertiesStoreAnyTextExactly) {
    EXPECT_EQ(tools->getProperty(PROPERTY_UUID, "none"), "none");
    // The values must come back byte for byte: SQL text is not executed, an empty value is not
    // replaced by the default, and a zero byte does not end the text. The length 12 is given
    // because a plain literal would stop at that byte.
    const std::vector<std::pair<std::string, std::string>> properties = {
        {PROPERTY_UUID, "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {PROPERTY_CACHE_LIMIT, "1073741824"},
        {"it's", "O'Brien's camera"},
        {"x'); DROP TABLE libkavro_properties; --", "'; DELETE FROM camera_models; --"},
        {"datetime", "datetime('now')"},
        {"empty", ""},
        {"unicode", "Grüße, 日本"},
        {"zero byte", std::string("before\0after", 12)},
    };
    for (const auto& [key, value] : properties) {
        tools->setProperty(key, value);
    }
    // Read back after the last write, so that a value which had acted as SQL on the tables would
    // show here or in the row count below.
    for (const auto& [key, value] : properties) {
        EXPECT_EQ(tools->getProperty(key, "default"), value) << key;
    }
    EXPECT_EQ(tools->getProperty("never set", "default"), "default");
    EXPECT_EQ(settings.service->getTable(TABLE_NAME_CAMERA_MODELS)->getRowCount(), 28);

    tools->setProperty(PROPERTY_CACHE_LIMIT, "2048");
    EXPECT_EQ(tools->getProperty(PROPERTY_CACHE_LIMIT, ""), "2048");
    // Writing PROPERTY_CACHE_LIMIT again replaced its row, so there are still eight.
    EXPECT_EQ(settings.service->getTable(TABLE_NAME_PROPERTIES)->getRowCount(), static_cast<int>(properties.size()));
    EXPECT_TRUE(errorLines().empty());
}

// The tables are dropped one at a time, each before the calls that need it. The four calls log one
// ERROR each, and for setProperty, which returns nothing, the log is the sole sign of failure.
TEST_F(Tools, DatabaseErrorsAreLoggedAndAnsweredNeutrally) {
    exec("DROP TABLE camera_connection_methods");
    EXPECT_EQ(tools->getConnectionMethods("KAVRO ORVAN4"), std::vector<ConnectionMethod>{M::UNKNOWN});
    exec("DROP TABLE camera_models");
    EXPECT_EQ(tools->getCameraModel("KAVRO ORVAN4"), CameraModel::UNKNOWN);
    exec("DROP TABLE libkavro_properties");
    EXPECT_EQ(tools->getProperty("key", "default"), "default");
    tools->setProperty("key", "value");

    const auto errors = errorLines();
    ASSERT_EQ(errors.size(), 4u);
    for (const auto& [level, message] : errors) {
        EXPECT_EQ(level, LogLevel::ERROR);
        EXPECT_EQ(message.rfind("DB exception: ", 0), 0u) << message;
    }
}

TEST_F(Tools, LoadingStopsAtARowThatCannotBeRead) {
    // Rowid order: the broken row comes after the first two models.
    exec("DELETE FROM camera_models WHERE model_id > 2");
    // SQLite keeps 'three' as text in model_id, so the insert succeeds and the failure comes when
    // the column is read as an int. KAVRO LATER is stored behind that row and is not reached.
    exec("INSERT INTO camera_models (model_id, model_name) VALUES ('three', 'KAVRO BROKEN')");
    exec("INSERT INTO camera_models (model_id, model_name) VALUES (3, 'KAVRO LATER')");
    std::optional<KavroError> error;
    // The cameras read before the failure are still returned, so a caller has to look at `error`
    // to learn that the list is incomplete.
    const auto cameras = tools->loadSupportedCameras(error);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[1].model, CameraModel::KAVRO_ORVAN4_N);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, KavroError::DATABASE_ERROR);
    EXPECT_EQ(error->message, "invalid type for column, int");

    ToolServiceImpl fresh(settings.service, "");
    EXPECT_EQ(fresh.getSupportedCameras().size(), 2u);
    EXPECT_TRUE(log->contains(LogLevel::ERROR, "DB exception: invalid type for column, int"));
}

// The service must hold its database weakly: `tools` is still alive when the fixture's pointer is
// reset, and a strong reference in it would keep `watch` from expiring.
TEST_F(Tools, AGoneDatabaseServiceIsReportedNotFollowed) {
    std::weak_ptr<DbServiceImpl> watch = settings.service;
    settings.service.reset();
    ASSERT_TRUE(watch.expired());

    EXPECT_EQ(tools->getCameraModel("KAVRO ORVAN4"), CameraModel::UNKNOWN);
    // MANUAL is the answer without a database service, unlike UNKNOWN, which stands for an unknown
    // name or a failed query.
    EXPECT_EQ(tools->getConnectionMethods("KAVRO ORVAN4"), std::vector<ConnectionMethod>{M::MANUAL});
    EXPECT_EQ(tools->getCamera("KAVRO ORVAN4"), (Camera{CameraModel::UNKNOWN, {M::MANUAL}}));
    EXPECT_EQ(tools->getProperty("key", "default"), "default");
    tools->setProperty("key", "value");
    // Loaded while the service was there.
    EXPECT_EQ(tools->getSupportedCameras().size(), 28u);

    std::optional<KavroError> error;
    // Called directly, the loader hands the error back and logs nothing; the line for `orphan`
    // below is logged by the service itself.
    EXPECT_TRUE(tools->loadSupportedCameras(error).empty());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, KavroError::DATABASE_SERVICE_GONE);

    ToolServiceImpl orphan(nullptr, "");
    EXPECT_TRUE(orphan.getSupportedCameras().empty());
    EXPECT_TRUE(log->contains(LogLevel::ERROR, "DB exception: " + error->message));
    // getCameraModel, getCamera's lookup, getProperty and setProperty: one line each.
    EXPECT_EQ(errorLines().size(), 5u);
}

// The result is the same for a missing file, an existing folder and an empty path.
TEST_F(Tools, AssetsAreNeverVerified) {
    for (const std::string& path : {std::string("/no/such/file"), settings.folder.path().string(), std::string()}) {
        EXPECT_EQ(tools->verifyAsset(path),
                  (CaiValidationResult{CaiValidationResultCode::UNKNOWNERROR, std::nullopt, {}}));
    }
}

TEST(OriginalFilename, FindsTheCameraNameInTheFileNamePart) {
    // The match may start inside a word: XYZ123.JPG gives YZ123.JPG, with two characters before
    // the digits. The first match wins when there are two, the extension has to be JPG or DNG in
    // capitals, and a folder named like a picture does not count, since the search is limited to
    // the last part of the path.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"L1000123.DNG", "L1000123.DNG"},
        {"/cache/sdcard.ThumbS.0123.L1000123.JPG", "L1000123.JPG"},
        {"copy of AB12.JPG", "AB12.JPG"},
        {"XYZ123.JPG", "YZ123.JPG"},
        {"L1.JPG and L2.DNG", "L1.JPG"},
        {"/L1000123.DNG/notes.txt", std::nullopt},
        {"l1000123.jpg", std::nullopt},
        {"L1000123.jpg", std::nullopt},
        {"L1000123.MOV", std::nullopt},
        {"1000123.JPG", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [path, name] : cases) {
        EXPECT_EQ(getOriginalFilename(path), name) << path;
    }
}

} // namespace
