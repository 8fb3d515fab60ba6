// The one version of the program: the project's version in the top CMakeLists.txt, which the
// build also hands to the page. Every place that names the version takes it from here.
#pragma once

#include <string_view>

#ifndef FRAMEWELL_VERSION
#error "FRAMEWELL_VERSION is defined by the build (native/CMakeLists.txt)"
#endif

namespace framewell {

inline constexpr std::string_view PROGRAM_VERSION = FRAMEWELL_VERSION;

}  // namespace framewell
