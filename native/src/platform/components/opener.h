// The URL opener: hands an address the page may open (mail, telephone and web addresses,
// as the permission table's opener scope says) to the desktop's default program.
#pragma once

#include <chrono>
#include <functional>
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

// How long the opener is given to fail. xdg-open that finds no browser exits non-zero well
// within this; one that found a browser usually exits 0 at once, or keeps running as the
// browser itself, and either is taken as success.
inline constexpr std::chrono::milliseconds OPENER_EXIT_BOUND{2000};

using Done = std::move_only_function<void(Result<void>)>;

// Starts `program url` directly (no shell reads the address), with the agent's standard
// input and output and none of its other open files, and returns without waiting. `done` is
// called once: at once with "Failed to open url: <cause>" when the program cannot be
// started; otherwise from the default main context, with "No browser could be opened for
// <url>: <program> exited with status N" when it ends non-zero within `bound`, and with
// success when it ends with 0 or is still running at `bound`. Nothing blocks: a child watch
// and a timeout on the default main context do the waiting, and the child watch collects
// the process whenever it ends. Call it on the thread that runs that context.
void open_url(std::string_view program, std::string_view url, std::chrono::milliseconds bound,
              Done done);

// open_url {url} -> null (through `reply`, as open_url above says, with OPENER_PROGRAM and
// OPENER_EXIT_BOUND), or "Not allowed to open url <url>" at once for an address outside the
// scope. reveal_item_in_dir is not offered: the page has no files to show.
using Reply = std::move_only_function<void(Result<json::Json>)>;
void call(std::string_view operation, const json::Json& arguments, Reply reply);

}  // namespace framewell::platform::components::opener
