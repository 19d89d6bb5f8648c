/*
 * Checks which cache, temporary and home folders are reported for given environment variables.
 * Each case sets HOME, XDG_CACHE_HOME and TMPDIR through a ScopedEnvironment made inside the loop,
 * so the old values are back before the next case begins. The environment belongs to the whole
 * process, so no other thread should use it meanwhile.
 */
#include "support/TempDir.h"

#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets or removes environment variables for the life of the object, restoring them afterwards.
class ScopedEnvironment {
public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        // Keeps the value found at the first call, so setting a name twice still restores what was
        // there before the object.
        if (!saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        // No value unsets the variable, while an empty string sets it to nothing; the table below
        // tests both.
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved;
};

TEST(FoldersTest, FoldersFollowTheEnvironment) {
    kavro_test::TempDir dir;
    const std::string home = (dir / "home").string();
    const std::optional<std::string> unset;
    const struct {
        const char* what;
        std::optional<std::string> home, xdgCache, tmpdir;
        std::vector<std::string> caches;
        std::string temporary;
    } cases[] = {
        {"all set", home, "/var/cache/x", "/scratch", {"/var/cache/x"}, "/scratch/"},
        {"no XDG_CACHE_HOME", home, unset, "/scratch/", {home + "/.cache"}, "/scratch/"},
        {"empty XDG_CACHE_HOME", home, "", unset, {home + "/.cache"}, "/tmp/"},
        {"relative XDG_CACHE_HOME", home, "cache", "", {home + "/.cache"}, "/tmp/"},
    };
    for (const auto& c : cases) {
        ScopedEnvironment environment;
        environment.set("HOME", c.home);
        environment.set("XDG_CACHE_HOME", c.xdgCache);
        environment.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSCachesDirectory, NSUserDomainMask, true), c.caches) << c.what;
        EXPECT_EQ(NSTemporaryDirectory(), c.temporary) << c.what;
        // With the home folder gone, finding Library/Logs shows that NSHomeDirectory made it, so
        // the two checks must stay in this order.
        std::filesystem::remove_all(home);
        EXPECT_EQ(NSHomeDirectory(), home) << c.what;
        EXPECT_TRUE(std::filesystem::is_directory(home + "/Library/Logs")) << c.what;
    }
    EXPECT_FALSE(NSBundle::mainBundle().bundleIdentifier().empty());
}

} // namespace
