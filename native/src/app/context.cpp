/*
 * Fills the application context from constants compiled into the program and the few values its
 * build passes in. inner() sets up a local context, chooses the updater's address and key on the
 * way, and has parse_semantic_version() turn the version text into numbers. That parser throws
 * rather than return a partial version, so a malformed constant leaves inner() before the caller
 * gets a context.
 */
#include "app/context.h"

#include <charconv>
#include <stdexcept>

#include "app/runtime_settings.h"
#include "app/window_icon.h"

namespace framewell {

// The origins are deployment settings of this build.
const std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; "
    "connect-src 'self' https://*.realtime.velto.app wss://*.realtime.velto.app "
    "http://127.0.0.1:54321 ws://127.0.0.1:54321 http://127.0.0.1:55321 ws://127.0.0.1:55321 "
    "http://127.0.0.1:3001 http://localhost:3030 http://localhost:3001 "
    "https://workspace.velto.app https://dev.workspace.velto.app https://*.workspace.velto.app "
    "https://*.s3.amazonaws.com https://*.s3.eu-central-1.amazonaws.com "
    "https://storage.googleapis.com https://*.storage.googleapis.com "
    "https://*.ingest.sentry.io https://*.ingest.us.sentry.io; "
    "img-src 'self' data: asset: https://asset.localhost; "
    "style-src 'self'; "
    "script-src 'self'; "
    "worker-src 'self' blob:; "
    "frame-ancestors 'none'; "
    "base-uri 'self'";

// Moves one cursor through the text and fills the three parts in order, with a dot required before
// the second and third. "1.2" fails on the third pass, because the cursor is already at the end
// where a dot is due.
SemanticVersion parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  int* parts[] = {&version.major, &version.minor, &version.patch};
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t index = 0; index < 3; ++index) {
    if (index > 0) {
      if (cursor == end || *cursor != '.') throw std::invalid_argument("not a version");
      ++cursor;
    }
    // Reading stops at the first character that is not a digit: for "11.4.0" the first pass stores
    // 11 and leaves `next` on the dot.
    auto [next, error] = std::from_chars(cursor, end, *parts[index]);
    // A part with no digits, such as the middle of "1..2", and a number too large for int both end
    // here.
    if (error != std::errc() || next == cursor) throw std::invalid_argument("not a version");
    cursor = next;
  }
  // Text left after the third number is refused, so "1.2.3-beta" does not pass as 1.2.3.
  if (cursor != end) throw std::invalid_argument("not a version");
  return version;
}

namespace run {

ApplicationContext inner(const platform::shell::EmbeddedAssetTable& assets,
                         const app::BuildSettings& build) {
  ApplicationContext context;
  context.product_name = PRODUCT_NAME;
  context.identifier = APP_IDENTIFIER;
  context.window.label = "main";
  context.window.url = "index.html";
  context.window.title = PRODUCT_NAME;
  context.window.width = 560;
  context.window.height = 700;
  context.window.center = true;
  context.window.resizable = false;
  context.content_security_policy = CONTENT_SECURITY_POLICY;
  context.dev_url = "http://localhost:1420/";
  context.frontend_dist = "../dist";
  context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                   "icons/icon.icns", "icons/icon.ico"};
  context.external_bin = {"screenpipe-runtime/screenpipe", "screenpipe-runtime/ffmpeg",
                          "screenpipe-runtime/ffprobe"};
  // An empty updater_endpoint from the build selects the default address here, whereas the key is
  // settled by app::updater_pubkey().
  context.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {"velto-recorder"}}}}}},
      {"updater",
       {{"endpoints",
         {build.updater_endpoint.empty() ? app::DEFAULT_UPDATER_ENDPOINT : build.updater_endpoint}},
        {"pubkey", app::updater_pubkey(build.updater_pubkey)},
        {"windows", {{"installMode", "passive"}}}}},
  };
  context.assets = &assets;
  context.package = PackageIdentity{std::string(PRODUCT_NAME), parse_semantic_version(APP_VERSION),
                                    "you", "Velto Framewell", "velto-framewell"};
  // The icon is square, so one constant serves as both width and height.
  context.default_window_icon = {app::WINDOW_ICON_RGBA, app::WINDOW_ICON_SIZE,
                                 app::WINDOW_ICON_SIZE};
  return context;
}

}  // namespace run

}  // namespace framewell
