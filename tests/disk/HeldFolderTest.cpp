#include "disk/HeldFolder.h"

#include "support/DescriptorsExhausted.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

using kavro_test::readFile;
using kavro_test::writeFile;
using libkavro::Disposition;
using libkavro::FileStatus;
using libkavro::HeldFolder;

namespace fs = std::filesystem;

namespace {

// A root with an outside folder beside it that nothing may touch.
struct Place {
    kavro_test::TempDir dir;
    fs::path root = dir / "root";
    fs::path outside = dir / "outside";
    HeldFolder held;

    Place() {
        fs::create_directories(root);
        fs::create_directories(outside / "sub");
        writeFile(outside / "photo.jpg", "photo");
        writeFile(outside / "sub" / "x.part", "keep");
        std::error_code error;
        held = HeldFolder::openRoot(root, error);
        if (error) throw std::system_error(error);
    }
    bool outsideIntact() const {
        return fs::exists(outside / "photo.jpg") && readFile(outside / "photo.jpg") == "photo" &&
               readFile(outside / "sub" / "x.part") == "keep" && fs::is_symlink(outside) == false;
    }
};

std::string contentOf(int fd) {
    std::string bytes(64, '\0');
    const ssize_t read = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(read > 0 ? static_cast<size_t>(read) : 0);
    return bytes;
}

} // namespace

// Below the root no link is followed: a link where a folder goes fails the open, or is replaced by a real folder;
// a folder once held stays the folder it was when its name is swapped for a link to the outside.
TEST(HeldFolder, FoldersNeverLeadOutOfTheRoot) {
    Place place;
    fs::create_symlink(place.outside, place.root / "cached");
    std::error_code error;
    EXPECT_FALSE(place.held.openFolder("cached", HeldFolder::Missing::Fail, error).valid());
    EXPECT_TRUE(error);
    EXPECT_FALSE(place.held.openFolder("cached/sub", HeldFolder::Missing::Fail, error).valid());
    EXPECT_TRUE(error);
    EXPECT_FALSE(place.held.openFolder("../outside", HeldFolder::Missing::MakeReal, error).valid());
    EXPECT_EQ(error, std::errc::invalid_argument);

    const HeldFolder camera = place.held.openFolder("cached/camera", HeldFolder::Missing::MakeReal, error);
    ASSERT_TRUE(camera.valid()) << error.message();
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(place.root / "cached")));

    // The held folder is swapped for a link: what follows still goes into the folder, now moved aside.
    fs::rename(place.root / "cached" / "camera", place.root / "moved");
    fs::create_symlink(place.outside, place.root / "cached" / "camera");
    auto file = camera.createFile("photo.jpg", Disposition::Replace, error);
    ASSERT_TRUE(file) << error.message();
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    EXPECT_FALSE(file.commit());
    EXPECT_EQ(readFile(place.root / "moved" / "photo.jpg"), "new");
    EXPECT_FALSE(camera.remove("photo.jpg"));
    EXPECT_FALSE(fs::exists(place.root / "moved" / "photo.jpg"));
    EXPECT_TRUE(place.outsideIntact());
}

// A path's folder opened with no link on it: a link anywhere on the way, or a step that is no plain name, fails the
// open; a real path opens the very folder.
TEST(HeldFolder, APathsFolderOpensOnlyThroughRealFolders) {
    Place place;
    fs::create_directories(place.root / "real");
    writeFile(place.root / "real" / "file", "mine");
    fs::create_symlink(place.outside, place.root / "cached");
    fs::create_symlink(place.root, place.dir / "rootLink");
    // A link answers the system's error for it (ELOOP, or ENOTDIR for the last step); a step no plain name is
    // refused before the system sees it.
    const struct {
        fs::path file;
        bool opens;
        std::optional<std::errc> expected;
    } cases[]{
        {place.root / "real" / "file", true, std::nullopt},
        {place.root / "cached" / "photo.jpg", false, std::nullopt},
        {place.root / "cached" / "sub" / "x.part", false, std::nullopt},
        {place.dir / "rootLink" / "real" / "file", false, std::nullopt},
        {place.root / "real" / ".." / "real" / "file", false, std::errc::invalid_argument},
        {place.root / "real" / "." / "file", false, std::errc::invalid_argument},
        {place.root / "real" / "..", false, std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::string name;
        std::error_code error;
        const HeldFolder folder = HeldFolder::openParentOf(c.file, name, error);
        EXPECT_EQ(folder.valid(), c.opens);
        EXPECT_EQ(static_cast<bool>(error), !c.opens);
        if (c.expected) {
            EXPECT_EQ(error, *c.expected);
        }
        if (!folder.valid()) continue;
        EXPECT_EQ(folder.path(), c.file.parent_path());
        FileStatus status;
        ASSERT_FALSE(folder.statusOf(name, status));
        EXPECT_EQ(status.size, 4u);
    }
    EXPECT_TRUE(place.outsideIntact());
}

// Only a regular file with one link counts; nothing else at the name is opened or blocks the caller.
TEST(HeldFolder, OpensOnlyARegularFileWithOneLink) {
    Place place;
    writeFile(place.root / "file", "mine");
    fs::create_symlink(place.outside / "photo.jpg", place.root / "link");
    fs::create_hard_link(place.outside / "photo.jpg", place.root / "hard");
    ASSERT_EQ(::mkfifo((place.root / "fifo").c_str(), 0600), 0);
    kavro_test::leaveSocket(place.root / "socket");
    fs::create_directory(place.root / "folder");
    const struct {
        const char* name;
        std::errc expected;
    } cases[]{
        {"link", std::errc::too_many_symbolic_link_levels},
        {"hard", std::errc::too_many_links},
        {"fifo", std::errc::invalid_argument},
        {"socket", std::errc::invalid_argument},
        {"folder", std::errc::invalid_argument},
        {"missing", std::errc::no_such_file_or_directory},
        {"../root/file", std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int access : {O_RDONLY, O_WRONLY}) {
            std::error_code error;
            EXPECT_FALSE(place.held.openRegular(c.name, access, error));
            EXPECT_EQ(error, c.expected);
        }
    }
    std::error_code error;
    FileStatus status;
    const auto file = place.held.openRegular("file", O_RDONLY, error, &status);
    ASSERT_TRUE(file) << error.message();
    EXPECT_EQ(contentOf(file.get()), "mine");
    EXPECT_EQ(status.size, 4u);
    EXPECT_TRUE(status.isRegular());
    EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0);
}

// The three ways to create a file: a new one never touches what is at its name; a resumed one goes on with a file
// of its own and removes anything else there as itself; a replacement changes the target only when whole.
TEST(HeldFolder, CreatesByDisposition) {
    Place place;
    std::error_code error;
    writeFile(place.root / "taken", "someone's");
    EXPECT_FALSE(place.held.createFile("taken", Disposition::New, error));
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(readFile(place.root / "taken"), "someone's");
    {
        auto next = place.held.createAtFreeName("taken", error);
        ASSERT_TRUE(next) << error.message();
        EXPECT_EQ(next.name(), "taken.1");
        // Not committed: the file it made goes, and only that.
    }
    EXPECT_FALSE(fs::exists(place.root / "taken.1"));
    EXPECT_EQ(readFile(place.root / "taken"), "someone's");

    writeFile(place.root / "own.part", "12345");
    {
        auto resumed = place.held.createFile("own.part", Disposition::Resume, error);
        ASSERT_TRUE(resumed) << error.message();
        EXPECT_EQ(resumed.openedSize(), 5u);
    }
    EXPECT_EQ(readFile(place.root / "own.part"), "12345"); // a resumed file is kept

    for (const char* name : {"link.part", "hard.part", "fifo.part"}) {
        SCOPED_TRACE(name);
        const fs::path at = place.root / name;
        if (name[0] == 'l') fs::create_symlink(place.outside / "photo.jpg", at);
        if (name[0] == 'h') fs::create_hard_link(place.outside / "photo.jpg", at);
        if (name[0] == 'f') {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        }
        auto file = place.held.createFile(name, Disposition::Resume, error);
        ASSERT_TRUE(file) << error.message();
        EXPECT_EQ(file.openedSize(), 0u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        EXPECT_FALSE(file.commit());
    }

    writeFile(place.root / "photo.jpg", "old");
    auto replacement = place.held.createFile("photo.jpg", Disposition::Replace, error);
    ASSERT_TRUE(replacement) << error.message();
    ASSERT_EQ(::write(replacement.fd(), "new", 3), 3);
    EXPECT_EQ(readFile(place.root / "photo.jpg"), "old");
    EXPECT_FALSE(replacement.commit());
    EXPECT_EQ(readFile(place.root / "photo.jpg"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(place.root), fs::directory_iterator()), 6); // no temporary name left
    EXPECT_TRUE(place.outsideIntact());
}

// A file made and then replaced at its name by another's is not deleted by the discard of the first.
TEST(HeldFolder, DiscardLeavesAFileThatTookItsName) {
    Place place;
    std::error_code error;
    auto file = place.held.createFile("1.JPG", Disposition::New, error);
    ASSERT_TRUE(file) << error.message();
    fs::remove(place.root / "1.JPG");
    writeFile(place.root / "1.JPG", "second program's");
    file.discard();
    EXPECT_EQ(readFile(place.root / "1.JPG"), "second program's");
}

// A delete takes each entry as itself: links inside a removed folder go as links, and what is kept stays.
TEST(HeldFolder, RemovesEntriesAsThemselves) {
    Place place;
    fs::create_directories(place.root / "temp" / "deep" / "deeper");
    writeFile(place.root / "temp" / "deep" / "deeper" / "x", "x");
    fs::create_directory_symlink(place.outside, place.root / "temp" / "deep" / "toOutside");
    fs::create_symlink(place.outside / "photo.jpg", place.root / "temp" / "photo");
    writeFile(place.root / "temp" / "held.part", "held");
    ASSERT_EQ(::mkfifo((place.root / "temp" / "fifo").c_str(), 0600), 0);
    std::error_code error;
    const HeldFolder temp = place.held.openFolder("temp", HeldFolder::Missing::Fail, error);
    ASSERT_TRUE(temp.valid());
    EXPECT_FALSE(temp.removeContents([](const std::string& name) { return name == "held.part"; }));
    size_t left = 0;
    EXPECT_FALSE(temp.forEachEntry([&](const std::string& name, const FileStatus& status) {
        EXPECT_EQ(name, "held.part");
        EXPECT_TRUE(status.isRegular());
        ++left;
    }));
    EXPECT_EQ(left, 1u);
    EXPECT_FALSE(place.held.remove("temp"));
    EXPECT_FALSE(fs::exists(place.root / "temp"));
    EXPECT_TRUE(place.outsideIntact());
}

// A resume that cannot open a fit file for a passing reason (here: no free descriptor) keeps the file and answers
// the error; only what the look finds not ours goes.
TEST(HeldFolder, ResumeKeepsItsFileWhenTheOpenFailsForAPassingReason) {
    Place place;
    writeFile(place.root / "own.part", "downloaded bytes");
    std::error_code error;
    // The same comparisons of error codes once with descriptors to spare: a sanitizer checks each kind of call once
    // and needs a descriptor for it.
    place.held.createFile("absent.part", Disposition::Resume, error);
    {
        kavro_test::DescriptorsExhausted exhausted;
        const auto file = place.held.createFile("own.part", Disposition::Resume, error);
        EXPECT_FALSE(file);
    }
    EXPECT_EQ(error, std::errc::too_many_files_open);
    EXPECT_EQ(readFile(place.root / "own.part"), "downloaded bytes");
    const auto resumed = place.held.createFile("own.part", Disposition::Resume, error);
    ASSERT_TRUE(resumed) << error.message();
    EXPECT_EQ(resumed.openedSize(), 16u);
}

// A file renamed to its target as itself, with and without a rename that refuses to replace: another's file at the
// file's name never takes the target and is put back; the target takes only the file; nothing hidden is left.
TEST(HeldFolder, RenamesOnlyTheFileItselfWithOrWithoutNoReplace) {
    for (const bool noReplace : {true, false}) {
        SCOPED_TRACE(noReplace ? "with RENAME_NOREPLACE" : "without RENAME_NOREPLACE");
        HeldFolder::refuseRenameNoReplace(!noReplace);
        Place place;
        std::error_code error;
        auto own = place.held.createFile("1.part", Disposition::New, error);
        ASSERT_TRUE(own) << error.message();
        ASSERT_EQ(::write(own.fd(), "camera", 6), 6);
        const FileStatus status = own.status();

        writeFile(place.root / "other", "another's");
        fs::rename(place.root / "other", place.root / "1.part");
        writeFile(place.root / "1.JPG", "earlier");
        EXPECT_EQ(place.held.renameOwn("1.part", place.held, "1.JPG", status), std::errc::file_exists);
        EXPECT_EQ(readFile(place.root / "1.part"), "another's");
        EXPECT_EQ(readFile(place.root / "1.JPG"), "earlier");
        EXPECT_EQ(place.held.removeIfSame("1.part", status), std::errc::file_exists);
        EXPECT_EQ(readFile(place.root / "1.part"), "another's");

        auto second = place.held.createFile("2.part", Disposition::New, error);
        ASSERT_TRUE(second) << error.message();
        ASSERT_EQ(::write(second.fd(), "camera", 6), 6);
        EXPECT_FALSE(place.held.renameOwn("2.part", place.held, "1.JPG", second.status()));
        EXPECT_EQ(readFile(place.root / "1.JPG"), "camera");
        EXPECT_FALSE(place.held.removeIfSame("1.JPG", second.status()));
        EXPECT_EQ(place.held.renameOwn("2.part", place.held, "2.JPG", second.status()),
                  std::errc::no_such_file_or_directory);

        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(place.root)) left.push_back(entry.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"1.part"});
        EXPECT_TRUE(place.outsideIntact());
        own.releaseDescriptor();
        second.releaseDescriptor();
    }
    HeldFolder::refuseRenameNoReplace(false);
}
