// The program's window icon: the application logo at 32 x 32, RGBA (8 bits per channel,
// rows from the top, alpha not premultiplied). The tray shows it too.
#pragma once

#include <cstddef>

namespace framewell::app {

inline constexpr int WINDOW_ICON_SIZE = 32;
extern const unsigned char WINDOW_ICON_RGBA[WINDOW_ICON_SIZE * WINDOW_ICON_SIZE * 4];

}  // namespace framewell::app
