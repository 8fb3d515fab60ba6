// The content-security policy the page is served with, completed for one HTML page: the
// script hashes of the page's build go to script-src, style hashes to style-src, so the
// browser runs exactly the scripts the program carries.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/shell/assets.h"

namespace framewell::platform::shell {

// `policy` is "directive source ...; directive ..."; each hash is appended to its kind's
// directive, which is added at the end when the policy has none.
std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

}  // namespace framewell::platform::shell
