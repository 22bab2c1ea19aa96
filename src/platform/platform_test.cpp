#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/library.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/system_error.h"
#include "testing/temp_folder.h"

namespace fs = std::filesystem;

namespace {

using TempDir = testing_support::TempFolder;

TEST(LibraryFileName, FollowsTheLinuxConvention) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"FTRAPI.dll", "libFTRAPI.so"},
      {"WSQ_library64.DLL", "libWSQ_library64.so"},
      {"HalvernMachineDNA_64_V_1_0_1_0.dll", "libHalvernMachineDNA_64_V_1_0_1_0.so"},
      {"libfoo.so", "libfoo.so"},
      {"bar", "libbar.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::libraryFileName(c.in), c.out) << c.in;
}

TEST(Library, MissingLibraryGivesTheLoaderText) {
  auto lib = platform::Library::open("libdoes-not-exist-anywhere.so");
  ASSERT_FALSE(lib);
  EXPECT_NE(lib.error().find("libdoes-not-exist-anywhere.so"), std::string::npos);
}

TEST(Library, FindsSymbolsAndReportsMissingOnes) {
  auto lib = platform::Library::open("libc.so.6");
  ASSERT_TRUE(lib) << lib.error();
  EXPECT_TRUE(lib->symbol("strlen"));
  EXPECT_FALSE(lib->symbol("no_such_function_here"));
}

TEST(Process, FeedsInputAndCollectsOutputAndStatus) {
  platform::ProcessSpec processSpec;
  processSpec.program = "sh";
  processSpec.args = {"-c", "tr a-z A-Z; echo err >&2; exit 3"};
  processSpec.stdinData = "hello";
  processSpec.captureStderr = true;
  auto result = platform::runProcess(processSpec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdoutText, "HELLO");
  EXPECT_EQ(result->stderrText, "err\n");
  EXPECT_EQ(result->exitStatus, 3);
}

TEST(Process, LargeOutputWithLargeInputDoesNotDeadlock) {
  platform::ProcessSpec processSpec;
  processSpec.program = "cat";
  processSpec.stdinData = std::string(4 << 20, 'x');
  auto result = platform::runProcess(processSpec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdoutText.size(), processSpec.stdinData->size());
}

TEST(Process, ArgumentsAreWordsNotShellText) {
  platform::ProcessSpec processSpec;
  processSpec.program = "printf";
  processSpec.args = {"%s|", "a b", "$(id)", ";true"};
  auto result = platform::runProcess(processSpec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdoutText, "a b|$(id)|;true|");
}

TEST(Process, EnvironmentWorkingDirAndCurrentDirSearch) {
  TempDir dir;
  auto script = dir.path() / "localtool";
  std::ofstream(script) << "#!/bin/sh\necho \"$SECRET_FOR_CHILD $(pwd)\"\n";
  fs::permissions(script, fs::perms::owner_all);

  auto oldCwd = fs::current_path();
  fs::current_path(dir.path());
  platform::ProcessSpec processSpec;
  processSpec.program = "localtool";
  processSpec.searchCurrentDirFirst = true;
  processSpec.extraEnv = {{"SECRET_FOR_CHILD", "s3cret"}};
  processSpec.workingDir = "/";
  auto result = platform::runProcess(processSpec);
  processSpec.searchCurrentDirFirst = false;
  auto notFound = platform::runProcess(processSpec);
  fs::current_path(oldCwd);

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->stdoutText, "s3cret /\n");
  EXPECT_FALSE(notFound);
}

TEST(Process, ChildThatIgnoresInputDoesNotKillTheCaller) {
  platform::ProcessSpec processSpec;
  processSpec.program = "true";
  processSpec.stdinData = std::string(1 << 20, 'x');
  auto result = platform::runProcess(processSpec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exitStatus, 0);
}

TEST(Files, AtomicWriteSetsModeAndReplacesWhole) {
  TempDir dir;
  auto file = dir.path() / "sub" / "data.bin";
  ASSERT_TRUE(platform::makeDirs(file.parent_path(), 0700));
  ASSERT_TRUE(platform::writeFileAtomic(file, "first", 0600));
  ASSERT_TRUE(platform::writeFileAtomic(file, "second", 0600));
  EXPECT_EQ(platform::readFile(file).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);
}

TEST(SystemError, MessageAndLastError) {
  platform::setLastError(2);
  EXPECT_EQ(platform::lastError(), 2);
  platform::clearLastError();
  EXPECT_EQ(platform::lastError(), 0);
  EXPECT_EQ(platform::systemMessage(2), "No such file or directory");
}

TEST(Network, LoopbackHasNoHardwareAddress) {
  auto list = platform::networkInterfaces();
  ASSERT_TRUE(list) << list.error();
  for (const auto& i : *list) {
    if (i.name == "lo") {
      EXPECT_TRUE(i.hardwareAddress.empty());
    }
  }
  EXPECT_TRUE(platform::hostName());
}

}  // namespace
