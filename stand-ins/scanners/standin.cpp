#include "standin.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "fingerprint.h"

namespace standin {
namespace {

std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<long long> parseNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// One entry of STANDIN_FAIL ("Name[@N]:ret:errno") or STANDIN_LEAVE_ERRNO ("Name[@N]:errno").
struct Rule {
  std::string name;
  long long onlyCall = 0;  // 0: every call
  std::uintptr_t ret = 0;
  int err = 0;
};

std::vector<Rule> parseRules(const std::string& text, bool withReturn) {
  std::vector<Rule> rules;
  for (std::string_view entry : split(text, ',')) {
    auto fields = split(entry, ':');
    if (fields.size() != (withReturn ? 3u : 2u)) continue;
    Rule rule;
    std::string_view name = fields[0];
    if (auto at = name.find('@'); at != std::string_view::npos) {
      auto n = parseNumber(name.substr(at + 1));
      if (!n || *n < 1) continue;
      rule.onlyCall = *n;
      name = name.substr(0, at);
    }
    rule.name = std::string(name);
    auto err = parseNumber(fields.back());
    if (!err) continue;
    rule.err = static_cast<int>(*err);
    if (withReturn) {
      auto ret = parseNumber(fields[1]);
      if (!ret) continue;
      rule.ret = static_cast<std::uintptr_t>(*ret);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

const Rule* findRule(const std::vector<Rule>& rules, std::string_view name, long long callNumber) {
  for (const Rule& rule : rules) {
    if (rule.name == name && (rule.onlyCall == 0 || rule.onlyCall == callNumber)) return &rule;
  }
  return nullptr;
}

// Per-function call numbers, counted from the moment the fault knobs last changed, so that a test
// that sets "FTRSetParam@5:..." means the fifth call after it set the knob.
class CallCounter {
 public:
  long long next(std::string_view name, const std::string& faultKnobs) {
    std::lock_guard lock(mutex_);
    if (faultKnobs != knobs_) {
      knobs_ = faultKnobs;
      counts_.clear();
    }
    return ++counts_[std::string(name)];
  }

 private:
  std::mutex mutex_;
  std::string knobs_;
  std::map<std::string, long long, std::less<>> counts_;
};

CallCounter& callCounter() {
  static CallCounter counter;
  return counter;
}

void writeCallLog(const char* name, const std::string& arguments, Outcome outcome) {
  auto path = environment("STANDIN_CALL_LOG");
  if (!path || path->empty()) return;
  std::string line = name + arguments + " -> " + std::to_string(outcome.ret);
  if (outcome.err != 0) line += " errno=" + std::to_string(outcome.err);
  line += '\n';
  // One append of one whole line: lines of concurrent calls never interleave.
  if (std::FILE* file = std::fopen(path->c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

}  // namespace

std::string_view vendorKey(Vendor vendor) {
  switch (vendor) {
    case Vendor::Futronic: return "FUTRONIC";
    case Vendor::SecuGen: return "SECUGEN";
    case Vendor::Suprema: return "SUPREMA";
  }
  return "";
}

std::optional<std::string> knob(Vendor vendor, std::string_view name) {
  std::string specific = "STANDIN_" + std::string(vendorKey(vendor)) + "_" + std::string(name);
  if (auto value = environment(specific)) return value;
  return environment("STANDIN_" + std::string(name));
}

long long knobNumber(Vendor vendor, std::string_view name, long long fallback) {
  auto text = knob(vendor, name);
  if (!text) return fallback;
  return parseNumber(*text).value_or(fallback);
}

DeviceKnobs deviceKnobs(Vendor vendor, int defaultWidth, int defaultHeight) {
  DeviceKnobs knobs;
  knobs.present = knobNumber(vendor, "SCANNER_PRESENT", 1) != 0;
  long long delay = knobNumber(vendor, "FINGER_DELAY_MS", 1000);
  if (delay >= 0) knobs.fingerDelay = std::chrono::milliseconds(delay);
  long long unplug = knobNumber(vendor, "UNPLUG_AFTER_MS", -1);
  if (unplug >= 0) knobs.unplugAfter = std::chrono::milliseconds(unplug);
  constexpr long long kLargestSide = 2048;
  knobs.width = static_cast<int>(std::clamp<long long>(knobNumber(vendor, "IMAGE_WIDTH", defaultWidth), 0, kLargestSide));
  knobs.height = static_cast<int>(std::clamp<long long>(knobNumber(vendor, "IMAGE_HEIGHT", defaultHeight), 0, kLargestSide));
  long long defaultSeed = 1 + static_cast<int>(vendor);
  knobs.seed = static_cast<std::uint32_t>(knobNumber(vendor, "SEED", defaultSeed));
  return knobs;
}

std::string describe(std::uintptr_t value) { return std::to_string(value); }
std::string describe(std::intptr_t value) { return std::to_string(value); }
std::string describe(int value) { return std::to_string(value); }
std::string describe(unsigned value) { return std::to_string(value); }
std::string describe(const void* pointer) { return pointer == nullptr ? "null" : "ptr"; }

std::uintptr_t run(const char* name, const std::string& arguments, Outcome onException,
                   const std::function<Outcome()>& body) noexcept {
  const int callerErrno = errno;
  Outcome outcome;
  std::optional<int> leftBehind;
  try {
    std::string failKnob = environment("STANDIN_FAIL").value_or("");
    std::string leaveKnob = environment("STANDIN_LEAVE_ERRNO").value_or("");
    long long callNumber = callCounter().next(name, failKnob + '\n' + leaveKnob);
    auto failures = parseRules(failKnob, true);
    if (const Rule* fail = findRule(failures, name, callNumber)) {
      outcome = Outcome{fail->ret, fail->err};
    } else {
      outcome = body();
      auto leaves = parseRules(leaveKnob, false);
      if (const Rule* leave = findRule(leaves, name, callNumber)) leftBehind = leave->err;
    }
  } catch (...) {
    outcome = onException;
  }
  try {
    writeCallLog(name, arguments, Outcome{outcome.ret, leftBehind.value_or(outcome.err)});
  } catch (...) {
  }
  if (outcome.err != 0) {
    errno = outcome.err;
  } else {
    errno = leftBehind.value_or(callerErrno);
  }
  return outcome.ret;
}

bool waitUntil(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& wakeUp) {
  constexpr auto kPoll = std::chrono::milliseconds(5);
  while (true) {
    if (wakeUp()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kPoll, deadline - now));
  }
}

const std::vector<std::uint8_t>& fingerprintFrame(int width, int height, std::uint32_t seed) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, std::uint32_t>, std::vector<std::uint8_t>> cache;
  std::lock_guard lock(mutex);
  auto key = std::make_tuple(width, height, seed);
  auto found = cache.find(key);
  if (found == cache.end()) {
    found = cache.emplace(key, makeFingerprint(width, height, seed).pixels).first;
  }
  return found->second;
}

}  // namespace standin
