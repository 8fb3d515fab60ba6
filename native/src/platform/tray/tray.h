// The status-bar icon with its menu (ayatana AppIndicator; the desktop shows the menu on a
// click and other programs reach it over D-Bus through com.canonical.dbusmenu). The
// indicator has no tooltip, so its title carries the text a tooltip would.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace framewell::platform::tray {

struct MenuItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  // Unique per application; names the indicator on the bus.
  std::string id;
  std::string title;
  // RGBA pixels (8 bits per channel, rows from the top), width * height * 4 bytes.
  const unsigned char* icon_rgba = nullptr;
  int icon_width = 0;
  int icon_height = 0;
  std::vector<MenuItem> items;
  // Called on the GTK thread with the chosen item's id.
  std::function<void(const std::string& id)> on_menu;
};

class Tray {
 public:
  virtual ~Tray() = default;
};

// GTK thread. Fails with "no default icon" without an icon, or with the reason the icon
// file or the indicator could not be made.
Result<std::unique_ptr<Tray>> setup_tray(TrayConfig config);

}  // namespace framewell::platform::tray
