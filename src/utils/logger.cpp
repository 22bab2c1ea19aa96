#include "utils/logger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/append_file.h"
#include "platform/log_file.h"
#include "platform/local_time.h"

namespace utils {
namespace {

// A sink over one file type: each line is written whole, with its newline, in one append.
template <class File>
class LineFileSink final : public LogSink {
 public:
  explicit LineFileSink(File file) : file_(std::move(file)) {}
  void writeLine(std::string_view line) override {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole += '\n';
    std::lock_guard lock(mutex_);
    // A log that cannot be written has nowhere to report to; the entry is dropped.
    (void)file_.append(whole);
  }

 private:
  std::mutex mutex_;
  File file_;
};

using FileLogSink = LineFileSink<platform::AppendFile>;
using RotatingLogSink = LineFileSink<platform::RotatingLogFile>;

class NullLogSink final : public LogSink {
 public:
  void writeLine(std::string_view) override {}
};

bool isBare(std::string_view value) {
  for (const char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!ok) return false;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at p, 0 when there is none.
std::size_t sequenceLength(const unsigned char* p, std::size_t n, std::uint32_t& cp) {
  const unsigned char c = p[0];
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (len > n) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return len;
}

// Double-quoted with backslash escapes; printable text kept as it is, control and format
// characters and bytes that are not UTF-8 escaped.
void appendQuoted(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  const std::size_t n = value.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = sequenceLength(p + i, n - i, cp);
    if (len == 0) {
      out += {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
      ++i;
      continue;
    }
    const bool format = (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
    if (format) {
      out += {'\\', 'u', hex[(cp >> 12) & 0xF], hex[(cp >> 8) & 0xF], hex[(cp >> 4) & 0xF], hex[cp & 0xF]};
    } else {
      out.append(value.data() + i, len);
    }
    i += len;
  }
  out += '"';
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (isBare(value)) {
    out += value;
  } else {
    appendQuoted(out, value);
  }
}

}  // namespace

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Panic: return "panic";
    case LogLevel::Fatal: return "fatal";
    case LogLevel::Error: return "error";
    case LogLevel::Warning: return "warning";
    case LogLevel::Info: return "info";
    case LogLevel::Debug: return "debug";
    case LogLevel::Trace: return "trace";
  }
  return "unknown";
}

std::expected<std::shared_ptr<LogSink>, std::string> openLogFile(const std::filesystem::path& file) {
  auto opened = platform::AppendFile::open(file, 0666);
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<FileLogSink>(std::move(*opened));
}

std::expected<std::shared_ptr<LogSink>, std::string> openLogFile(const std::filesystem::path& file,
                                                                 const LogFileOptions& options) {
  auto opened = platform::RotatingLogFile::open(file, options.mode, options.maxBytes, options.noFollow);
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<RotatingLogSink>(std::move(*opened));
}

void MemoryLogSink::writeLine(std::string_view line) {
  std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLogSink::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::string logFileName(std::string_view appName) { return std::string(appName) + ".log"; }

Logger::Logger() : sink_(std::make_shared<NullLogSink>()), threshold_(LogLevel::Panic) {}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string appName, bool reportCaller, LogLevel threshold,
               Clock clock)
    : sink_(sink ? std::move(sink) : std::make_shared<NullLogSink>()),
      reportCaller_(reportCaller),
      threshold_(threshold),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  fields_.push_back({"app", std::move(appName)});
}

Logger Logger::withField(std::string key, std::string value) const {
  Logger copy = *this;
  auto at = std::lower_bound(copy.fields_.begin(), copy.fields_.end(), key,
                             [](const Field& f, const std::string& k) { return f.key < k; });
  if (at != copy.fields_.end() && at->key == key) {
    at->value = std::move(value);
  } else {
    copy.fields_.insert(at, Field{std::move(key), std::move(value)});
  }
  return copy;
}

bool Logger::enabled(LogLevel level) const { return level <= threshold_; }

std::string Logger::formatLine(LogLevel level, std::string_view message, std::chrono::system_clock::time_point when,
                               const std::source_location& where) const {
  std::string line;
  line.reserve(64 + message.size());
  appendPair(line, "time", platform::localTimeRfc3339(when));
  appendPair(line, "level", levelName(level));
  appendPair(line, "msg", message);
  if (reportCaller_) {
    std::string_view file = where.file_name();
    if (const auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    appendPair(line, "file", std::string(file) + ":" + std::to_string(where.line()));
  }
  for (const auto& f : fields_) appendPair(line, f.key, f.value);
  return line;
}

void Logger::log(LogLevel level, std::string_view message, std::source_location where) const {
  if (!enabled(level)) return;
  sink_->writeLine(formatLine(level, message, clock_(), where));
}

RateLimitedLog::RateLimitedLog(Logger logger, std::string kind, std::size_t burst, std::chrono::seconds window,
                               Clock clock)
    : logger_(std::move(logger)),
      kind_(std::move(kind)),
      burst_(static_cast<double>(std::max<std::size_t>(burst, 1))),
      perSecond_(burst_ / static_cast<double>(std::max<std::chrono::seconds::rep>(window.count(), 1))),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      tokens_(burst_) {}

void RateLimitedLog::log(LogLevel level, std::string_view message) {
  if (!logger_.enabled(level)) return;
  std::uint64_t held = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    if (started_) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min(burst_, tokens_ + std::max(elapsed, 0.0) * perSecond_);
    }
    started_ = true;
    last_ = now;
    if (tokens_ < 1.0) {
      ++suppressed_;
      return;
    }
    tokens_ -= 1.0;
    held = suppressed_;
    suppressed_ = 0;
  }
  if (held > 0)
    logger_.warning(formatf("suppressed %llu lines of %s", static_cast<unsigned long long>(held), kind_.c_str()));
  logger_.log(level, message);
}

Logger NewLogger(std::string appName, std::shared_ptr<LogSink> destination, bool reportCaller) {
  return Logger(std::move(destination), std::move(appName), reportCaller, LogLevel::Info);
}

std::string formatf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(size));
  }
  va_end(args);
  return out;
}

}  // namespace utils
