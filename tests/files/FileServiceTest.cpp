/*
 * Runs a file store against real folders and checks it by what is left on disk, what its calls
 * return and the exact text it logs. A fixture test usually lays out files, sets their ages, then
 * constructs the store, because the constructor itself moves old folders, clears stale temporaries
 * and lists the cached files it finds. Files written after that point are unknown to the store
 * until `addFile` names them, and several tests rely on this difference. Sizes and ages are chosen
 * so that one wrong byte count or a wrong purge order changes which files remain.
 */
#include "files/FileServiceImpl.h"
#include "foundation/StringUtils.h"
#include "foundation/Utf.h"

#include "support/FileStoreFixtures.h"
#include "support/LogCapture.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/Unprivileged.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

using namespace libkavro;
namespace fs = std::filesystem;
using kavro_test::commandOutputLine;
using kavro_test::setAge;
using kavro_test::shellQuoted;
using kavro_test::TempDir;
using kavro_test::writeSizedFile;
using Type = FileServiceImpl::DownloadType;
using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;

namespace {

// A store whose disk has room or not as the test says, so that the cache limit alone decides.
class TestFileService : public FileServiceImpl {
public:
    using FileServiceImpl::FileServiceImpl;
    // The requested size is ignored, so tests may ask for hundreds of megabytes on a nearly full
    // disk. Setting the flag to false makes every request fail, even one of a single byte.
    bool checkFreeDiskSpace(uint64_t) override { return diskHasRoom; }
    bool diskHasRoom = true;
};

// Regular files below `folder` as `find` and `du -b` count them.
std::pair<uint64_t, uint64_t> filesAndBytesOnDisk(const fs::path& folder) {
    // The path goes into a shell command line, so it is quoted once here and used in both
    // pipelines.
    const std::string quoted = shellQuoted(folder.string());
    // Names pass from `find` to `du` separated by NUL, so blanks in them do no harm. `-b` counts
    // apparent size, which gives a file made of holes its full length. `-c` adds a total as the
    // last line, and `tail` and `cut` keep its number. `stoull` throws when a command prints no
    // number, so a broken pipeline fails the test.
    return {std::stoull(commandOutputLine("find " + quoted + " -type f | wc -l")),
            std::stoull(commandOutputLine("find " + quoted +
                                          " -type f -print0 | du -bc --files0-from=- | tail -n1 | cut -f1"))};
}

// Paths of the regular files below `folder`, relative to it.
std::set<std::string> filesBelow(const fs::path& folder) {
    // Directory iteration has no fixed order; a set lets the tests compare with a plain list of
    // names.
    std::set<std::string> names;
    // The iterator does not descend into links to folders, so files that lie behind one are not
    // listed.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // This check follows links: a link to a regular file is listed, under the link's own name,
        // while folders, even empty ones, are left out.
        if (entry.is_regular_file()) {
            names.insert(entry.path().lexically_relative(folder).string());
        }
    }
    return names;
}

// A path in the store's log texts: quoted, with backslash escapes.
std::string quoted(const fs::path& path) {
    std::string text(1, '"');
    text += path.string();
    text += '"';
    return text;
}

// GoogleTest builds a new fixture object for each test, so no test sees another's files. The log
// capture exists before the test body constructs its store, which is why messages of the
// constructor can be checked, or have to be dropped with `takeMessages` before an exact
// comparison.
class FileServiceTest : public ::testing::Test {
protected:
    TempDir root;
    kavro_test::ScopedLogCapture logs;
};

TEST_F(FileServiceTest, RefusesARootThatIsNoFolder) {
    writeSizedFile(root / "plain", 3);
    for (const fs::path& bad : {root / "missing", root / "plain"}) {
        try {
            FileServiceImpl store(bad, std::nullopt);
            // Reached only when the constructor returns normally; without it, a store that accepts
            // the bad root would pass unnoticed.
            ADD_FAILURE() << bad << " was accepted";
        } catch (const std::runtime_error& error) {
            // One side is a `std::string`, so the text is compared and not the pointers.
            EXPECT_EQ(error.what(), "invalid root directory provided to FileService: " + bad.string());
        }
    }
}

TEST_F(FileServiceTest, MovesOnlyOldCameraFoldersIntoTheCache) {
    // Only the first name is expected to move. The other three contain the same word but with a
    // hyphen after it, with text before it, or twice over, and must stay where they are.
    for (const char* folder : {"KAVROORVAN4_5012345", "kavro-backup", "oldkavro7", "kavro1kavro2"}) {
        writeSizedFile(root / folder / "IMG.JPG", 10);
    }
    // A plain file, not a folder, under a name of the old pattern: it must stay as well.
    writeSizedFile(root / "kavro1", 5);
    // A link at an old folder's name is no folder of the store's: it stays, and what it leads to is not moved.
    kavro_test::TempDir outside;
    writeSizedFile(outside / "IMG.JPG", 10);
    fs::create_directory_symlink(outside.path(), root / "kavro9");

    // The move happens inside the constructor; everything below looks at its result.
    TestFileService store(root.path(), std::nullopt);

    // The file behind `kavro9` is absent from this set because `filesBelow` does not enter the
    // link, so the link and its target get their own checks.
    EXPECT_EQ(filesBelow(root.path()),
              (std::set<std::string>{"cached/KAVROORVAN4_5012345/IMG.JPG", "kavro-backup/IMG.JPG", "oldkavro7/IMG.JPG",
                                     "kavro1kavro2/IMG.JPG", "kavro1"}));
    EXPECT_TRUE(fs::is_symlink(root / "kavro9"));
    EXPECT_TRUE(fs::exists(outside / "IMG.JPG"));
    EXPECT_TRUE(fs::is_directory(root / "temp"));
    EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: migrating " + quoted(root / "KAVROORVAN4_5012345") +
                                              " -> " + quoted(root / "cached" / "KAVROORVAN4_5012345")));
    // The moved files are listed: a purge deletes them.
    store.purge();
    // Only files are compared here, so emptied folders may remain below the cache.
    EXPECT_EQ(filesBelow(root / "cached"), std::set<std::string>{});
}

TEST_F(FileServiceTest, StatisticsCountRegularFilesOnDisk) {
    writeSizedFile(root / "temp" / "a.mp4", 10);
    writeSizedFile(root / "temp" / "sub" / "b.dng", 2000);
    // An empty folder must not raise the file count.
    fs::create_directories(root / "temp" / "empty");
    writeSizedFile(root / "cached" / "x.jpg", 1);
    writeSizedFile(root / "cached" / "CAM_1" / "y.jpg", 4096);
    // A file of zero bytes counts as a file but adds nothing to the bytes.
    writeSizedFile(root / "cached" / "CAM_1" / "z.jpg", 0);
    // Lies beside the two folders, so its 777 bytes may appear in neither total.
    writeSizedFile(root / "database.sqlite", 777);
    TestFileService store(root.path(), std::nullopt);
    // Files written after the start are counted too: statistics come from the disk, not the list.
    writeSizedFile(root / "cached" / "CAM_2" / "late.jpg", 333);

    const auto statistics = store.getStatistics();
    const auto [tempFiles, tempBytes] = filesAndBytesOnDisk(root / "temp");
    const auto [cacheFiles, cacheBytes] = filesAndBytesOnDisk(root / "cached");
    EXPECT_EQ(statistics.tempFileCount, tempFiles);
    EXPECT_EQ(statistics.tempBytes, tempBytes);
    EXPECT_EQ(statistics.cacheFileCount, cacheFiles);
    EXPECT_EQ(statistics.cacheBytes, cacheBytes);
    // x, y, z and late make 4. The fixed number keeps the test from passing when the store and the
    // shell commands agree on a wrong count, such as zero.
    EXPECT_EQ(statistics.cacheFileCount, 4u);
}

// Each case needs a root of its own, so the test makes one per turn and does without the fixture.
TEST(FileServiceStatisticsTest, PrintsOneLineWhenThereAreFiles) {
    struct Case {
        std::vector<uint64_t> tempSizes;
        std::vector<uint64_t> cacheSizes;
        std::vector<std::string> expected;
    };
    // Megabytes are decimal and rounded to two places: 1,500,000 bytes print as 1.50, 999 + 1
    // bytes as 0.00, and 2,504,999 as 2.50. The singular is used for exactly one file, so zero
    // takes the plural. The last case has no files and expects no line.
    const Case cases[] = {
        {{1'500'000}, {}, {"FileService has 1 temp file (1.50 MB) and 0 cache files (0.00 MB)"}},
        {{999, 1}, {2'504'999}, {"FileService has 2 temp files (0.00 MB) and 1 cache file (2.50 MB)"}},
        {{}, {}, {}},
    };
    for (const auto& [tempSizes, cacheSizes, expected] : cases) {
        TempDir root;
        for (size_t i = 0; i < tempSizes.size(); ++i) {
            writeSizedFile(root / "temp" / std::to_string(i), tempSizes[i], true);
        }
        for (size_t i = 0; i < cacheSizes.size(); ++i) {
            writeSizedFile(root / "cached" / std::to_string(i), cacheSizes[i], true);
        }
        TestFileService store(root.path(), std::nullopt);
        // Created after the store, so that start-up messages do not enter the exact comparison
        // below.
        kavro_test::ScopedLogCapture logs;
        store.printStatistics();
        EXPECT_EQ(logs.takeMessages(), expected);
    }
}

// With no limit given, 600,000,000 bytes are still accepted for an empty cache and one byte more
// is refused. The same larger size passes for a temporary file, so the limit applies to the cache
// alone.
TEST_F(FileServiceTest, CacheLimitIsInclusiveAndTempIsNotCounted) {
    TestFileService store(root.path(), std::nullopt);
    EXPECT_TRUE(store.ensureFreeSpace(600'000'000, Type::CACHE));
    EXPECT_FALSE(store.ensureFreeSpace(600'000'001, Type::CACHE));
    EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: file is bigger than entire cache"));
    EXPECT_TRUE(store.ensureFreeSpace(600'000'001, Type::TEMP));

    // From here the disk reports no room, and both types must be refused whatever the cache limit
    // allows.
    store.diskHasRoom = false;
    for (const Type type : {Type::CACHE, Type::TEMP}) {
        EXPECT_FALSE(store.ensureFreeSpace(1, type));
        // Taking the messages in each turn makes the second type produce its own message instead
        // of matching the first one's.
        EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: not enough disk space"));
    }
}

TEST_F(FileServiceTest, PurgesTheOldestCachedFilesUntilTheNewFileFits) {
    // 590,000,000 bytes cached under the default limit; holes keep the disk free.
    writeSizedFile(root / "cached" / "CAM_1" / "old.jpg", 90'000'000, true);
    writeSizedFile(root / "cached" / "CAM_1" / "middle.jpg", 300'000'000, true);
    writeSizedFile(root / "cached" / "new.jpg", 200'000'000, true);
    // A larger age means an older file. The ages run against neither size nor folder: the smallest
    // file is the oldest, and the largest lies in the middle.
    setAge(root / "cached" / "CAM_1" / "old.jpg", 300);
    setAge(root / "cached" / "CAM_1" / "middle.jpg", 200);
    setAge(root / "cached" / "new.jpg", 100);
    TestFileService store(root.path(), std::nullopt);

    // The steps build on each other, so their order matters. `ensureFreeSpace` only makes room and
    // writes nothing, so usage falls from step to step. 590 + 20 million is 10 over the limit, and
    // `old.jpg` goes, leaving 500. 500 + 100 is exactly 600, so nothing goes. 500 + 150 is 50
    // over, and `middle.jpg` goes, leaving 200. The last request needs the whole cache, so
    // `new.jpg` goes too.
    struct Step {
        uint64_t size;
        std::set<std::string> remaining;
    };
    const Step steps[] = {
        {20'000'000,
         {"CAM_1/middle.jpg", "new.jpg"}}, // needs 10,000,000: the oldest goes, though it is not the largest
        {100'000'000, {"CAM_1/middle.jpg", "new.jpg"}}, // fits exactly
        {150'000'000, {"new.jpg"}},
        {600'000'000, {}},
    };
    for (const auto& [size, remaining] : steps) {
        EXPECT_TRUE(store.ensureFreeSpace(size, Type::CACHE)) << size;
        EXPECT_EQ(filesBelow(root / "cached"), remaining) << size;
        EXPECT_EQ(store.getStatistics().cacheBytes, filesAndBytesOnDisk(root / "cached").second);
    }
}

// Files found at the start and files added later must share one order by age. By name, `added.jpg`
// would come before `found.jpg`, so a purge in order of path would delete the wrong one.
TEST_F(FileServiceTest, AnAddedFileIsPurgedByItsAgeAmongTheFilesFound) {
    // Found at the start, older; then a file the store names itself (its canonical path), added after a download.
    writeSizedFile(root / "cached" / "found.jpg", 600);
    setAge(root / "cached" / "found.jpg", 300);
    TestFileService store(root.path(), 1000);
    // The temporary root may itself be reached through a link. The canonical form can then differ
    // in spelling from the path given to the constructor, and both must still lead to the same
    // cache folder.
    const fs::path added = fs::canonical(root.path()) / "cached" / "added.jpg";
    writeSizedFile(added, 300);
    // The age is set before `addFile`, so the file already has it when the store lists it.
    setAge(added, 100);
    ASSERT_TRUE(store.addFile(added, Type::CACHE).success);

    // 600 + 300 + 200 is 1,100 against a limit of 1,000. Deleting `found.jpg` frees 600, more than
    // the 100 needed, so `added.jpg` stays.
    EXPECT_TRUE(store.ensureFreeSpace(200, Type::CACHE)); // needs 100: the older goes
    EXPECT_EQ(filesBelow(root / "cached"), (std::set<std::string>{"added.jpg"}));
}

TEST_F(FileServiceTest, PurgeSkipsFilesItCannotDeleteAndGoesOn) {
    // The first element spells out the tuple type, from which the two bare brace lists take
    // theirs. The three sizes add up to 900 of the 1,000 allowed.
    for (const auto& [name, size, age] : {std::tuple{"a.jpg", 400, 300}, {"b.jpg", 400, 200}, {"c.jpg", 100, 100}}) {
        writeSizedFile(root / "cached" / name, size);
        setAge(root / "cached" / name, age);
    }
    TestFileService store(root.path(), 1000);
    // A listed file that has become a folder with content cannot be deleted.
    const auto makeUndeletable = [&](const char* name) {
        // Done after the store has started, so its list still holds the name as a file of the old
        // size. Removing a folder that is not empty fails for any user, so the test needs no
        // special permissions.
        fs::remove(root / "cached" / name);
        writeSizedFile(root / "cached" / name / "inside", 1);
    };
    makeUndeletable("a.jpg");

    // 900 + 300 is 200 too many. `a.jpg` is the oldest and is tried first; after its failure the
    // 400 bytes of `b.jpg` are enough, so `c.jpg` is not touched.
    EXPECT_TRUE(store.ensureFreeSpace(300, Type::CACHE)); // needs 200: a.jpg fails, b.jpg goes
    EXPECT_EQ(filesBelow(root / "cached"), (std::set<std::string>{"a.jpg/inside", "c.jpg"}));
    EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: failed to remove " +
                                              (root / "cached" / "a.jpg").string() + " from the disk"));

    makeUndeletable("c.jpg");
    // 600 would fit beside the 100 bytes of `c.jpg` alone, so the refusal shows that the undeleted
    // `a.jpg` still counts with its 400: 400 + 100 + 600 exceeds 1,000.
    EXPECT_FALSE(store.ensureFreeSpace(600, Type::CACHE)); // nothing can go; the purge still ends
    EXPECT_EQ(filesBelow(root / "cached"), (std::set<std::string>{"a.jpg/inside", "c.jpg/inside"}));
}

TEST_F(FileServiceTest, AddFileAcceptsOnlyFilesBelowTheFolderOfTheirType) {
    TempDir outside;
    writeSizedFile(outside / "secret", 5);
    writeSizedFile(root / "cached" / "CAM_1" / "a.jpg", 5);
    writeSizedFile(root / "temp" / "v.mp4", 5);
    writeSizedFile(root / "cached2" / "x.jpg", 5);
    writeSizedFile(root / "database.sqlite", 5);
    fs::create_directories(root / "cached");
    // The link itself lies in the cache folder and only its target is outside, so a check of the
    // unresolved path would accept it.
    fs::create_symlink(outside / "secret", root / "cached" / "link.jpg");
    TestFileService store(root.path(), std::nullopt);

    struct Case {
        fs::path path;
        Type type;
        bool success;
    };
    const Case cases[] = {
        {root / "cached" / "CAM_1" / "a.jpg", Type::CACHE, true},
        {root / "temp" / "v.mp4", Type::TEMP, true},
        {root / "cached" / "CAM_1" / ".." / "CAM_1" / "a.jpg", Type::CACHE, true},
        {root / "cached2" / "x.jpg", Type::CACHE, false}, // a sibling whose name begins like the folder's
        {root / "temp" / "v.mp4", Type::CACHE, false},
        {root / "cached" / "CAM_1" / "a.jpg", Type::TEMP, false},
        {root / "database.sqlite", Type::CACHE, false},
        {root / "cached" / "link.jpg", Type::CACHE, false}, // leads outside the root
    };
    for (const auto& [path, type, success] : cases) {
        const auto result = store.addFile(path, type);
        // The test resolves the path on its own: an accepted path containing `..` must come back
        // without it, and for the link the log must name the target instead of the link.
        const fs::path canonical = fs::canonical(path);
        EXPECT_EQ(result.success, success) << path;
        if (success) {
            EXPECT_EQ(result.path, canonical);
            EXPECT_EQ(result.isTemp, type == Type::TEMP);
        } else {
            // A refusal gives an empty path and a false `isTemp`, even when the request was for a
            // temporary file.
            EXPECT_EQ(result.path, fs::path());
            EXPECT_FALSE(result.isTemp);
            EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: could not add " + quoted(canonical) +
                                                      " to cache - wrong parent directory"));
        }
    }
    // Kept out of the table because `fs::canonical` in the loop throws for a path that does not
    // exist. The log names the path as it was passed in.
    const auto missing = store.addFile(root / "cached" / "missing.jpg", Type::CACHE);
    EXPECT_FALSE(missing.success);
    EXPECT_THAT(logs.takeMessages(),
                Contains("FileServiceImpl: could not add " + quoted(root / "cached" / "missing.jpg") +
                         " to cache - it does not exist"));
    EXPECT_TRUE(fs::exists(outside / "secret"));
}

TEST_F(FileServiceTest, AListedFileCountsOnceWithItsLatestSize) {
    TestFileService store(root.path(), 1000);
    const fs::path file = root / "cached" / "a.jpg";
    writeSizedFile(file, 600);
    ASSERT_TRUE(store.addFile(file, Type::CACHE).success);
    writeSizedFile(file, 700);
    // The same path is added again after the file has grown from 600 to 700 bytes; the entry must
    // be replaced, not doubled.
    ASSERT_TRUE(store.addFile(file, Type::CACHE).success);
    EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: previous cache entry is replaced"));

    // 700 + 300 fills the limit of 1,000 exactly, so the file stays. Counting both entries would
    // give 1,300 and purge it here.
    EXPECT_TRUE(store.ensureFreeSpace(300, Type::CACHE));
    EXPECT_TRUE(fs::exists(file));
    // One byte more and the file has to go. With the outdated size of 600 the sum would be 901 and
    // the file would wrongly stay.
    EXPECT_TRUE(store.ensureFreeSpace(301, Type::CACHE));
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(FileServiceTest, RemoveFileDeletesOnlyListedFiles) {
    TestFileService store(root.path(), std::nullopt);
    const fs::path listed = root / "cached" / "listed.jpg";
    const fs::path unlisted = root / "cached" / "unlisted.jpg";
    const fs::path temp = root / "temp" / "v.mp4";
    for (const auto& path : {listed, unlisted, temp}) {
        writeSizedFile(path, 5);
    }
    ASSERT_TRUE(store.addFile(listed, Type::CACHE).success);
    // `addFile` accepts the temporary file, yet `removeFile` leaves it on disk below: being
    // accepted as a temporary does not put a file among those that `removeFile` deletes.
    ASSERT_TRUE(store.addFile(temp, Type::TEMP).success);

    for (const auto& path : {listed, unlisted, temp}) {
        store.removeFile(path);
    }
    EXPECT_FALSE(fs::exists(listed));
    EXPECT_TRUE(fs::exists(unlisted));
    EXPECT_TRUE(fs::exists(temp));
}

TEST_F(FileServiceTest, PurgeDeletesListedCacheFilesAndEverythingInTemp) {
    writeSizedFile(root / "cached" / "CAM_1" / "a.jpg", 100);
    writeSizedFile(root / "cached" / "b.jpg", 200);
    writeSizedFile(root / "temp" / "sub" / "v.mp4", 1);
    fs::create_directories(root / "temp" / "empty");
    TestFileService store(root.path(), std::nullopt);
    // Written after the start and never added, so the purge does not delete it.
    writeSizedFile(root / "cached" / "unlisted.jpg", 3);
    // Drops the start-up messages, since the whole list of messages is compared at the end.
    logs.takeMessages();

    store.purge();

    EXPECT_EQ(filesBelow(root / "cached"), std::set<std::string>{"unlisted.jpg"});
    // The sub-folders go as well, including the empty one, while the temp folder itself remains.
    EXPECT_TRUE(fs::is_empty(root / "temp"));
    // The announced figures include the unlisted file, 100 + 200 + 3 = 303 bytes in 3 files,
    // although only the two listed ones are deleted.
    EXPECT_EQ(logs.takeMessages(), (std::vector<std::string>{"FileServiceImpl: purging 3 cached files (303 bytes)..",
                                                             "FileServiceImpl: purging 1 temp file (1 byte)",
                                                             "FileServiceImpl: purge success"}));
}

// The temporary files of loads a dead process left in the cache folders go at the next start, never listed. A
// resumable ".part", a cached file, a temporary fresh enough to be another store's live load on the same folder,
// and what is not a regular file stay, a link as itself.
TEST_F(FileServiceTest, AStartRemovesTheTemporariesOfLoadsNoLongerRunning) {
    // In seconds: an hour and 100 seconds more.
    constexpr int hourAndMore = 3700;
    const fs::path camera = root / "cached" / "CAM_1";
    // Names ending in `.loading` or `.tmp`, with or without a number after them, in a camera
    // folder and directly in the cache folder.
    const std::vector<fs::path> stale = {
        camera / "head.3.loading",        camera / "head.3.loading.1",         camera / "sdcard.t1.x.JPG.tmp",
        camera / "sdcard.t1.x.JPG.tmp.2", root / "cached" / "sdcard.l2.y.tmp",
    };
    // Just as old, but each name misses the pattern: a `.part`, a finished file, a letter where a
    // number belongs, or a longer ending. Their age alone must not remove them.
    const std::vector<fs::path> old = {
        camera / "sdcard.f1.x.JPG.part",  camera / "sdcard.f1.x.JPG",  camera / "head.x.loading",
        camera / "sdcard.t1.x.JPG.tmp.x", camera / "sdcard.t1.x.tmpl",
    };
    // These names match the pattern, but their age is never set back, so only their freshness
    // keeps them.
    const std::vector<fs::path> fresh = {camera / "head.4.loading", camera / "sdcard.t2.z.JPG.tmp"};
    for (const auto& path : stale) writeSizedFile(path, 5);
    for (const auto& path : old) writeSizedFile(path, 5);
    for (const auto& path : fresh) writeSizedFile(path, 5);
    // Writing a file renews its time, so ages are set only after all the writes.
    for (const auto& path : stale) setAge(path, hourAndMore);
    for (const auto& path : old) setAge(path, hourAndMore);
    TempDir outside;
    writeSizedFile(outside / "photo.jpg", 7);
    // The link's target is old too, so a start that judged the link by its target would find a
    // stale regular file.
    setAge(outside / "photo.jpg", hourAndMore);
    fs::create_symlink(outside / "photo.jpg", camera / "head.5.loading");
    fs::create_directories(camera / "head.6.loading");

    TestFileService store(root.path(), std::nullopt);

    std::set<std::string> expected;
    for (const auto& path : old) expected.insert(path.lexically_relative(root / "cached").string());
    for (const auto& path : fresh) expected.insert(path.lexically_relative(root / "cached").string());
    // Five old and two fresh files make 7. The link is not counted, so this check must come before
    // its name joins the set.
    EXPECT_EQ(store.getStatistics().cacheFileCount, expected.size());
    expected.insert("CAM_1/head.5.loading"); // the link, which the listing here follows
    EXPECT_EQ(filesBelow(root / "cached"), expected);
    EXPECT_TRUE(fs::is_symlink(camera / "head.5.loading"));
    EXPECT_TRUE(fs::is_directory(camera / "head.6.loading"));
    EXPECT_EQ(fs::file_size(outside / "photo.jpg"), 7u);
}

// Without a single file in it, the temp folder keeps its empty sub-folders and nothing is logged.
// The full purge test above differs in having one file there, and then the empty folders go too.
TEST_F(FileServiceTest, TempFolderWithoutFilesIsLeftAlone) {
    fs::create_directories(root / "temp" / "a" / "b");
    TestFileService store(root.path(), std::nullopt);
    logs.takeMessages();
    store.purgeTempFiles();
    EXPECT_TRUE(fs::is_directory(root / "temp" / "a" / "b"));
    EXPECT_THAT(logs.takeMessages(), IsEmpty());
}

TEST_F(FileServiceTest, CameraFoldersAndFileNamesStayInsideTheRoot) {
    // The store's root is a sub-folder, so that a name escaping it would land beside it.
    const fs::path storeRoot = root / "store";
    fs::create_directories(storeRoot);
    TestFileService store(storeRoot, std::nullopt);
    const fs::path cached = storeRoot / "cached";

    // The length is passed for the name with a NUL inside, since a plain literal would end at that
    // character.
    const std::vector<std::string> hostile = {"../x", "a/b", "C:\\y", "..", ".", "", std::string("n\0l", 3), "t\tab"};
    for (const auto& model : hostile) {
        for (const auto& serial : hostile) {
            const std::string id = model + "_" + serial;
            store.setCameraId(id);
            const fs::path path = store.getFilePath("IMG.JPG", Type::CACHE);
            // Two steps up from the file must be the cache folder, so every id has to yield
            // exactly one path component, neither none nor two.
            EXPECT_EQ(path.parent_path().parent_path(), cached) << id;
            EXPECT_TRUE(fs::is_directory(path.parent_path())) << id;
            // Equality with the canonical path shows that no link or `..` is left in the folder's
            // path.
            EXPECT_EQ(fs::canonical(path.parent_path()), path.parent_path()) << id;
        }
        // The folder of the last id set in the loop above. Cache files below must land in it,
        // while temporaries go to the temp folder whatever the camera.
        const fs::path cameraFolder = store.getFilePath("IMG.JPG", Type::CACHE).parent_path();
        for (const auto& type : {Type::CACHE, Type::TEMP}) {
            // The same hostile strings now serve as file names.
            const fs::path path = store.getFilePath(model, type);
            EXPECT_EQ(path.parent_path(), type == Type::TEMP ? storeRoot / "temp" : cameraFolder) << model;
            EXPECT_EQ(path.lexically_normal(), path) << model;
            // The explicit length of 4 keeps the NUL in the set of characters searched for.
            EXPECT_EQ(path.filename().string().find_first_of(std::string("/\\:\0", 4)), std::string::npos);
        }
    }
    EXPECT_EQ(filesBelow(root.path()), std::set<std::string>{});
    // The test writes no files, so a folder made outside the store would escape the check above;
    // this one finds it.
    for (const auto& entry : fs::directory_iterator(root.path())) {
        EXPECT_EQ(entry.path(), storeRoot);
    }
    // Recognisable names: offending characters become underscores.
    for (const auto& [id, folder] : {std::pair{"../x_a/b", ".._x_a_b"},
                                     {"C:\\y_..", "C__y_.."},
                                     {"..", "__"},
                                     {"KAVROORVAN4_5012345", "KAVROORVAN4_5012345"}}) {
        // In `../x_a/b` only the slashes change, and the leading dots stay because they are part
        // of a longer name. A name that is nothing but `..` would mean the parent folder, so there
        // the dots themselves are replaced.
        store.setCameraId(id);
        EXPECT_EQ(store.getFilePath("IMG.JPG", Type::CACHE), cached / folder / "IMG.JPG");
    }
}

// The previous camera's folder is never given to the next camera's files.
TEST_F(FileServiceTest, NoCameraFolderStaysInUseWhenTheNextCannotBeMade) {
    // A file in the folder's place no longer blocks it (the store replaces it); a cache folder the store may not
    // write in does, for an ordinary user.
    const std::string faults = kavro_test::runUnprivileged({root.path()}, [&] {
        // Built inside the callback, so that the folders the store makes belong to the ordinary
        // user whose rights are cut below.
        TestFileService store(root.path(), std::nullopt);
        EXPECT_EQ(store.getFilePath("a.jpg", Type::CACHE), root / "cached" / "a.jpg");
        EXPECT_TRUE(store.setCameraId("CAM_1"));
        // The folder can still be listed and entered, but nothing can be created in it.
        fs::permissions(root / "cached", fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(store.setCameraId("BLOCKED_2"));
        EXPECT_THAT(logs.takeMessages(), Contains("FileServiceImpl: failed to create camera directory " +
                                                  quoted(root / "cached" / "BLOCKED_2")));
        // After the failure, files go straight into the cache folder, as before any camera was
        // set, and not into `CAM_1`.
        EXPECT_EQ(store.getFilePath("a.jpg", Type::CACHE), root / "cached" / "a.jpg");
        EXPECT_EQ(store.getFilePath("a.jpg", Type::TEMP), root / "temp" / "a.jpg");
        // The returned text carries the outcome of the expectations made inside to the check after
        // the call.
        return std::string(::testing::Test::HasFailure() ? "failed as an ordinary user" : "");
    });
    // Gives back the write permission, without which an ordinary user could not delete the entries
    // of this folder.
    fs::permissions(root / "cached", fs::perms::owner_all);
    EXPECT_EQ(faults, "");
}

// A name longer than a file name may be keeps its head (cut between characters) and gains the digest of the whole.
TEST_F(FileServiceTest, CameraFolderNamesTooLongAreCutAndKeepADigestOfTheWhole) {
    TestFileService store(root.path(), std::nullopt);
    const std::string euros = "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac"; // three bytes each
    struct Case {
        std::string id;
        std::string folder; // empty: cut, with the digest
    };
    // 255 bytes are kept whole and 256 are cut. The two ids of 301 bytes differ only in their last
    // character, which the cut drops, so only the digest tells them apart. In the last id, 222
    // bytes are free for the head (255 less 33 for underscore and digest), but the first euro sign
    // fills bytes 222 to 224, so the head must stop at 221.
    const std::vector<Case> cases{
        {std::string(255, 'a'), std::string(255, 'a')},
        {std::string(256, 'a'), ""},
        {std::string(300, 'a') + "1", ""},
        {std::string(300, 'a') + "2", ""},
        {std::string(221, 'a') + euros + std::string(40, 'b'), ""},
    };
    std::set<std::string> folders;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        ASSERT_TRUE(store.setCameraId(c.id));
        const std::string folder = store.getFilePath("a.jpg", Type::CACHE).parent_path().filename().string();
        EXPECT_TRUE(fs::is_directory(root / "cached" / folder));
        folders.insert(folder);
        if (!c.folder.empty()) {
            EXPECT_EQ(folder, c.folder);
            continue;
        }
        const std::string digest = calcMD5(c.id);
        EXPECT_LE(folder.size(), 255u);
        // 33 characters: the underscore and the 32 hexadecimal digits of an MD5 digest.
        EXPECT_EQ(folder.substr(folder.size() - 33), "_" + digest);
        const std::string head = folder.substr(0, folder.size() - 33);
        EXPECT_EQ(c.id.substr(0, head.size()), head);
        EXPECT_NO_THROW(toUtf16(head)); // whole characters only
    }
    // A set drops duplicates, so equal sizes mean that no two ids share a folder.
    EXPECT_EQ(folders.size(), cases.size());
}

TEST(FileServiceDiskSpaceTest, ReserveOfFiftyMillionBytesStaysFree) {
    struct Case {
        uint64_t size;
        uint64_t available;
        bool fits;
    };
    // 50,000,000 + 50,000,000 equals the 100,000,000 available and is refused; one byte less gives
    // 99,999,999 and fits. With nothing to write, exactly the reserve available is still too
    // little.
    const Case cases[] = {
        {50'000'000, 100'000'000, false}, // the sum must be less than what is available
        {49'999'999, 100'000'000, true},     {0, 50'000'000, false},
        {UINT64_MAX - 10, UINT64_MAX, true}, // the sum overflows: the size alone is compared
        {UINT64_MAX, UINT64_MAX, false},
    };
    for (const auto& [size, available, fits] : cases) {
        EXPECT_EQ(FileServiceImpl::leavesDiskReserve(size, available), fits) << size << " of " << available;
    }
}

TEST_F(FileServiceTest, FreeDiskSpaceIsWhatAnUnprivilegedWriterMayUse) {
    // The plain store and not the test's subclass, so that the real disk query runs.
    FileServiceImpl store(root.path(), std::nullopt);
    const uint64_t reported = store.getFreeDiskSpace();
    // The `avail` column leaves out blocks reserved for the superuser, which a count of all free
    // blocks would include.
    const uint64_t df =
        std::stoull(commandOutputLine("df -B1 --output=avail " + shellQuoted(root.path().string()) + " | tail -n1"));
    const uint64_t slack = 64ull << 20; // other writers on the same disk
    // The slack is added on either side instead of subtracted, as a difference of unsigned numbers
    // could wrap around on a nearly full disk.
    EXPECT_LE(reported, df + slack);
    EXPECT_GE(reported + slack, df);
    // Asked only when there is clearly more than the reserve, so a full test machine or another
    // writer does not fail the test.
    if (reported > FileServiceImpl::diskReserve + slack) {
        EXPECT_TRUE(store.checkFreeDiskSpace(0));
    }
}

} // namespace
