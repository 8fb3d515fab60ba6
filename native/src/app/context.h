// The application context: everything the shell takes from the build. The identity, the
// one window "main", the content-security policy, the bundle and component settings, the
// package identity, the window icon and the page's embedded files. All of it is constant
// except the updater's public key and manifest address, which the build may fix and the
// environment may set for the key (app/runtime_settings.h); nothing is read from a file.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "app/build_settings.h"
#include "base/text/json.h"
#include "base/version.h"
#include "platform/shell/assets.h"
#include "platform/shell/shell.h"

namespace framewell {

inline constexpr std::string_view APP_IDENTIFIER = "com.velto.velto-framewell";
inline constexpr std::string_view PRODUCT_NAME = "Velto Workspace";
inline constexpr std::string_view APP_VERSION = PROGRAM_VERSION;

// One line, nine directives. The loopback origins are the development services
// (127.0.0.1:54321, :55321 and :3001), the capture engine's local API (localhost:3030)
// and localhost:3001; everything else the page may reach is named by its https origin.
extern const std::string_view CONTENT_SECURITY_POLICY;

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageIdentity {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct ApplicationContext {
  std::string identifier;
  std::string product_name;
  platform::shell::WindowConfig window;
  std::string content_security_policy;
  // Development builds only; a release never uses it.
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  // Executables that travel with the program; the capture engine's folder is found from
  // the entry naming "screenpipe".
  std::vector<std::string> external_bin;
  // Settings of the shell's components, by component name.
  json::Json plugins;
  PackageIdentity package;
  const platform::shell::EmbeddedAssetTable* assets = nullptr;
  platform::shell::Icon default_window_icon;
};

// "11.4.0" -> {11, 4, 0}; throws std::invalid_argument for anything else.
SemanticVersion parse_semantic_version(std::string_view text);

namespace run {

// Builds the context around the page's table (which must outlive it) and the settings the
// program's build fixed. Throws only when a constant of the build fails to parse, which
// start-up turns into status 101.
ApplicationContext inner(const platform::shell::EmbeddedAssetTable& assets,
                         const app::BuildSettings& build = {});

}  // namespace run

}  // namespace framewell
