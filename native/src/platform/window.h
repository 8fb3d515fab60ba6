// The application's windows as the rest of the agent sees them: looked up by label, shown
// and focused. Deep links raise the window "main" so the worker sees what the link started.
// The shell carries the requests out later on its own thread; a failure only means the
// window did not come to the front, so callers may ignore it.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

namespace framewell::platform {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";

class Window {
 public:
  virtual ~Window() = default;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
};

class Windows {
 public:
  virtual ~Windows() = default;
  // Null when no window has that label (not created yet, or closed).
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
};

}  // namespace framewell::platform
