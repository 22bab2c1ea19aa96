#include "utils/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/local_time.h"

namespace utils {
namespace {

using Clock = std::chrono::system_clock;

// 2024-03-25T21:56:42Z
const Clock::time_point kInstant = Clock::from_time_t(1711403802);

// Runs the test body in a fixed time zone and gives it back afterwards.
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

Logger fixedLogger(std::shared_ptr<LogSink> sink, bool reportCaller = false) {
  return Logger(std::move(sink), "websocket-mirelok", reportCaller, LogLevel::Info, [] { return kInstant; });
}

TEST(Logger, LocalTimeWithOffset) {
  struct Case {
    const char* tz;
    std::string text;
  };
  const Case cases[] = {{"<-03>3", "2024-03-25T18:56:42-03:00"},
                        {"UTC0", "2024-03-25T21:56:42Z"},
                        {"<+0530>-5:30", "2024-03-26T03:26:42+05:30"}};
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(platform::localTimeRfc3339(kInstant), c.text) << c.tz;
  }
}

TEST(Logger, LineFormat) {
  TimeZone zone("<-03>3");
  auto sink = std::make_shared<MemoryLogSink>();
  const Logger log = fixedLogger(sink);
  log.info("Client connected from ip: '10.0.0.2' - mac: 'a4:b1:c2:d3:e4:f5'");
  log.withField("Acronym", "FUT").withField("zeta", "last").error("init getFingerPrint");
  log.warning("plain");
  log.fatal("Failed to serve: listen tcp :22501: bind: address already in use");
  EXPECT_EQ(sink->lines(),
            (std::vector<std::string>{
                R"(time="2024-03-25T18:56:42-03:00" level=info msg="Client connected from ip: '10.0.0.2' - mac: 'a4:b1:c2:d3:e4:f5'" app=websocket-mirelok)",
                R"(time="2024-03-25T18:56:42-03:00" level=error msg="init getFingerPrint" Acronym=FUT app=websocket-mirelok zeta=last)",
                R"(time="2024-03-25T18:56:42-03:00" level=warning msg=plain app=websocket-mirelok)",
                R"(time="2024-03-25T18:56:42-03:00" level=fatal msg="Failed to serve: listen tcp :22501: bind: address already in use" app=websocket-mirelok)",
            }));
}

TEST(Logger, BareAndQuotedValues) {
  TimeZone zone("UTC0");
  struct Case {
    std::string msg;
    std::string written;
  };
  const Case cases[] = {
      {"Exit_program-1.2/a@b^c+d", "Exit_program-1.2/a@b^c+d"},
      {"", ""},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"line\nbreak\ttab", R"("line\nbreak\ttab")"},
      {std::string("nul\0bell\a", 9), R"("nul\x00bell\a")"},
      {"endereço", R"("endereço")"},
      {"bad\xff", R"("bad\xff")"},
      {"sep\u2028", R"("sep\u2028")"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemoryLogSink>();
    fixedLogger(sink).info(c.msg);
    ASSERT_EQ(sink->lines().size(), 1u);
    EXPECT_EQ(sink->lines()[0], "time=\"2024-03-25T21:56:42Z\" level=info msg=" + c.written + " app=websocket-mirelok")
        << c.msg;
  }
}

TEST(Logger, ThresholdInfoDropsDebug) {
  auto sink = std::make_shared<MemoryLogSink>();
  const Logger log = NewLogger("websocket-mirelok", sink, false);
  log.debug("the port :22501 is already in use");
  log.info("i");
  log.error("e");
  ASSERT_EQ(sink->lines().size(), 2u);
  EXPECT_NE(sink->lines()[0].find(" level=info msg=i app=websocket-mirelok"), std::string::npos);
  EXPECT_FALSE(log.enabled(LogLevel::Debug));
  EXPECT_TRUE(log.enabled(LogLevel::Fatal));

  Logger silent;  // the default entry drops everything
  silent.error("nowhere");
}

TEST(Logger, CallerReportingAddsFileField) {
  TimeZone zone("UTC0");
  auto sink = std::make_shared<MemoryLogSink>();
  const int line = __LINE__ + 1;
  fixedLogger(sink, true).withField("Acronym", "SEC").info("x");
  EXPECT_EQ(sink->lines().at(0), "time=\"2024-03-25T21:56:42Z\" level=info msg=x file=\"logger_test.cpp:" +
                                     std::to_string(line) + "\" Acronym=SEC app=websocket-mirelok");
}

TEST(Logger, WithFieldReplacesSameKeyAndLeavesTheOriginal) {
  auto sink = std::make_shared<MemoryLogSink>();
  const Logger base = fixedLogger(sink);
  base.withField("app", "other").withField("b", "1").withField("b", "2").info("m");
  base.info("m");
  const auto lines = sink->lines();
  EXPECT_TRUE(lines.at(0).ends_with("msg=m app=other b=2")) << lines.at(0);
  EXPECT_TRUE(lines.at(1).ends_with("msg=m app=websocket-mirelok")) << lines.at(1);
}

class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("utils-log-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path file() const { return dir_ / logFileName("websocket-mirelok"); }
  std::vector<std::string> readLines() const {
    std::ifstream in(file());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::filesystem::path dir_;
};

TEST_F(LogFile, AppendsAcrossRunsWithOpenPermissions) {
  EXPECT_EQ(file().filename(), "websocket-mirelok.log");
  for (const char* run : {"first run", "second run"}) {
    auto sink = openLogFile(file());
    ASSERT_TRUE(sink) << sink.error();
    NewLogger("websocket-mirelok", *sink, false).info(run);
  }
  const auto lines = readLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"first run\""), std::string::npos);
  EXPECT_NE(lines[1].find("msg=\"second run\""), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(LogFile, UnopenableFileIsAnError) {
  const auto sink = openLogFile(dir_ / "missing" / "x.log");
  ASSERT_FALSE(sink);
  EXPECT_NE(sink.error().find("No such file or directory"), std::string::npos) << sink.error();
}

TEST_F(LogFile, ConcurrentEntriesStayWholeLines) {
  auto sink = openLogFile(file());
  ASSERT_TRUE(sink);
  const Logger log = NewLogger("websocket-mirelok", *sink, false);
  constexpr int kThreads = 6;
  constexpr int kLines = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      // Long entries, larger than a pipe or stdio buffer, are the ones that tear when written in parts.
      const std::string body(6000 + t, static_cast<char>('a' + t));
      const Logger mine = log.withField("worker", std::to_string(t));
      for (int i = 0; i < kLines; ++i) mine.info(body);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = readLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    const auto at = line.find(" msg=");
    ASSERT_NE(at, std::string::npos);
    const int t = line[at + 5] - 'a';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line.substr(at + 5), std::string(6000 + t, static_cast<char>('a' + t)) +
                                       " app=websocket-mirelok worker=" + std::to_string(t));
  }
}

TEST(Logger, Formatf) {
  EXPECT_EQ(formatf("Client connected from ip: '%s' - mac: '%s'", "10.0.0.2", ""),
            "Client connected from ip: '10.0.0.2' - mac: ''");
  EXPECT_EQ(formatf("%s", std::string(5000, 'x').c_str()).size(), 5000u);
  EXPECT_EQ(formatf("%s", ""), "");
}

TEST_F(LogFile, TheAgentsLogIsTheUsersOnlyAndKeepsOneOlderFilePastItsSize) {
  // A file left readable by everyone by an earlier version is narrowed.
  std::ofstream(file()) << "old line\n";
  ::chmod(file().c_str(), 0644);
  const LogFileOptions options{0600, 1000};
  {
    auto sink = openLogFile(file(), options);
    ASSERT_TRUE(sink) << sink.error();
    const Logger log = NewLogger("websocket-mirelok", *sink, false);
    for (int i = 0; i < 60; ++i) log.info("entry " + std::to_string(i));
  }
  const auto rotated = std::filesystem::path(file().string() + ".1");
  for (const auto& f : {file(), rotated}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    EXPECT_LE(st.st_size, 1000) << f;
  }
  EXPECT_FALSE(std::filesystem::exists(file().string() + ".2"));
  // Lines are never split across the two files, and the newest are in the current one.
  const auto lines = readLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("msg=\"entry 59\""), std::string::npos);
  std::ifstream older(rotated);
  for (std::string line; std::getline(older, line);) EXPECT_NE(line.find("app=websocket-mirelok"), std::string::npos) << line;
}

TEST(RateLimitedLogTest, ABurstGoesThroughThenAnEvenPaceWithACountOfWhatWasHeldBack) {
  TimeZone zone("UTC0");
  auto sink = std::make_shared<MemoryLogSink>();
  auto now = std::chrono::steady_clock::time_point{};
  const Logger log(sink, "websocket-mirelok", false, LogLevel::Info, [] { return kInstant; });
  RateLimitedLog refusals(log, "Error on accept conn:", 3, std::chrono::seconds(30), [&now] { return now; });
  for (int i = 0; i < 100; ++i) refusals.error("Error on accept conn:refused " + std::to_string(i));
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("refused 2\""), std::string::npos);

  now += std::chrono::seconds(15);  // one and a half lines' worth of time
  refusals.error("Error on accept conn:refused 100");
  refusals.error("Error on accept conn:refused 101");
  lines = sink->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], R"(time="2024-03-25T21:56:42Z" level=warning msg="suppressed 97 lines of Error on accept conn:" )"
                      "app=websocket-mirelok");
  EXPECT_NE(lines[4].find("level=error msg=\"Error on accept conn:refused 100\""), std::string::npos);

  now += std::chrono::hours(1);  // a quiet hour refills the burst, not more
  for (int i = 0; i < 10; ++i) refusals.error("Error on accept conn:later");
  EXPECT_EQ(sink->lines().size(), 5u + 1u + 3u);
}

}  // namespace
}  // namespace utils
