#include "sanquil/plugin_log.h"

#include <string>

#include "platform/local_time.h"

namespace sanquil {

std::string PluginLog::formatLine(std::string_view timestamp, std::string_view message,
                                  const std::source_location& where) {
  std::string_view file = where.file_name();
  if (auto slash = file.find_last_of('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line;
  line.reserve(timestamp.size() + file.size() + message.size() + 16);
  line.append(timestamp).append(" ").append(file).append(":").append(std::to_string(where.line()));
  line.append(": ");
  // Texts from outside (the program's error messages) must not start lines of their own.
  for (char c : message) {
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  return line;
}

void PluginLog::print(std::string_view message, std::source_location where) {
  std::string line = formatLine(platform::localTimestamp(), message, where);
  std::lock_guard lock(mutex_);
  if (sink_) sink_->writeLine(line);
}

void PluginLog::close() {
  std::lock_guard lock(mutex_);
  sink_.reset();
}

}  // namespace sanquil
