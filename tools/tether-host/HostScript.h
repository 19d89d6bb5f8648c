#pragma once

#include "TetherHost.h"

#include <iosfwd>
#include <string>

namespace tether_host {

// Runs a host script against a started program, one command per line ('#' starts a comment):
//
//   send ID NAME [ELEMENT]        a request; the data element defaults to nil
//   raw HEX                       bytes written as they stand (blanks ignored)
//   expect NAME [id=ID] [within=SECONDS] [data=ELEMENT]
//                                 waits for a frame of that name (and id, and data); 10 s unless given
//   close                         closes the program's standard input
//   exit STATUS [within=SECONDS]  waits for the program to end with that status
//
// ELEMENT is written as elementText writes it: nil, 5, "text", x"00ff", {key = "v", [1] = 2}.
// Every frame is printed to `out` as "< id name data" once it has come, in arrival order.
// Returns true when every command succeeded; otherwise `failure` says which line failed and why,
// and the rest of the script is not run.
bool runHostScript(TetherHost& host, std::istream& script, std::ostream& out, std::string& failure);

} // namespace tether_host
