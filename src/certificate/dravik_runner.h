// The one place that runs the token tool `dravik`: finds it, passes the command words, reads its
// single JSON answer ({"success": ...} or {"error": ...}) into the caller's destination.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "platform/secret.h"
#include "utils/json.h"

namespace certificate {

// One command word. A PIN is a platform::Secret and never becomes a word: the tool gets the word
// "-" and the PIN in its environment (DRAVIK_PIN) only. The PIN text "ND" (no PIN) stays a word.
// A list word may go to the tool's standard input instead (word "-") when it is too large for a
// command line.
class ToolArg {
 public:
  ToolArg(std::string word) : word_(std::move(word)) {}
  ToolArg(const char* word) : word_(word) {}
  ToolArg(const platform::Secret& pin);
  // A word the tool also accepts on standard input; the runner sends it there above kStdinThreshold.
  static ToolArg list(std::string word) {
    ToolArg arg(std::move(word));
    arg.kind_ = Kind::List;
    return arg;
  }

  enum class Kind { Word, Pin, List };
  Kind kind() const { return kind_; }
  const std::string& word() const { return word_; }  // empty for a PIN
  const platform::Secret& pin() const { return pin_; }

 private:
  Kind kind_ = Kind::Word;
  std::string word_;
  platform::Secret pin_;
};

// Above this size a list word travels on standard input (command lines are capped, 128 KiB a
// word on Linux).
inline constexpr std::size_t kStdinThreshold = 64 * 1024;

// The value of the tool's "success" member: a JSON string's text, or any other JSON value encoded.
struct ToolSuccess {
  bool isText = false;
  std::string value;
};

// PATH_DRAVIKEXE (a folder path ending in its separator) immediately followed by "dravik".
std::string getPathExe();

// Runs the tool once with these words and reads its answer (no time limit).
std::expected<ToolSuccess, std::string> runDravik(std::span<const ToolArg> args);

// Reads the tool's printed output: the whole of it as one JSON object, else the first brace-free
// {...} in it; "error" wins over "success"; neither gives "resposta do dravik sem dados".
std::expected<ToolSuccess, std::string> readDravikAnswer(std::string_view output);

// Stores a success value into the caller's destination: a text as it is, anything else decoded.
template <class T>
std::expected<void, std::string> storeDravikValue(const ToolSuccess& success, T* destination) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (success.isText) {
      *destination = success.value;
      return {};
    }
  }
  return utils::FromJSON(success.value, destination);
}

// Runs the tool and stores its answer in *destination; the error text is the caller's to wrap.
template <class T>
std::expected<void, std::string> ExecuteDravikApp(T* destination, std::initializer_list<ToolArg> args) {
  auto success = runDravik(std::span<const ToolArg>(args.begin(), args.size()));
  if (!success) return std::unexpected(success.error());
  return storeDravikValue(*success, destination);
}

}  // namespace certificate
