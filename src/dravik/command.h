// The contract between the token tool's front end and its command groups: words, outcomes,
// failures and the command table entries.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dravik {

// The command-line words after the program name; words[0] is word 1.
using Words = std::vector<std::string>;

// A failure an operation detected: its text goes under "error".
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure that carries no text: null under "error" inside a command's handler,
// "Erro desconhecido." in the outer handler.
class SilentFailure : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// What one command produced: the value under "success", or the value under "error"
// (a text, or null).
struct Outcome {
  bool ok = true;
  nlohmann::json value;

  static Outcome success(nlohmann::json v) { return Outcome{true, std::move(v)}; }
  static Outcome error(nlohmann::json v) { return Outcome{false, std::move(v)}; }
};

// How a command's own failure handler reports failures other than CommandError:
// with the standard exception's text, or as null.
enum class OtherFailures { AsText, AsNull };

// Runs an operation inside a command's failure handler: its value under "success"; a
// CommandError's text under "error"; any other failure as `mode` says.
Outcome guarded(OtherFailures mode, const std::function<nlohmann::json()>& operation);

// The word at a 1-based position. A missing word throws SilentFailure, which the outer handler
// answers with "Erro desconhecido.".
const std::string& word(const Words& words, std::size_t position);

namespace pkcs11 {
class P11Registry;
}

// One row of a group's command table. `run` converts the parameter words (outside the
// command's failure handler) and calls the operation through `guarded`.
struct CapiCommand {
  std::string_view group;
  std::string_view name;
  Outcome (*run)(const Words& words);
};

struct Pkcs11Command {
  std::string_view group;
  std::string_view name;
  Outcome (*run)(pkcs11::P11Registry& registry, const Words& words);
};

}  // namespace dravik
