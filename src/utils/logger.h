// The agent's log: one key=value line per entry, written whole.
//
//   time="2024-03-25T18:56:42-03:00" level=info msg="Client connected" app=websocket-mirelok
//
// Keys in the order time, level, msg, then file (only when caller reporting is on: base name of
// the calling source file and the line, "%s:%d"), then the entry's fields in ascending byte order
// of their keys. time is local time, RFC 3339, to the second, with its offset (Z for UTC). A value
// is written bare when it holds only ASCII letters, digits and - . _ / @ ^ + (an empty value
// too), otherwise double-quoted with backslash escapes. Lines below the threshold are dropped.
//
// A message made of several parts joins them with no blank: log.error("Error on accept conn:" + text).
//
// Callers must never pass a secret (PIN, password, passphrase, key material) in a message or a
// field: the log is a plain file that the user and support staff read.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace utils {

enum class LogLevel { Panic, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view levelName(LogLevel level);  // "panic", "fatal", "error", "warning", "info", ...

// A destination of whole lines (given without the line end). Implementations must make each line
// one piece: lines of concurrent callers never interleave.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void writeLine(std::string_view line) = 0;
};

// Appends to `file` (created with permissions 0666 less the umask, opened for reading and
// writing), each line with one write at the end of the file.
std::expected<std::shared_ptr<LogSink>, std::string> openLogFile(const std::filesystem::path& file);

struct LogFileOptions {
  unsigned mode = 0666;        // permissions of a new file (less the umask); an existing one is narrowed to them
  std::uint64_t maxBytes = 0;  // past this size the file moves to "<file>.1" and a new one begins; 0: never
  bool noFollow = false;       // refuse a symbolic link in place of the file (a log in a shared folder)
};

// The agent's log file: only its user may read it (it holds the machine's address), and it keeps
// at most two files of 10 MiB.
inline constexpr LogFileOptions kAgentLogFile{0600, 10u * 1024 * 1024};

std::expected<std::shared_ptr<LogSink>, std::string> openLogFile(const std::filesystem::path& file,
                                                                 const LogFileOptions& options);

// Keeps lines in memory, for tests.
class MemoryLogSink final : public LogSink {
 public:
  void writeLine(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// "<appName>.log", the file name of an application's log.
std::string logFileName(std::string_view appName);

// A log entry: the sink, the fixed field app, and any fields added with withField. Cheap to copy;
// copies share the sink. Thread-safe.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An entry that drops everything (for code that is given no log).
  Logger();
  Logger(std::shared_ptr<LogSink> sink, std::string appName, bool reportCaller = false,
         LogLevel threshold = LogLevel::Info, Clock clock = {});

  // A copy that adds one field to every line (replacing a field of the same key).
  Logger withField(std::string key, std::string value) const;

  bool enabled(LogLevel level) const;
  void log(LogLevel level, std::string_view message,
           std::source_location where = std::source_location::current()) const;
  void debug(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(LogLevel::Debug, message, where);
  }
  void info(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(LogLevel::Info, message, where);
  }
  void warning(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(LogLevel::Warning, message, where);
  }
  void error(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(LogLevel::Error, message, where);
  }
  // Writes a fatal line; it does not end the process.
  void fatal(std::string_view message, std::source_location where = std::source_location::current()) const {
    log(LogLevel::Fatal, message, where);
  }

  // The line that log() would write (without the line end).
  std::string formatLine(LogLevel level, std::string_view message, std::chrono::system_clock::time_point when,
                         const std::source_location& where) const;

 private:
  struct Field {
    std::string key;
    std::string value;
  };
  std::shared_ptr<LogSink> sink_;
  std::vector<Field> fields_;  // sorted by key
  bool reportCaller_ = false;
  LogLevel threshold_ = LogLevel::Info;
  Clock clock_;
};

// Lines that outsiders can cause at will (a refused upgrade, for instance), let through in a burst
// and then at an even pace: `burst` lines per `window`. Lines held back are counted, and the next
// line that goes out is preceded by one warning line "suppressed N lines of <kind>". Thread-safe.
class RateLimitedLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RateLimitedLog(Logger logger, std::string kind, std::size_t burst = 10,
                 std::chrono::seconds window = std::chrono::seconds(60), Clock clock = {});

  void log(LogLevel level, std::string_view message);
  void error(std::string_view message) { log(LogLevel::Error, message); }

 private:
  Logger logger_;
  std::string kind_;
  double burst_;
  double perSecond_;
  Clock clock_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_{};
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
};

// The agent's log on a destination: fixed field app=<appName>, threshold info.
Logger NewLogger(std::string appName, std::shared_ptr<LogSink> destination, bool reportCaller);

// printf-style text, for messages such as "Client connected from ip: '%s' - mac: '%s'".
std::string formatf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace utils
