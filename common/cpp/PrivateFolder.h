#pragma once

#include "disk/HeldFolder.h"

#include <filesystem>

// The program's cache folder holds the user's images and the library's database, and the folder it lies in may be
// shared (the Windows program's is in the temporary folder). So the folder is the user's own and no one else's:
// - it is made with access for its owner alone (0700), parents as the system makes them;
// - it is opened once, and that descriptor is what the program and the library use from then on: the folders on its
//   way may be links (the user's: a home or a temporary folder behind one), its own name may not; what was opened
//   must be a real folder owned by the user running the program (judged on the descriptor, so nothing put at the
//   name after the look is taken); access for the group and others is taken away, the owner's own bits are left as
//   they are (a read-only folder stays so).
// Throws std::runtime_error naming the folder and what is wrong with it; the programs end their start with it.
libkavro::HeldFolder makePrivateFolder(const std::filesystem::path& folder);
