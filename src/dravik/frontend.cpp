#include "dravik/frontend.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <variant>

#include "dravik/capi_commands.h"
#include "dravik/pkcs11/pkcs11_commands.h"

namespace dravik {

namespace {

constexpr const char* kUnknownCommandType = "Tipo de comando nao encontrado";
constexpr const char* kUnknownGroup = "Tipo de sub-comando nao encontrado";
constexpr const char* kUnknownCommand = "Comando nao encontrado";
constexpr const char* kUnknownFailure = "Erro desconhecido.";

// Finds the row of a group's table named by words 2 and 3, or says which word named nothing.
template <typename Row>
std::variant<const Row*, Outcome> selectRow(std::span<const Row> table, const Words& words) {
  const std::string& group = word(words, 2);
  const std::string& name = word(words, 3);
  const bool groupKnown =
      std::ranges::any_of(table, [&](const Row& row) { return row.group == group; });
  if (!groupKnown) {
    return Outcome::error(kUnknownGroup);
  }
  const auto row = std::ranges::find_if(
      table, [&](const Row& r) { return r.group == group && r.name == name; });
  if (row == table.end()) {
    return Outcome::error(kUnknownCommand);
  }
  return &*row;
}

Outcome runSystem(const Words& words) {
  if (word(words, 2) != "info") {
    return Outcome::error(kUnknownGroup);
  }
  if (word(words, 3) != "version") {
    return Outcome::error(kUnknownCommand);
  }
  return Outcome::success(kToolVersion);
}

Outcome runCapi(const Words& words) {
  auto selected = selectRow(capi_group::commands(), words);
  if (auto* outcome = std::get_if<Outcome>(&selected)) {
    return std::move(*outcome);
  }
  return std::get<const CapiCommand*>(selected)->run(words);
}

// Tears the registry down when the command is over, whichever way it ended, so every module
// loaded for the command is finalised and unloaded before the process writes and exits.
class TeardownGuard {
 public:
  explicit TeardownGuard(pkcs11::P11Registry& registry) : registry_(registry) {}
  TeardownGuard(const TeardownGuard&) = delete;
  TeardownGuard& operator=(const TeardownGuard&) = delete;
  ~TeardownGuard() {
    try {
      pkcs11::teardown(registry_);
    } catch (...) {
      // A module that fails to finalise changes nothing in the answer.
    }
  }

 private:
  pkcs11::P11Registry& registry_;
};

Outcome runPkcs11(const Words& words) {
  // The token-type code is read, and its modules loaded, before the group is looked at.
  pkcs11::RegistryHandle registry = pkcs11::buildRegistry(word(words, 4));
  TeardownGuard teardown(*registry);
  auto selected = selectRow(pkcs11::commands(), words);
  if (auto* outcome = std::get_if<Outcome>(&selected)) {
    return std::move(*outcome);
  }
  return std::get<const Pkcs11Command*>(selected)->run(*registry, words);
}

struct CommandType {
  std::string_view name;
  Outcome (*run)(const Words& words);
};

constexpr CommandType kCommandTypes[] = {
    {"system", runSystem},
    {"capi", runCapi},
    {"pkcs11", runPkcs11},
};

Outcome dispatch(const Words& words) {
  const std::string& first = word(words, 1);
  for (const CommandType& type : kCommandTypes) {
    if (type.name == first) {
      return type.run(words);
    }
  }
  return Outcome::error(kUnknownCommandType);
}

}  // namespace

std::optional<std::string> runTool(const Words& words) {
  if (words.size() < 3) {
    return std::nullopt;
  }
  Outcome outcome;
  try {
    outcome = dispatch(words);
  } catch (const CommandError& failure) {
    outcome = Outcome::error(failure.what());
  } catch (...) {
    outcome = Outcome::error(kUnknownFailure);
  }
  try {
    return resultText(outcome);
  } catch (...) {
    return resultText(Outcome::error(kUnknownFailure));
  }
}

std::string resultText(const Outcome& outcome) {
  nlohmann::json object = nlohmann::json::object();
  object[outcome.ok ? "success" : "error"] = outcome.value;
  return object.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dravik
