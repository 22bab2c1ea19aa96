#include "sanquil/sanquil_runner.h"

#include "platform/process.h"
#include "platform/program_trust.h"

namespace sanquil {

namespace {

// The parser's reason without its "[json.exception.parse_error.101] " tag.
std::string parseFailure(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (auto close = text.find("] "); text.starts_with("[json.exception") && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  return "invalid answer from Sanquil: " + text;
}

}  // namespace

std::expected<nlohmann::json, std::string> execSanquil(const std::filesystem::path& folder,
                                                       const std::vector<std::string>& arguments) {
  platform::ProcessSpec processSpec;
  // Always the program in the working folder, never one found on PATH; absolute, because the child
  // changes into the folder before the path is resolved.
  std::error_code ec;
  auto program = std::filesystem::absolute(folder / kSanquilProgram, ec);
  if (ec) return std::unexpected(ec.message());
  // The working folder is the host's choice: a program there that another user can rewrite or
  // replace would run their code as us.
  if (auto trusted = platform::checkProgramNotWritableByOthers(program); !trusted) {
    return std::unexpected("refusing to run " + program.string() + ": " + trusted.error());
  }
  processSpec.program = program.string();
  processSpec.args = arguments;
  processSpec.workingDir = folder;
  processSpec.stdinData = std::string();
  processSpec.captureStderr = true;  // collected and dropped
  auto run = platform::runProcess(processSpec);
  if (!run) return std::unexpected(run.error());
  if (run->exitStatus != 0) return std::unexpected("exit status " + std::to_string(run->exitStatus));

  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(run->stdoutText);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parseFailure(e));
  }
  if (answer.is_null()) answer = nlohmann::json::object();  // "null" decodes to an empty object
  if (!answer.is_object()) return std::unexpected("invalid answer from Sanquil: not a JSON object");

  if (auto error = answer.find("error"); error != answer.end() && !error->is_null()) {
    return std::unexpected(error->is_string() ? error->get<std::string>() : error->dump());
  }
  if (auto success = answer.find("success"); success != answer.end()) return *success;
  return std::unexpected(std::string("Resposta do sanquil sem dados."));
}

}  // namespace sanquil
