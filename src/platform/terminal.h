// Reading a secret from the user's terminal without echoing it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// True when standard input is a terminal.
bool stdinIsTerminal();

// True when standard error is a terminal (someone started the program by hand and watches it).
bool stderrIsTerminal();

// Shows `prompt` on the terminal, reads one line from it with echo off, and restores the
// terminal. nullopt when there is no terminal to ask.
std::optional<std::string> readSecretFromTerminal(const std::string& prompt);

}  // namespace platform
