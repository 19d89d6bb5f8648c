#pragma once

#include <filesystem>

// The program's cache folder holds the user's images and the library's database, and the folder it lies in may be
// shared (the Windows program's is in the temporary folder). So the folder is the user's own and no one else's:
// - it is made with access for its owner alone (0700), parents as the system makes them;
// - an existing one must be a real folder (not a link) owned by the user running the program; access for the
//   group and others is taken away, the owner's own bits are left as they are (a read-only folder stays so).
// Throws std::runtime_error naming the folder and what is wrong with it; the programs end their start with it.
void makePrivateFolder(const std::filesystem::path& folder);
