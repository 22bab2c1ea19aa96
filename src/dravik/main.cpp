// dravik: one token command per run, one JSON object on standard output, exit status 0.
#include <cstdio>

#include "dravik/frontend.h"

int main(int argc, char** argv) {
  try {
    const dravik::Words words(argv + 1, argv + argc);
    const std::optional<std::string> text = dravik::runTool(words);
    if (!text) {
      return 0;
    }
    std::clearerr(stdout);
    std::fflush(stdout);
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fflush(stdout);
  } catch (...) {
    // Nothing may reach standard error, and the status stays 0.
  }
  return 0;
}
