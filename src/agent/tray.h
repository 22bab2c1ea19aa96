// The tray icon: one menu item that ends the agent. Needs a graphical desktop; without one (or
// in a build without GTK) the tray ends at once.
#pragma once

#include <string>

namespace agent {

struct TraySpec {
  std::string tooltip;      // "Mirelok - <ProductVersion>"
  std::string itemTitle;    // "Fechar"
  std::string itemTooltip;  // "Sair da aplicação"
};

// Runs the tray's message loop on the calling thread. Returns true when a tray was shown and has
// ended (its item chosen, or the desktop session closed it), false at once when there is no
// desktop to show it on.
bool runTray(const TraySpec& traySpec);

}  // namespace agent
