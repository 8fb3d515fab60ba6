// The commands read the page's arguments with the shared readers of base/arguments.h.
#pragma once

#include "base/arguments.h"

namespace framewell::commands {

using arguments::read_argument;
using arguments::read_argument_as;
using arguments::read_string_argument;

}  // namespace framewell::commands
