#include "platform/prompt.h"


#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/temp_folder.h"
#include "testing/virtual_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kScriptedAskpass = fs::path(MIRELOK_SOURCE_DIR) / "src/testing/scripted-askpass";
const fs::path kDialog = fs::path(MIRELOK_BIN_DIR) / "mirelok-password-dialog";

// Standard output of a program run to its end ("" when it cannot start).
std::string run(const std::string& program, std::vector<std::string> args,
                std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::ProcessSpec processSpec;
  processSpec.program = program;
  processSpec.args = std::move(args);
  processSpec.extraEnv = std::move(env);
  auto result = platform::runProcess(processSpec);
  return result ? result->stdoutText : "";
}

// Sets (or with nullopt removes) an environment variable for one test, restoring it afterwards.
class EnvOverride {
 public:
  EnvOverride(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~EnvOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A prompt environment with no display and no askpass from the environment.
class PromptTest : public ::testing::Test {
 protected:
  EnvOverride noAskpass_{"MIRELOK_ASKPASS", std::nullopt};
  EnvOverride noDisplay_{"DISPLAY", std::nullopt};
  EnvOverride noWayland_{"WAYLAND_DISPLAY", std::nullopt};
  testing_support::TempFolder dir_{"mirelok-prompt"};
  EnvOverride answers_{"MIRELOK_TEST_ASKPASS_ANSWERS", (dir_ / "answers").string()};
  EnvOverride record_{"MIRELOK_TEST_ASKPASS_RECORD", (dir_ / "record").string()};

  void answers(const std::string& lines) { dir_.write("answers", lines); }
  std::string record() const {
    return run("cat", {(dir_ / "record").string()});
  }
  platform::PromptOptions scripted() const { return {.askpass = kScriptedAskpass.string(), .dialogProgram = {}}; }
};

TEST_F(PromptTest, AskpassAnswersAreTheFirstLineAndAnyFailureIsCancel) {
  struct Case {
    const char* answers;
    std::optional<std::string> expected;  // nullopt: cancelled
  } cases[] = {
      {"s3cret word\n", "s3cret word"},
      {"\n", ""},
      {"PIN necessário\n", "PIN necessário"},
      {"<cancel>\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    answers(c.answers);
    auto got = platform::callPromptPassword("Crie uma senha", "Proteja seu certificado", scripted());
    if (c.expected) {
      ASSERT_TRUE(got) << c.answers << ": " << got.error();
      EXPECT_EQ(got->view(), *c.expected);
    } else {
      ASSERT_FALSE(got) << c.answers;
      EXPECT_EQ(got.error(), platform::kPromptCancelled);
    }
  }
  // Title and prompt reach the program as two words each time.
  std::string expected;
  for (std::size_t i = 0; i < std::size(cases); ++i) expected += "Crie uma senha|Proteja seu certificado\n";
  EXPECT_EQ(record(), expected);
}

TEST_F(PromptTest, AskpassWordsAreNeverShellText) {
  const auto script = dir_.write("askpass", "#!/bin/sh\nprintf '%s\\n' \"$2\"\n", true);
  auto got = platform::callPromptPassword("t", "$(id) `id`; echo x", {.askpass = script.string(), .dialogProgram = {}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->view(), "$(id) `id`; echo x");
}

TEST_F(PromptTest, MultiLineAndOverlongAnswers) {
  auto multi = dir_.write("multi", "#!/bin/sh\nprintf 'first\\nsecond\\n'\n", true);
  auto got = platform::callPromptPassword("t", "p", {.askpass = multi.string(), .dialogProgram = {}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->view(), "first");

  // No line break within 4 KiB: refused, not cut to a password the user never typed.
  auto longer = dir_.write("long", "#!/bin/sh\nhead -c 5000 /dev/zero | tr '\\0' x\n", true);
  got = platform::callPromptPassword("t", "p", {.askpass = longer.string(), .dialogProgram = {}});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("longer than 4096"), std::string::npos) << got.error();
}

TEST_F(PromptTest, EnvironmentNamesTheAskpassBeforeTheSettings) {
  answers("from the environment\n");
  EnvOverride fromEnv("MIRELOK_ASKPASS", kScriptedAskpass.string());
  auto got = platform::callPromptPassword("t", "p", {.askpass = "/nonexistent/askpass", .dialogProgram = {}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->view(), "from the environment");
}

TEST_F(PromptTest, NoWayToAskIsAClearError) {
  auto got = platform::callPromptPassword("t", "p");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), platform::kNoPromptError);

  got = platform::callPromptPassword("t", "p", {.askpass = "/nonexistent/askpass", .dialogProgram = {}});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), platform::kPromptCancelled);
  EXPECT_NE(got.error().find("/nonexistent/askpass"), std::string::npos) << got.error();

  // A display but no password box installed: says so instead of pretending the user cancelled.
  EnvOverride display("DISPLAY", ":99");
  got = platform::callPromptPassword("t", "p", {.askpass = {}, .dialogProgram = dir_ / "missing-dialog"});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("missing-dialog"), std::string::npos) << got.error();
}

TEST_F(PromptTest, OnePromptAtATime) {
  // Each run logs its start and end; overlapping boxes would interleave them.
  const auto log = dir_ / "runs";
  const auto slow = dir_.write(
      "slow", "#!/bin/sh\necho start >> '" + log.string() + "'\nsleep 0.2\necho end >> '" + log.string() + "'\necho ok\n",
      true);
  std::vector<std::future<bool>> callers;
  for (int i = 0; i < 3; ++i) {
    callers.push_back(std::async(std::launch::async, [&] {
      auto got = platform::callPromptPassword("t", "p", {.askpass = slow.string(), .dialogProgram = {}});
      return got && got->view() == "ok";
    }));
  }
  for (auto& c : callers) EXPECT_TRUE(c.get());
  EXPECT_EQ(run("cat", {log.string()}), "start\nend\nstart\nend\nstart\nend\n");
}

// ---- The GTK box on a virtual X server ----

// What a window manager does for the title bar's close control (at the end of the file: Xlib's
// macros must not meet GoogleTest's headers).
void closeLikeAWindowManager(const std::string& display, const std::string& window);

// Declared after a pending answer, ends the X server first on every way out of a test, so a box
// left open closes and the answer's future does not wait for ever.
struct DisplayGoesFirst {
  std::unique_ptr<testing_support::VirtualDisplay>& display;
  ~DisplayGoesFirst() { display.reset(); }
};

class PasswordBoxTest : public PromptTest {
 protected:
  void SetUp() override {
    if (!testing_support::VirtualDisplay::available()) {
      GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps.sh installs them)";
    }
    if (!fs::exists(kDialog)) GTEST_SKIP() << "built without GTK: no password box";
    display_ = testing_support::VirtualDisplay::start();
    ASSERT_TRUE(display_) << "Xvfb did not start";
    displayEnv_.emplace("DISPLAY", display_->name());
  }

  std::future<std::expected<platform::Secret, std::string>> ask() {
    return std::async(std::launch::async, [] {
      return platform::callPromptPassword("PIN necessário", "Digite seu PIN",
                                          {.askpass = {}, .dialogProgram = kDialog});
    });
  }

  std::unique_ptr<testing_support::VirtualDisplay> display_;
  std::optional<EnvOverride> displayEnv_;
};

TEST_F(PasswordBoxTest, TypedTextIsTheAnswerAndStaysHidden) {
  auto answer = ask();
  DisplayGoesFirst guard{display_};
  const auto window = display_->findWindow("ClassPassword");
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(display_->xdotool({"getwindowname", window}), "PIN necessário\n");
  display_->typeInto(window, "s3nha 42");
  // The box as the user sees it (the entry shows dots), kept with the test output.
  const fs::path shots = MIRELOK_TEST_OUTPUT_DIR;
  fs::create_directories(shots);
  if (platform::findProgram("import", false)) {
    run("import", {"-window", "root", (shots / "password_box.png").string()}, {{"DISPLAY", display_->name()}});
  }
  display_->xdotool({"key", "Return"});
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->view(), "s3nha 42");
}

TEST_F(PasswordBoxTest, CloseControlCancels) {
#ifndef MIRELOK_TEST_HAVE_X11
  GTEST_SKIP() << "built without Xlib: cannot play the window manager";
#endif
  auto answer = ask();
  DisplayGoesFirst guard{display_};
  const auto window = display_->findWindow("ClassPassword");
  ASSERT_FALSE(window.empty());
  closeLikeAWindowManager(display_->name(), window);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), platform::kPromptCancelled);
}

TEST_F(PasswordBoxTest, CancelButtonCancelsWhateverWasTyped) {
  auto answer = ask();
  DisplayGoesFirst guard{display_};
  const auto window = display_->findWindow("ClassPassword");
  ASSERT_FALSE(window.empty());
  // Tab from the entry to "Cancel", then press it.
  display_->typeInto(window, "typed", {"Tab", "space"});
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), platform::kPromptCancelled);
}

TEST(PasswordBox, NoDisplayIsTheBoxsOwnError) {
  if (!fs::exists(kDialog)) GTEST_SKIP() << "built without GTK: no password box";
  EnvOverride noAskpass("MIRELOK_ASKPASS", std::nullopt);
  EnvOverride deadDisplay("DISPLAY", ":1999");
  auto got = platform::callPromptPassword("t", "p", {.askpass = {}, .dialogProgram = kDialog});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), platform::kPromptCancelled);
  EXPECT_NE(got.error().find("display"), std::string::npos) << got.error();
}

}  // namespace

#ifdef MIRELOK_TEST_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace {

// WM_DELETE_WINDOW, as a window manager sends it.
void closeLikeAWindowManager(const std::string& display, const std::string& window) {
#ifdef MIRELOK_TEST_HAVE_X11
  Display* x = XOpenDisplay(display.c_str());
  ASSERT_NE(x, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(window);
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, event.xclient.window, False, NoEventMask, &event);
  XFlush(x);
  XCloseDisplay(x);
#endif
}

}  // namespace
