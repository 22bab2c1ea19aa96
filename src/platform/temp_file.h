// New files in a temporary folder whose names nobody else can have taken.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Creates a file that did not exist before, named prefix + a random decimal number + suffix, in
// `folder`, readable and writable by the user alone; writes `data` into it and closes it. On any
// failure nothing is left behind and the text says what failed ("open <path>: <system message>").
std::expected<std::filesystem::path, std::string> createTempFile(const std::filesystem::path& folder,
                                                                 std::string_view prefix, std::string_view suffix,
                                                                 std::string_view data);

}  // namespace platform
