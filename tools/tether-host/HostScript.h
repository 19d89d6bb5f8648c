#pragma once

#include "TetherHost.h"

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace tether_host {

// Where a script's camera comes from: the simulated camera program and what it runs in.
struct CameraSetting {
    std::string program; // empty: the script may not start a camera
    std::vector<std::pair<std::string, std::string>> environment;
};

// Runs a host script against a started program, one command per line ('#' starts a comment):
//
//   send ID NAME [ELEMENT]        a request; the data element defaults to nil
//   raw HEX                       bytes written as they stand (blanks ignored)
//   expect NAME [id=ID] [within=SECONDS] [data=ELEMENT]
//                                 waits for a frame of that name (and id, and data); 10 s unless given
//   close                         closes the program's standard input
//   exit STATUS [within=SECONDS]  waits for the program to end with that status
//   camera ARGUMENT...            starts the simulated camera program with these arguments
//   camera-send LINE              writes a command line to the camera
//   camera-expect TEXT [within=SECONDS]
//                                 waits for a camera output line that starts with TEXT
//   check-file                    the file of the last "fileDownloadComplete": prints "= file PATH SIZE MD5"
//                                 and fails unless the camera named an object or shot with that MD5
//   pipes-only COMMAND...         the command, only when the link is the Windows program's named pipes
//   stdio-only COMMAND...         the command, only when the link is standard input and output
//
// ELEMENT is written as elementText writes it: nil, 5, "text", x"00ff", {key = "v", [1] = 2}.
// Every frame is printed to `out` as "< id name data" once it has come, in arrival order, and every camera line
// as "camera: line". Returns true when every command succeeded; otherwise `failure` says which line failed and why,
// and the rest of the script is not run.
bool runHostScript(TetherHost& host, std::istream& script, std::ostream& out, std::string& failure,
                   const CameraSetting& camera = {});

} // namespace tether_host
