// Replacing the running program by another one (a launcher that hands over to the real program).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Changes into workdir and replaces this process by the program with these arguments (argv[1..],
// no shell); the environment is kept. Returns only on failure, with the reason.
std::string replaceProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& workdir);

}  // namespace platform
