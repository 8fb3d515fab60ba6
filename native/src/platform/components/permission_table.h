// Which operations of the shell's components the page may call, and from which window.
//
// The page reaches two kinds of native code: the program's own commands (the dispatcher in
// commands/, open to the page without any entry here) and component operations named
// "plugin:<component>|<operation>" (the key-value store, events, the URL opener, ...). Every
// component call is looked up here first; anything not granted to the calling window is
// refused with "Command <name> not allowed by ACL". The table is fixed at build time.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"

namespace framewell::platform::components {

inline constexpr std::string_view COMPONENT_PREFIX = "plugin:";

// Pages served from the program's own assets (local) or from outside addresses (remote).
enum class GrantContext { Local, Remote };

struct Grant {
  GrantContext context = GrantContext::Local;
  // Glob patterns ("*", "?", character classes) matched against the whole label.
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  // An entry of the command-scope map; no grant of this program has one.
  std::optional<std::size_t> scope;

  friend bool operator==(const Grant&, const Grant&) = default;
};

// Values handed to every operation of one component, for it to check its input against.
struct ComponentScope {
  std::vector<json::Json> allowed;
  std::vector<json::Json> denied;
};

class CommandPermissionTable {
 public:
  // The program's table, built on first use and never changed.
  static const CommandPermissionTable& get();

  // Every granted key ("plugin:store|load", ...) in byte order, with its grants.
  const std::map<std::string, std::vector<Grant>, std::less<>>& grants() const { return grants_; }

  // The grants of `key` that apply to a call from the program's own page in the window
  // and webview with these labels; empty when the call is refused (no key, or a denial).
  std::vector<Grant> resolve(std::string_view key, std::string_view window_label,
                             std::string_view webview_label) const;

  // The scope of a component ("opener"), or null when it has none.
  const ComponentScope* component_scope(std::string_view component) const;

 private:
  CommandPermissionTable();

  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  std::map<std::string, ComponentScope, std::less<>> component_scopes_;
};

// True for "plugin:..." names, which go to the components instead of the dispatcher.
bool is_component_call(std::string_view name);

// "Command <name> not allowed by ACL"
std::string refusal_text(std::string_view name);

// Succeeds when the program's table grants `name` to the page in window `window_label`
// (whose one webview carries the same label); fails with refusal_text otherwise.
Result<void> authorize(std::string_view name, std::string_view window_label);

}  // namespace framewell::platform::components
