#pragma once

#include <string>
#include <vector>

// The user's folders, from the environment of the process (read at each call):
// - home: $HOME, else the account's home folder; its "Library/Logs" folder is made when missing,
//   as the platform always has one there;
// - caches: $XDG_CACHE_HOME when it is an absolute path, else "$HOME/.cache"; no folder at all
//   when neither is known (callers then fall back to the temporary folder);
// - temporary: $TMPDIR, else "/tmp", always with a trailing '/'.
// Paths are UTF-8 text; none of them is created here except the logs folder.

enum NSSearchPathDirectory {
    NSCachesDirectory = 13
};
enum NSSearchPathDomainMask {
    NSUserDomainMask = 1
};

std::string NSHomeDirectory();
std::string NSTemporaryDirectory();
// The caches folders of the user domain; tildes are always expanded.
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde);

// The application bundle the executable runs from; its identifier names the program's own folders.
class NSBundle {
public:
    static const NSBundle& mainBundle();
    const std::string& bundleIdentifier() const { return _identifier; }

private:
    explicit NSBundle(std::string identifier) : _identifier(std::move(identifier)) {}
    std::string _identifier;
};
