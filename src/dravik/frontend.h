// The token tool's entry: words in, the result object's text out.
#pragma once

#include <optional>
#include <string>

#include "dravik/command.h"

namespace dravik {

// The tool's version text, answered by "system info version".
inline constexpr const char* kToolVersion = "1.2.8";

// Runs the command the words name. nullopt when there are fewer than three words: the tool then
// writes nothing at all. Never throws.
std::optional<std::string> runTool(const Words& words);

// The result object of an outcome: {"success": value} or {"error": value}, four-space indent,
// non-ASCII written as it is, no line break after the final brace. Invalid UTF-8 in a text is
// replaced by U+FFFD so the output stays UTF-8.
std::string resultText(const Outcome& outcome);

}  // namespace dravik
