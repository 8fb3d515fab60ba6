#include "platform/components/opener.h"

#include <fnmatch.h>
#include <glib.h>
#include <spawn.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/arguments.h"
#include "base/child_environment.h"
#include "observability/log.h"

namespace framewell::platform::components::opener {

namespace {

constexpr std::string_view LOG_TARGET = "framewell_poc_lib::opener";

bool matches_url_pattern(const std::vector<json::Json>& values, const std::string& url) {
  return std::ranges::any_of(values, [&](const json::Json& value) {
    auto pattern = value.find("url");
    return pattern != value.end() && pattern->is_string() &&
           ::fnmatch(pattern->get_ref<const std::string&>().c_str(), url.c_str(), 0) == 0;
  });
}

// One opener run, owned by its child watch: the watch always fires, so it frees this.
struct Run {
  std::string program;
  std::string url;
  Done done;  // empty once answered
  LateFailure late;
  guint bound_source = 0;
};

void answer(Run& run, Result<void> outcome) {
  if (!run.done) return;
  Done done = std::move(run.done);
  run.done = nullptr;
  done(std::move(outcome));
}

std::string failure_text(const Run& run, gint status) {
  // A signal counts as a failure too; its number is shown the way a shell shows it.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return fmt::format("No browser could be opened for {}: {} exited with status {}", run.url,
                     run.program, code);
}

void child_finished(GPid pid, gint status, gpointer data) {
  std::unique_ptr<Run> run(static_cast<Run*>(data));
  g_spawn_close_pid(pid);
  const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run->done) {
    // The bound passed first and the call was answered with success; a failure now is still
    // one the page waits on (a browser that took longer than the bound to give up).
    if (succeeded) return;
    std::string failure = failure_text(*run, status);
    observability::log_warn(LOG_TARGET, "The URL opener {} failed after it was taken as opened",
                            run->program);
    if (run->late) run->late(std::move(failure));
    return;
  }
  g_source_remove(run->bound_source);
  if (succeeded) return answer(*run, {});
  answer(*run, fail(failure_text(*run, status)));
}

gboolean bound_passed(gpointer data) {
  Run& run = *static_cast<Run*>(data);
  run.bound_source = 0;
  // Still running: it found something to hand the address to. The child watch stays and
  // collects the process when it ends.
  answer(run, {});
  return G_SOURCE_REMOVE;
}

}  // namespace

bool url_in_scope(std::string_view url, const ComponentScope& scope) {
  // fnmatch stops at a NUL; an address with one inside is never in scope.
  if (url.find('\0') != std::string_view::npos) return false;
  const std::string text(url);
  return matches_url_pattern(scope.allowed, text) && !matches_url_pattern(scope.denied, text);
}

void open_url(std::string_view program, std::string_view url, std::chrono::milliseconds bound,
              Done done, LateFailure late) {
  std::string program_text(program);
  std::string url_text(url);
  char* argv[] = {program_text.data(), url_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser must not inherit the agent's files, sockets or databases.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Nor the keys and tokens in its environment: a browser keeps what it is given.
  std::vector<std::string> variables = environment::child_environment();
  std::vector<char*> block = environment::as_environment_block(variables);
  pid_t pid = 0;
  const int error =
      ::posix_spawnp(&pid, program_text.c_str(), &actions, nullptr, argv, block.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return done(fail("Failed to open url: {}", std::strerror(error)));
  auto* run =
      new Run{std::move(program_text), std::move(url_text), std::move(done), std::move(late)};
  // Both wait on the main loop, so the thread that asked (the GTK main thread, for the
  // page) never blocks. The timeout is removed by the watch when the child ends first.
  run->bound_source = g_timeout_add(static_cast<guint>(bound.count()), bound_passed, run);
  g_child_watch_add(pid, child_finished, run);
}

void call(std::string_view operation, const json::Json& arguments, Reply reply, EventSink* events) {
  if (operation != "open_url") return reply(fail("plugin:opener|{} is not available", operation));
  auto url = arguments::read_string_argument(arguments, "url", operation);
  if (!url) return reply(fail(std::move(url.error())));
  const ComponentScope* scope = CommandPermissionTable::get().component_scope("opener");
  if (scope == nullptr || !url_in_scope(*url, *scope)) {
    return reply(fail("Not allowed to open url {}", *url));
  }
  LateFailure late;
  if (events != nullptr) {
    late = [events, url = *url](std::string failure) {
      events->emit(OPENER_FAILED_EVENT, json::Json{{"url", url}, {"error", std::move(failure)}});
    };
  }
  open_url(
      OPENER_PROGRAM, *url, OPENER_EXIT_BOUND,
      [reply = std::move(reply)](Result<void> opened) mutable {
        if (!opened) return reply(fail(std::move(opened.error())));
        reply(json::Json());
      },
      std::move(late));
}

}  // namespace framewell::platform::components::opener
