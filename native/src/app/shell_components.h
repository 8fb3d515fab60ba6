// The shell's components as the page reaches them ("plugin:<component>|<operation>"): one
// router, installed at start-up, answering on the GTK thread.
#pragma once

#include "platform/shell/shell.h"

namespace framewell::app {

// Events ("plugin:event|listen", "plugin:event|unlisten") go to the shell's own listener
// registry; every other component call is refused with "Command {name} not allowed by ACL".
platform::shell::PluginRouter shell_components(platform::shell::EventListeners& listeners);

}  // namespace framewell::app
