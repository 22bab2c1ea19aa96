#include "certificate/dravik_runner.h"

#include <cstdlib>
#include <map>
#include <utility>
#include <vector>

#include "platform/paths.h"
#include "platform/process.h"
#include "utils/record.h"

namespace certificate {

namespace {

constexpr std::string_view kProgramName = "dravik";
constexpr std::string_view kNoData = "resposta do dravik sem dados";
constexpr std::string_view kErrorWithoutText = "dravik reported a failure without a message";

// The environment strings made for one run, wiped when the run is over.
struct SpecWiper {
  platform::ProcessSpec& processSpec;
  ~SpecWiper() {
    for (auto& [name, value] : processSpec.extraEnv) platform::wipeBytes(value.data(), value.size());
    if (processSpec.stdinData) platform::wipeBytes(processSpec.stdinData->data(), processSpec.stdinData->size());
  }
};

// The program to start: PATH_DRAVIKEXE's path as it is; a bare name is searched in the working
// folder, then PATH, and as a last resort beside the agent's own executable (a build tree).
std::string locateProgram() {
  std::string path = getPathExe();
  if (path.find('/') != std::string::npos) return path;
  if (platform::findProgram(path, true)) return path;
  auto besideAgent = platform::programDir() / path;
  if (platform::findProgram(besideAgent.string(), false)) return besideAgent.string();
  return path;
}

std::expected<platform::ProcessSpec, std::string> buildSpec(std::span<const ToolArg> args) {
  platform::ProcessSpec processSpec;
  processSpec.program = locateProgram();
  processSpec.searchCurrentDirFirst = true;
  // The child's standard error is read and dropped: nothing of it reaches the agent's terminal.
  processSpec.captureStderr = true;
  bool havePin = false;
  for (const auto& arg : args) {
    switch (arg.kind()) {
      case ToolArg::Kind::Word:
        processSpec.args.push_back(arg.word());
        break;
      case ToolArg::Kind::Pin:
        if (havePin) return std::unexpected(std::string("one PIN per token tool run"));
        havePin = true;
        processSpec.args.emplace_back("-");
        processSpec.extraEnv.emplace_back("DRAVIK_PIN", std::string(arg.pin().view()));
        break;
      case ToolArg::Kind::List:
        if (arg.word().size() > kStdinThreshold && !processSpec.stdinData) {
          processSpec.args.emplace_back("-");
          processSpec.stdinData = arg.word();
        } else {
          processSpec.args.push_back(arg.word());
        }
        break;
    }
  }
  return processSpec;
}

// The first "{...}" holding no other brace, as the pattern \{[^{}]*\} finds it.
std::optional<std::string_view> firstBraceFreeObject(std::string_view text) {
  for (std::size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    const auto next = text.find_first_of("{}", open + 1);
    if (next == std::string_view::npos) return std::nullopt;
    if (text[next] == '}') return text.substr(open, next - open + 1);
  }
  return std::nullopt;
}

bool isJsonString(const std::string& json) { return !json.empty() && json.front() == '"'; }

}  // namespace

ToolArg::ToolArg(const platform::Secret& pin) {
  // "ND" says "no PIN": it is no secret and the tool reads it as a word.
  if (pin.view() == "ND") {
    word_ = "ND";
  } else {
    kind_ = Kind::Pin;
    pin_ = pin;
  }
}

std::string getPathExe() {
  const char* folder = std::getenv("PATH_DRAVIKEXE");
  return std::string(folder != nullptr ? folder : "").append(kProgramName);
}

std::expected<ToolSuccess, std::string> readDravikAnswer(std::string_view output) {
  std::map<std::string, utils::Any> answer;
  if (auto whole = utils::FromJSON(output, &answer); !whole) {
    auto picked = firstBraceFreeObject(output);
    if (!picked) return std::unexpected(whole.error());
    if (auto part = utils::FromJSON(*picked, &answer); !part) return std::unexpected(part.error());
  }
  if (auto error = answer.find("error"); error != answer.end()) {
    const std::string* json = error->second.rawJson();
    std::string text;
    if (json == nullptr || !isJsonString(*json) || !utils::FromJSON(*json, &text)) {
      return std::unexpected(std::string(kErrorWithoutText));
    }
    return std::unexpected(std::move(text));
  }
  if (auto success = answer.find("success"); success != answer.end()) {
    const std::string* json = success->second.rawJson();
    if (json == nullptr) return ToolSuccess{false, "null"};
    if (isJsonString(*json)) {
      ToolSuccess text{true, {}};
      if (utils::FromJSON(*json, &text.value)) return text;
    } else {
      return ToolSuccess{false, *json};
    }
  }
  return std::unexpected(std::string(kNoData));
}

std::expected<ToolSuccess, std::string> runDravik(std::span<const ToolArg> args) {
  auto processSpec = buildSpec(args);
  if (!processSpec) return std::unexpected(processSpec.error());
  SpecWiper wiper{*processSpec};
  auto result = platform::runProcess(*processSpec);
  if (!result) return std::unexpected(result.error());
  if (result->exitStatus != 0) return std::unexpected("exit status " + std::to_string(result->exitStatus));
  return readDravikAnswer(result->stdoutText);
}

}  // namespace certificate
