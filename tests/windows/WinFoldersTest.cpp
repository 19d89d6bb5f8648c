// The stand-in's folders, paths and COM apartments, and the Windows program's log and cache locations on them.
#include "TetherWin.h"
#include "support/TempDir.h"

#include "platform/Com.h"
#include "platform/ShellFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets or removes environment variables for the life of the object, restoring them afterwards.
class ScopedEnvironment {
public:
    // Only the first set of a name saves its old value, so setting TMPDIR twice still restores
    // what was there before the object. An absent value removes the variable, while an empty
    // string sets it to empty.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!_saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            _saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : _saved) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> _saved;
};

std::string temporaryPath() {
    WCHAR buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // On success the length leaves out the terminating zero, so the view covers exactly the path.
    return length == 0 ? std::string("<none>") : fileSystemPath(std::u16string_view(buffer, length)).string();
}

TEST(WinFoldersTest, TheProgramsFoldersFollowTheUsersHomeAndTemporaryFolder) {
    kavro_test::TempDir dir;
    const std::string home = (dir / "home").string();
    const struct {
        const char* what;
        std::optional<std::string> tmpdir;
        std::string temporary;
    } cases[] = {
        {"TMPDIR set", (dir / "scratch").string(), (dir / "scratch").string() + "/"},
        {"TMPDIR with its separator", (dir / "scratch").string() + "/", (dir / "scratch").string() + "/"},
        {"no TMPDIR: under the home", std::nullopt, home + "/AppData/Local/Temp/"},
        {"empty TMPDIR", "", home + "/AppData/Local/Temp/"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so that every case starts from the real environment and its
        // changes are undone before the next.
        ScopedEnvironment environment;
        environment.set("HOME", home);
        environment.set("TMPDIR", c.tmpdir);
        // Only the scratch folder is made here. The home and what lies below it are not, so the
        // directory checks show that the calls under test create those folders themselves.
        fs::create_directories(dir / "scratch");
        EXPECT_EQ(temporaryPath(), c.temporary) << c.what;
        EXPECT_TRUE(fs::is_directory(c.temporary)) << c.what;
        EXPECT_EQ(getCacheDirectory().path(), fs::path(c.temporary) / "kavro-tether") << c.what;
        EXPECT_TRUE(fs::is_directory(fs::path(c.temporary) / "kavro-tether")) << c.what;
        EXPECT_EQ(getLogFilePath(), home + "/Documents/kavro-tether-binary.log") << c.what;
        EXPECT_TRUE(fs::is_directory(home + "/Documents")) << c.what;
        // Removes the folders this case produced, so that the next case cannot pass on them.
        fs::remove_all(home);
    }
    WCHAR small[4];
    ScopedEnvironment environment;
    environment.set("TMPDIR", "/tmp/x");
    // "/tmp/x" has 6 characters, the added separator makes 7 and the zero 8, which is more than
    // the 4 the buffer holds.
    EXPECT_EQ(GetTempPathW(4, small), 8u) << "the length it needs, with its zero";
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x1C, nullptr, SHGFP_TYPE_CURRENT, small), E_INVALIDARG);
}

TEST(WinFoldersTest, PlatformPathsUseTheBackslashAsTheirSeparator) {
    EXPECT_EQ(fileSystemPath(u"C:\\Users\\\u00e9mile\\Documents"), fs::path("C:/Users/\u00e9mile/Documents"));
    EXPECT_EQ(fileSystemPath(u"/home/a\\b.log"), fs::path("/home/a/b.log"));
    // 0xD800 is the first half of a surrogate pair with no second half after it, so it stands for
    // no character and the conversion must throw rather than give a damaged path.
    const char16_t unpaired[] = {u'a', 0xD800, 0};
    EXPECT_THROW(fileSystemPath(unpaired), std::range_error);
}

// The apartment belongs to the thread, so the opening check for -1 also relies on earlier code on
// this thread having balanced its joins.
TEST(WinFoldersTest, ComCountsEachThreadsJoinsOfOneApartment) {
    EXPECT_EQ(currentComApartmentForTesting(), -1);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // S_FALSE still counts as a join and needs its own CoUninitialize.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    // A refused change of mode adds no join: two calls succeeded, so after the first
    // CoUninitialize the thread is still in its apartment and the second takes it out.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    EXPECT_EQ(currentComApartmentForTesting(), static_cast<int>(COINIT_MULTITHREADED));
    CoUninitialize();
    EXPECT_EQ(currentComApartmentForTesting(), -1);
}

} // namespace
