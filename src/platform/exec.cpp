#include "platform/exec.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string replaceProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::filesystem::path& workdir) {
  if (chdir(workdir.c_str()) != 0) return "cannot change into " + workdir.string() + ": " + std::strerror(errno);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  return "cannot start " + program.string() + ": " + std::strerror(errno);
}

}  // namespace platform
