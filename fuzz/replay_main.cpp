// A driver for the harnesses where libFuzzer is not at hand (the normal GCC build): replays every
// input file named (folders: every file in them), then, with --mutate N, N deterministic random
// edits of those inputs. A finding aborts, as under libFuzzer, and the input is written to
// replay-crash-input in the working folder first.
//
//   harness [--mutate N] CORPUS_FOLDER_OR_FILE...
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "testing/mutate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void collect(const std::filesystem::path& path, std::vector<std::string>& inputs) {
  if (std::filesystem::is_directory(path)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());  // same order, same mutations, on every machine
    for (const auto& file : files) inputs.push_back(readAll(file));
  } else {
    inputs.push_back(readAll(path));
  }
}

std::string* current = nullptr;

void keepCrashInput() {
  if (current == nullptr) return;
  std::ofstream("replay-crash-input", std::ios::binary).write(current->data(), static_cast<std::streamsize>(current->size()));
}

void run(std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  long mutations = 0;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--mutate" && i + 1 < argc) {
      mutations = std::atol(argv[++i]);
    } else {
      collect(arg, inputs);
    }
  }
  if (inputs.empty()) inputs.emplace_back();
  std::atexit(keepCrashInput);
  for (int sig : {SIGABRT, SIGSEGV, SIGFPE, SIGBUS}) {
    std::signal(sig, [](int caught) {
      keepCrashInput();
      std::signal(caught, SIG_DFL);
      std::raise(caught);
    });
  }

  // Every byte the seeds use, and the ones that break parsers most often.
  std::string alphabet("\0\x01\x7f\x80\xff\xc3\xa9\"\\{}[],:'=+/\n\r ", 22);
  for (const auto& input : inputs) alphabet.append(input.substr(0, 256));

  for (auto& input : inputs) run(input);
  std::mt19937_64 rng(20261215);
  for (long i = 0; i < mutations; ++i) {
    std::string mutated = testing_support::mutate(inputs[static_cast<std::size_t>(i) % inputs.size()], rng, alphabet);
    run(mutated);
  }
  std::printf("%zu inputs replayed, %ld mutations\n", inputs.size(), mutations);
  return 0;
}
