#include "agent/tray.h"

#ifdef MIRELOK_HAVE_TRAY

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/paths.h"

namespace agent {
namespace {

// A padlock drawn in code: no image file has to travel with the program.
GdkPixbuf* drawIcon() {
  constexpr int size = 64;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(pixbuf, 0x00000000);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  auto put = [&](int x, int y, guchar r, guchar g, guchar b) {
    guchar* p = pixels + y * stride + x * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
  };
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double dx = x - 31.5, dy = y - 26.0, r = std::sqrt(dx * dx + dy * dy);
      bool shackle = y < 30 && r >= 12 && r <= 18;
      bool body = y >= 28 && y <= 58 && x >= 8 && x <= 55;
      bool keyhole = (std::hypot(x - 31.5, y - 40.0) < 5) || (x >= 29 && x <= 34 && y >= 40 && y <= 50);
      if (body && !keyhole) put(x, y, 0x1f, 0x6f, 0xb2);
      else if (shackle) put(x, y, 0x5a, 0x5a, 0x5a);
    }
  return pixbuf;
}

std::filesystem::path writeIcon() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path folder = runtime && *runtime ? std::filesystem::path(runtime) : platform::tempDir();
  folder /= "mirelok-tray";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  GdkPixbuf* icon = drawIcon();
  gdk_pixbuf_save(icon, (folder / "mirelok.png").c_str(), "png", nullptr, nullptr);
  g_object_unref(icon);
  return folder;
}

void onQuitItem(GtkMenuItem*, gpointer data) {
  auto* chosen = static_cast<bool*>(data);
  if (*chosen) return;  // later clicks change nothing
  *chosen = true;
  gtk_main_quit();
}

// The session ending (logout) or a service manager stopping the agent ends the tray as its item
// does, so the agent logs its exit and ends with status 0 instead of dying of the signal.
gboolean onStopSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool runTray(const TraySpec& traySpec) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  g_unix_signal_add(SIGTERM, onStopSignal, nullptr);
  g_unix_signal_add(SIGINT, onStopSignal, nullptr);
  g_unix_signal_add(SIGHUP, onStopSignal, nullptr);
  auto iconFolder = writeIcon();
  AppIndicator* indicator = app_indicator_new_with_path("mirelok", "mirelok", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        iconFolder.c_str());
  app_indicator_set_title(indicator, traySpec.tooltip.c_str());
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label(traySpec.itemTitle.c_str());
  gtk_widget_set_tooltip_text(item, traySpec.itemTooltip.c_str());
  bool chosen = false;
  g_signal_connect(item, "activate", G_CALLBACK(onQuitItem), &chosen);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return true;
}

}  // namespace agent

#else

namespace agent {
bool runTray(const TraySpec&) { return false; }
}  // namespace agent

#endif
