#pragma once

#include <string>

// The user's home folder as UTF-8 text: $HOME, else the account's home folder; empty when neither is known. Read at
// each call; nothing is created.
std::string homeFolder();
