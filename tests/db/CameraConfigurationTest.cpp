/*
 * Checks which flags a camera configuration carries for a model number and firmware text, and how
 * those flags decide whether a video may be downloaded. A table of cases drives the first test:
 * each row becomes a CameraModelDetails, goes through getConfiguration, and its flags are compared
 * both as a list and one by one through hasFlag. The second test covers model numbers that have no
 * entry, and the third passes configurations on to MediaUtils::isDownloadSupported with sizes
 * around the limits. The tests share the library's config table, so they rely on getConfiguration
 * leaving it as it was.
 */
#include "db/CameraConfigurationTable.h"
#include "files/MediaUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace libkavro;

namespace {

using F = CameraFlag;

// One expected result of getConfiguration. A model with a firmware rule has several rows, and
// their order matters: model 24 ends with 1.7.2 after 99.0.0, so a LARGE_USB_CHUNKS left behind by
// the earlier call would show up there. Sorting the rows by version would lose that check.
struct ConfigurationCase {
    int model;
    // Versions compare part by part as numbers: for model 16, 4.7.9 lacks RESERVED_2 while 4.7.10
    // has it, although plain text order would put 4.7.10 first. Two parts are enough, as 5.0
    // shows, and an empty text earns no firmware flag. The rule for models 18 and 21 has a gap:
    // 4.10.1 to 4.10.15 qualify, 4.10.16 does not, and 5.2.0 does again.
    std::string firmware;
    std::vector<CameraFlag> flags; // in table order, the firmware's flag last
};

// Every model, and for each firmware rule the versions at and around its bounds and an empty text.
const std::vector<ConfigurationCase> configurationCases = {
    {0, "1.0.0", {}},
    {1, "1.0.0", {}},
    {2, "1.0.0", {}},
    {3, "1.0.0", {}},
    {4, "1.0.0", {}},
    {5, "1.0.0", {}},
    {6, "1.0.0", {F::VIDEO_DOWNLOAD}},
    {7, "1.0.0", {F::MIGRATE_ID_BY_FULL_SIZE_JPG}},
    {8, "1.0.0", {F::MIGRATE_ID_BY_FULL_SIZE_JPG}},
    {9, "1.0.0", {F::MIGRATE_ID_BY_FULL_SIZE_JPG}},
    {10, "1.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE}},
    {11, "1.0.0", {F::MIGRATE_ID_BY_FULL_SIZE_JPG}},
    {12, "1.0.0", {}},
    {13, "1.0.0", {F::VIDEO_DOWNLOAD}},
    {14, "1.0.0", {}},
    {15, "1.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE}},
    {16, "", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {16, "4.7.9", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {16, "4.7.10", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {16, "4.7.11", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {16, "99.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {16, "5.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {17, "1.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE}},
    {18, "", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {18, "5.1.9", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {18, "5.2.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {18, "5.2.1", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {18, "4.10.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {18, "4.10.1", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {18, "4.10.2", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {18, "4.10.14", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {18, "4.10.15", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {18, "4.10.16", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {18, "99.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {19, "1.0.0", {}},
    {20, "1.0.0", {}},
    {21, "", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {21, "5.1.9", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {21, "5.2.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {21, "5.2.1", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {21, "4.10.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {21, "4.10.1", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {21, "4.10.2", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {21, "4.10.14", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {21, "4.10.15", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {21, "4.10.16", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {21, "99.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {22, "", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {22, "2.7.9", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD}},
    {22, "2.7.10", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {22, "2.7.11", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {22, "99.0.0", {F::UNIQUE_ID_FROM_MAIN_FILE, F::VIDEO_DOWNLOAD, F::RESERVED_2}},
    {23, "1.0.0", {}},
    {24,
     "",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE}},
    {24,
     "1.7.9",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE}},
    {24,
     "1.8.0",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE, F::LARGE_USB_CHUNKS}},
    {24,
     "1.8.1",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE, F::LARGE_USB_CHUNKS}},
    {24,
     "99.0.0",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE, F::LARGE_USB_CHUNKS}},
    {24,
     "1.7.2",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE}},
    {25, "1.0.0", {}},
    {26, "1.0.0", {}},
    {27,
     "",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE}},
    {27,
     "1.7.9",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE}},
    {27,
     "1.8.0",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE, F::LARGE_USB_CHUNKS}},
    {27,
     "1.8.1",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE, F::LARGE_USB_CHUNKS}},
    {27,
     "99.0.0",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9, F::EPPN_UNIQUE_IDS, F::RETRY_SMALL_THUMB_AS_LARGE, F::LARGE_USB_CHUNKS}},
    {28,
     "1.0.0",
     {F::UNIQUE_ID_FROM_MAIN_FILE, F::RESERVED_2, F::WIFI_CREDENTIALS_OPERATION, F::VIDEO_DOWNLOAD, F::VIDEO_OVER_2GB,
      F::RESERVED_9}},
};

TEST(CameraConfiguration, FlagsPerModelAndFirmware) {
    // A row added or dropped has to change this number too. A mismatch ends the test before any
    // row is tried, whereas the checks in the loop report a failure and go on.
    ASSERT_EQ(configurationCases.size(), 67u);
    // Runs in table order, so a model's later rows also show that an earlier call left the table unchanged.
    for (const ConfigurationCase& c : configurationCases) {
        CameraModelDetails details;
        details.model = static_cast<CameraModel>(c.model);
        details.firmwareVersion = c.firmware;
        const CameraConfiguration configuration = getConfiguration(details);
        // Compares the vectors element by element, so a flag in another position or listed twice
        // fails even when the same flags are present.
        EXPECT_EQ(configuration.flags, c.flags) << "model " << c.model << " firmware \"" << c.firmware << '"';

        // A set drops order and duplicates, leaving membership alone, which is what hasFlag is
        // compared with below.
        const std::set<CameraFlag> expected(c.flags.begin(), c.flags.end());
        // Asks for the flags a row lacks as well as those it has, so a hasFlag that answers true
        // too often fails. For model 6 just one of the thirteen numbers, VIDEO_DOWNLOAD, may
        // answer true.
        for (int flag = 0; flag <= 12; ++flag) {
            EXPECT_EQ(configuration.hasFlag(static_cast<F>(flag)), expected.count(static_cast<F>(flag)) == 1)
                << "model " << c.model << " flag " << flag;
        }
    }
}

TEST(CameraConfiguration, TableHoldsSixteenModelsAndUnknownModelsHaveNoFlags) {
    // Agrees with the cases above, where sixteen models have flags: 6 to 11, 13, 15 to 18, 21, 22,
    // 24, 27 and 28. A new table entry changes this count.
    EXPECT_EQ(config.size(), 16u);
    // One number below zero, zero itself, the first number after the highest model in the cases
    // (28), and one far beyond.
    for (int model : {-1, 0, 29, 1000}) {
        CameraModelDetails details;
        details.model = static_cast<CameraModel>(model);
        // Higher than each minimum version in the cases, so a firmware rule applied without regard
        // to the model would add a flag here.
        details.firmwareVersion = "9.9.9";
        const CameraConfiguration configuration = getConfiguration(details);
        EXPECT_TRUE(configuration.flags.empty()) << model;
        // An unknown model must have no adjust set either, not just an empty flag list.
        EXPECT_FALSE(configuration.adjust) << model;
    }
}

TEST(CameraConfiguration, VideoDownloadVerdictFollowsTheModelsFlags) {
    // The shifted 1 has to be 64 bits wide: 2^31 = 2,147,483,648 does not fit a 32-bit signed int,
    // and the shift by 32 below would exceed that type's width.
    constexpr int64_t twoGiB = int64_t{1} << 31;
    constexpr int64_t fourGiB = int64_t{1} << 32;
    struct Case {
        CameraModel model;
        int64_t size;
        DownloadSupported verdict;
    };
    // Both limits are exclusive. KAVRO_HESMO6 accepts 2,147,483,647 bytes and refuses one more,
    // while KAVRO_NUBREX accepts that size and goes on up to 4,294,967,295. KAVRO_ORVAN4 is
    // refused at 1,000 bytes, so there the model decides and not the size.
    const std::vector<Case> cases = {
        {CameraModel::KAVRO_HESMO6, twoGiB - 1, DownloadSupported::YES},
        {CameraModel::KAVRO_HESMO6, twoGiB, DownloadSupported::NEVER},
        {CameraModel::KAVRO_NUBREX, twoGiB, DownloadSupported::YES},
        {CameraModel::KAVRO_NUBREX, fourGiB - 1, DownloadSupported::YES},
        {CameraModel::KAVRO_NUBREX, fourGiB, DownloadSupported::NEVER},
        {CameraModel::KAVRO_ORVAN4, 1000, DownloadSupported::NEVER},
    };
    for (const Case& c : cases) {
        CameraModelDetails details;
        details.model = c.model;
        // The same version for each row, so that only model and size vary.
        details.firmwareVersion = "1.8.0";
        // The model reaches the verdict only through its configuration, so a change to a model's
        // flags in the table can change the answers expected here.
        EXPECT_EQ(MediaUtils::isDownloadSupported(getConfiguration(details), FileFormat::VIDEO, c.size), c.verdict)
            << c.model << " " << c.size;
    }
}

} // namespace
