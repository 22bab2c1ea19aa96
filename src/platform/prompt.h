// Asking the user for a password or PIN in a small modal box on the desktop.
//
// How a prompt reaches the user, in this order:
//   1. an askpass program (the ssh-askpass convention): $MIRELOK_ASKPASS, else PromptOptions::askpass
//      (callers fill it from the setting /agent/askpass). It runs with two arguments, the title and
//      the prompt, without a shell; the first line of its standard output is the answer; exit status
//      0 means confirmed, anything else cancelled;
//   2. when a display is there ($DISPLAY or $WAYLAND_DISPLAY): the GTK password box, a program of its
//      own ("mirelok-password-dialog" beside the running program) that speaks the same convention, so
//      GTK never shares a process with the tray's main loop;
//   3. neither: the error kNoPromptError.
// One prompt at a time in the whole process: a second caller waits until the first box is answered.
// There is no time limit. The answer travels in a Secret and is never logged.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace platform {

// What a cancelled box (Cancel, the window's close control, a non-zero askpass exit) returns.
inline constexpr std::string_view kPromptCancelled = "cancel button was pressioned";
inline constexpr std::string_view kNoPromptError = "no display and no askpass program to ask for a password";

struct PromptOptions {
  std::string askpass;                  // the askpass program from the settings (a path or a name on PATH); empty: none
  std::filesystem::path dialogProgram;  // the GTK box; empty: mirelok-password-dialog beside the running program
};

// The typed text (possibly empty) when the user confirms; kPromptCancelled when the user cancels;
// another text when the box cannot be shown (the program cannot be started, the display cannot
// be opened, no way to ask at all).
std::expected<Secret, std::string> callPromptPassword(std::string_view title, std::string_view prompt,
                                                      const PromptOptions& options = {});

}  // namespace platform
