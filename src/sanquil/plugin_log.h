// listener-sanquil's own plain log: "./listener-sanquil.log", one line per entry,
//   2024/03/25 18:56:42 plugin.cpp:120: Retornou do sanquil. Vai avaliar a resposta
// (local date and time, the base name and line of the logging call, the message with line breaks
// written as \n and \r so that every entry stays one line).
#pragma once

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "utils/logger.h"

namespace sanquil {

inline constexpr std::string_view kLogFile = "./listener-sanquil.log";

class PluginLog {
 public:
  // A log that drops everything.
  PluginLog() = default;
  explicit PluginLog(std::shared_ptr<utils::LogSink> sink) : sink_(std::move(sink)) {}

  void print(std::string_view message, std::source_location where = std::source_location::current());
  // Closes the file; later lines are dropped.
  void close();

  // The line print() writes (without the line end).
  static std::string formatLine(std::string_view timestamp, std::string_view message,
                                const std::source_location& where);

 private:
  std::mutex mutex_;
  std::shared_ptr<utils::LogSink> sink_;
};

}  // namespace sanquil
