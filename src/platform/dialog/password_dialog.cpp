// mirelok-password-dialog TITLE PROMPT: the password box, a GTK 3 modal dialog run as a program of
// its own, so it never shares a process (and GTK's one main thread) with the agent's tray.
//
// It speaks the askpass convention: on "OK" (or Enter) it writes the typed text and a line break to
// standard output and exits 0; "Cancel" or the window's close control exits 1; when no window can
// be made it writes the reason to standard output and exits 2. The window class is "ClassPassword".
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtk/gtk.h>

namespace {

constexpr int kConfirmed = 0;
constexpr int kCancelled = 1;
constexpr int kFailed = 2;

// Straight to the descriptor: no stdio buffer keeps a copy of the password.
void writeAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

int fail(std::string_view why) {
  writeAll(why);
  writeAll("\n");
  return kFailed;
}

void onDestroyed(GtkWidget*, gpointer destroyed) { *static_cast<bool*>(destroyed) = true; }

GtkWidget* makeDialog(const char* title, const char* prompt, GtkWidget** entry) {
  GtkWidget* dialog = gtk_dialog_new_with_buttons(title, nullptr, GTK_DIALOG_MODAL, "Cancel", GTK_RESPONSE_CANCEL,
                                                  "OK", GTK_RESPONSE_OK, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);

  GtkWidget* label = gtk_label_new(prompt);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);

  *entry = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(*entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(*entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_activates_default(GTK_ENTRY(*entry), TRUE);
  gtk_entry_set_width_chars(GTK_ENTRY(*entry), 32);

  GtkWidget* box = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(box), 12);
  gtk_box_set_spacing(GTK_BOX(box), 8);
  gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), *entry, FALSE, FALSE, 0);
  gtk_widget_show_all(dialog);
  gtk_widget_grab_focus(*entry);
  return dialog;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: mirelok-password-dialog TITLE PROMPT");
  // Both parts of WM_CLASS (and the Wayland app id) name the box, so a desktop or a test finds it.
  g_set_prgname("ClassPassword");
  gdk_set_program_class("ClassPassword");
  // No command line goes to GTK: a title that starts with "--" must stay a title.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display for the password box");

  GtkWidget* entry = nullptr;
  GtkWidget* dialog = makeDialog(argv[1], argv[2], &entry);
  // Another client may destroy the window under us; then it is gone and counts as closed.
  bool destroyed = false;
  g_signal_connect(dialog, "destroy", G_CALLBACK(onDestroyed), &destroyed);
  gtk_window_present(GTK_WINDOW(dialog));
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  if (destroyed) return kCancelled;
  int status = kCancelled;
  if (response == GTK_RESPONSE_OK) {
    const char* typed = gtk_entry_get_text(GTK_ENTRY(entry));
    writeAll(typed);
    writeAll("\n");
    status = kConfirmed;
  }
  // Leave as little of the text in GTK's buffers as it lets us.
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  gtk_widget_destroy(dialog);
  return status;
}
