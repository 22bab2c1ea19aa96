// Runs the outside verification program "Sanquil" and reads the one JSON object it prints.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sanquil {

// The program file, as the platform names "Sanquil.exe".
inline constexpr const char* kSanquilProgram = "Sanquil";

// Runs <folder>/Sanquil with `arguments` as separate words (no shell), in that folder, with an
// empty standard input and its standard error discarded, and waits for it. The answer object's
// "error" member (when present and not null) is the error; else its "success" member is the
// value, whatever JSON it is; an object with neither is the error "Resposta do sanquil sem dados.".
// A program that cannot be started, ends with a non-zero status ("exit status N") or prints
// anything but one JSON object is an error too, and so is a program that another user could
// change (it, or its folder, writable by others or owned by another user): it is not run.
std::expected<nlohmann::json, std::string> execSanquil(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& arguments);

}  // namespace sanquil
