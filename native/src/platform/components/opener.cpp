#include "platform/components/opener.h"

#include <fnmatch.h>
#include <glib.h>
#include <spawn.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/arguments.h"

extern char** environ;

namespace framewell::platform::components::opener {

namespace {

bool matches_url_pattern(const std::vector<json::Json>& values, const std::string& url) {
  return std::ranges::any_of(values, [&](const json::Json& value) {
    auto pattern = value.find("url");
    return pattern != value.end() && pattern->is_string() &&
           ::fnmatch(pattern->get_ref<const std::string&>().c_str(), url.c_str(), 0) == 0;
  });
}

void collect_finished_child(GPid pid, gint /*status*/, gpointer /*data*/) {
  g_spawn_close_pid(pid);
}

}  // namespace

bool url_in_scope(std::string_view url, const ComponentScope& scope) {
  // fnmatch stops at a NUL; an address with one inside is never in scope.
  if (url.find('\0') != std::string_view::npos) return false;
  const std::string text(url);
  return matches_url_pattern(scope.allowed, text) && !matches_url_pattern(scope.denied, text);
}

Result<void> spawn_opener(std::string_view program, std::string_view url) {
  std::string program_text(program);
  std::string url_text(url);
  char* argv[] = {program_text.data(), url_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser must not inherit the agent's files, sockets or databases.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, program_text.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return fail("Failed to open url: {}", std::strerror(error));
  // Collected by the main loop when it exits, so no zombie stays and no thread waits.
  g_child_watch_add(pid, collect_finished_child, nullptr);
  return {};
}

Result<json::Json> call(std::string_view operation, const json::Json& arguments) {
  if (operation != "open_url") return fail("plugin:opener|{} is not available", operation);
  auto url = arguments::read_string_argument(arguments, "url", operation);
  if (!url) return fail(std::move(url.error()));
  const ComponentScope* scope = CommandPermissionTable::get().component_scope("opener");
  if (scope == nullptr || !url_in_scope(*url, *scope)) {
    return fail("Not allowed to open url {}", *url);
  }
  if (auto opened = spawn_opener(OPENER_PROGRAM, *url); !opened) {
    return fail(std::move(opened.error()));
  }
  return json::Json();
}

}  // namespace framewell::platform::components::opener
