/*
 * Builds the fixed table of component operations the page may call and answers lookups in it. The
 * constructor joins lists of component and operation names into "plugin:<component>|<operation>"
 * keys, each holding one or two grants, and stores the opener's address patterns separately. A
 * call check runs from authorize through the shared table's resolve to the label matching in
 * applies; an empty result becomes the refusal text. A name that was never listed is refused
 * simply because its key isn't found. Once built, the table is only read, so lookups need no lock.
 */
#include "platform/components/permission_table.h"

#include <fnmatch.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace framewell::platform::components {

namespace {

// A component's operations that the page may call, and how many identical grants each
// holds. Some operations come in twice, from two permission sets that both include them;
// the second grant changes no decision.
struct ComponentGrants {
  // Views of string literals, which live as long as the program, so nothing here owns text.
  std::string_view component;
  std::vector<std::string_view> single;
  std::vector<std::string_view> doubled;
};

// Each entry reads component, single, doubled. The array size must follow the entries: one too
// many doesn't compile, while a size left too large adds an entry with no operations, which yields
// no key. The counts in the table's test change along with this list.
const std::array<ComponentGrants, 15>& granted_operations() {
  static const std::array<ComponentGrants, 15> operations{{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "supports_multiple_windows", "version"},
       {}},
      {"deep-link", {"get_current"}, {}},
      {"event", {}, {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"opener", {"reveal_item_in_dir"}, {"open_url"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}, {}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {}},
      {"process", {"exit", "restart"}, {}},
      {"resources", {"close"}, {}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
        "reset", "save", "set", "values"},
       {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {}},
      // The window's default set (doubled) plus four single operations the page may use to
      // raise or hide its own window.
      {"window",
       {"close", "hide", "set_focus", "show"},
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  }};
  return operations;
}

// Every grant of this program: the page served from the program's own assets, in the
// window "main".
Grant main_window_grant() {
  // In field order: context, window patterns, webview patterns, scope. With no webview patterns,
  // only the window label can make this grant apply.
  return Grant{GrantContext::Local, {"main"}, {}, std::nullopt};
}

// False for an empty pattern list, so a grant without patterns of one kind gets nothing from that
// kind. The label is copied because fnmatch needs NUL-terminated text, which a string_view doesn't
// promise.
bool matches_any(const std::vector<std::string>& patterns, std::string_view label) {
  const std::string text(label);
  return std::ranges::any_of(patterns, [&](const std::string& pattern) {
    // No FNM_PATHNAME or FNM_PERIOD: labels are plain names, and the whole label must match.
    return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
  });
}

// One matching label is enough, window or webview, but the context must be Local: a Remote grant
// never applies here, whatever its patterns say.
bool applies(const Grant& grant, std::string_view window_label, std::string_view webview_label) {
  return grant.context == GrantContext::Local &&
         (matches_any(grant.window_patterns, window_label) ||
          matches_any(grant.webview_patterns, webview_label));
}

}  // namespace

CommandPermissionTable::CommandPermissionTable() {
  for (const ComponentGrants& component : granted_operations()) {
    // "store" and "load" give "plugin:store|load", the same text the page sends as the call's
    // name.
    auto key = [&](std::string_view operation) {
      return fmt::format("{}{}|{}", COMPONENT_PREFIX, component.component, operation);
    };
    for (std::string_view operation : component.single) {
      grants_[key(operation)] = {main_window_grant()};
    }
    // Assignment replaces what the key held, so an operation put in both lists of one component
    // would end with these two grants, not three.
    for (std::string_view operation : component.doubled) {
      grants_[key(operation)] = {main_window_grant(), main_window_grant()};
    }
  }
  // The page may open mail, telephone and web addresses, and nothing else (no file: or
  // custom schemes that would start local programs).
  component_scopes_["opener"] =
      ComponentScope{{json::Json{{"url", "mailto:*"}}, json::Json{{"url", "tel:*"}},
                      json::Json{{"url", "http://*"}}, json::Json{{"url", "https://*"}}},
                     {}};
}

// Built on the first call; the language makes that initialisation happen once even when threads
// race for it. The reference stays valid until static objects are destroyed at exit.
const CommandPermissionTable& CommandPermissionTable::get() {
  static const CommandPermissionTable table;
  return table;
}

// The key is compared as whole text, case included, without globbing; only the labels are matched
// against patterns. The result holds copies of the grants, two for "plugin:window|title" called
// from "main".
std::vector<Grant> CommandPermissionTable::resolve(std::string_view key,
                                                   std::string_view window_label,
                                                   std::string_view webview_label) const {
  // Denials come first so that they win over any grant. A Local denial refuses the key in every
  // window, since its label patterns aren't consulted.
  if (auto denied = denied_.find(key); denied != denied_.end()) {
    for (const Grant& denial : denied->second) {
      if (denial.context == GrantContext::Local) return {};
    }
  }
  std::vector<Grant> applying;
  if (auto found = grants_.find(key); found != grants_.end()) {
    for (const Grant& grant : found->second) {
      if (applies(grant, window_label, webview_label)) applying.push_back(grant);
    }
  }
  return applying;
}

// The pointer leads into the table's own map and stays valid as long as the table, because entries
// aren't changed after construction. Null means that no scope is recorded, not that the component
// is unknown: "store" has grants but no scope.
const ComponentScope* CommandPermissionTable::component_scope(std::string_view component) const {
  auto found = component_scopes_.find(component);
  return found == component_scopes_.end() ? nullptr : &found->second;
}

// Looks at the prefix alone, case-sensitively; whether the rest names a real operation is left to
// authorize.
bool is_component_call(std::string_view name) {
  return name.starts_with(COMPONENT_PREFIX);
}

std::string refusal_text(std::string_view name) {
  return fmt::format("Command {} not allowed by ACL", name);
}

// The label is passed twice because the window's one webview shares it. Only emptiness counts, so
// one grant and two decide alike. A component's scope isn't consulted here:
// "plugin:opener|open_url" passes whatever address it carries, and the address is checked
// separately.
Result<void> authorize(std::string_view name, std::string_view window_label) {
  if (CommandPermissionTable::get().resolve(name, window_label, window_label).empty()) {
    return fail(refusal_text(name));
  }
  return {};
}

}  // namespace framewell::platform::components
