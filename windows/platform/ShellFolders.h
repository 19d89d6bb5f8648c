#pragma once

#include "platform/WinTypes.h"

#include <filesystem>
#include <string_view>

// The user's folders and the paths of the platform.
//
// - The documents folder (CSIDL_PERSONAL) is "Documents" under the user's home (platform/HomeFolder.h), made when
//   missing, as the platform always has one.
// - The temporary folder is per user, as the platform's: $TMPDIR, else "AppData/Local/Temp" under the home (made
//   when missing); it ends in a separator.
// - Paths of the platform are UTF-16 text in which `\` separates components; fileSystemPath turns one into a path of
//   this system.

inline constexpr int CSIDL_PERSONAL = 0x0005;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD MAX_PATH = 260;

// Writes the folder and a terminating zero into `path` (MAX_PATH units). E_FAIL when the home is unknown or the path
// does not fit, E_INVALIDARG for any other folder.
HRESULT SHGetFolderPathW(HANDLE owner, int folder, HANDLE token, DWORD flags, LPWSTR path);
// The folder's length in units (without the zero) when it fits in `bufferLength` units with its zero, else the
// length it needs with the zero, and nothing written; 0 when there is none.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// A path of the platform as a path of this system; throws std::range_error for text that is not UTF-16.
std::filesystem::path fileSystemPath(std::u16string_view platformPath);
