// The URL opener: hands an address the page may open (mail, telephone and web addresses,
// as the permission table's opener scope says) to the desktop's default program.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/components/permission_table.h"
#include "platform/events.h"

namespace framewell::platform::components::opener {

// The desktop's opener, found through PATH.
inline constexpr std::string_view OPENER_PROGRAM = "xdg-open";

// True when `url` matches one of the scope's allowed "url" patterns (globs, "*" matching any
// text including "/") and none of its denied ones.
bool url_in_scope(std::string_view url, const ComponentScope& scope);

// How long the opener is given to fail before its call is answered. xdg-open that finds no
// browser exits non-zero well within this; one that found a browser usually exits 0 at
// once, or keeps running as the browser itself, and either is answered as success. A
// browser that refuses to start can take longer than this to fail (Chromium took about
// three seconds), so the child stays watched after the answer: see LateFailure.
inline constexpr std::chrono::milliseconds OPENER_EXIT_BOUND{2000};

// The event the page gets when an opener already answered as success ends non-zero later:
// {"url": <the address>, "error": "No browser could be opened for <url>: <program> exited
// with status N"}. The page's browser sign-in waits for up to five minutes for a browser
// that will never come otherwise; with this it can offer the e-mail and password at once.
inline constexpr std::string_view OPENER_FAILED_EVENT = "opener-failed";

using Done = std::move_only_function<void(Result<void>)>;
// Given the failure text when the program ends non-zero (or by a signal) after `done` was
// answered with success.
using LateFailure = std::move_only_function<void(std::string)>;

// Starts `program url` directly (no shell reads the address), with the agent's standard
// input and output, none of its other open files and its environment without the secrets
// (environment::child_environment), and returns without waiting. `done` is called once: at
// once with "Failed to open url: <cause>" when the program cannot be started; otherwise from
// the default main context, with "No browser could be opened for <url>: <program> exited
// with status N" when it ends non-zero within `bound`, and with success when it ends with 0
// or is still running at `bound`. After that answer the program stays watched until it
// ends, and `late` (when given) is called from the same context if it then ends non-zero.
// Nothing blocks: a child watch and a timeout on the default main context do the waiting,
// and the child watch, which owns the run, collects the process whenever it ends. Call it
// on the thread that runs that context.
void open_url(std::string_view program, std::string_view url, std::chrono::milliseconds bound,
              Done done, LateFailure late = nullptr);

// open_url {url} -> null (through `reply`, as open_url above says, with OPENER_PROGRAM and
// OPENER_EXIT_BOUND), or "Not allowed to open url <url>" at once for an address outside the
// scope. A later failure goes to `events` as OPENER_FAILED_EVENT (when given; it must stay
// valid while the default main context is run, as the shell's sink does). reveal_item_in_dir
// is not offered: the page has no files to show.
using Reply = std::move_only_function<void(Result<json::Json>)>;
void call(std::string_view operation, const json::Json& arguments, Reply reply,
          EventSink* events = nullptr);

}  // namespace framewell::platform::components::opener
