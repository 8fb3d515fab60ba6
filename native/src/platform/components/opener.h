// The URL opener: hands an address the page may open (mail, telephone and web addresses,
// as the permission table's opener scope says) to the desktop's default program.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "platform/components/permission_table.h"

namespace framewell::platform::components::opener {

// The desktop's opener, found through PATH.
inline constexpr std::string_view OPENER_PROGRAM = "xdg-open";

// True when `url` matches one of the scope's allowed "url" patterns (globs, "*" matching any
// text including "/") and none of its denied ones.
bool url_in_scope(std::string_view url, const ComponentScope& scope);

// Starts `program url` directly (no shell reads the address), with the agent's standard
// input and output and none of its other open files, and returns without waiting; the
// finished process is collected by the main loop. Fails with "Failed to open url: <cause>"
// when the program cannot be started.
Result<void> spawn_opener(std::string_view program, std::string_view url);

// open_url {url} -> null, or "Not allowed to open url <url>" for an address outside the
// scope. reveal_item_in_dir is not offered: the page has no files to show.
Result<json::Json> call(std::string_view operation, const json::Json& arguments);

}  // namespace framewell::platform::components::opener
