// The self-update component: asks the configured endpoint for the release manifest, keeps
// an offered release as a pending update record in the page's resource table, streams its
// archive with progress into a file beside the application folder (never whole in memory,
// and at most Config::max_archive_bytes), checks the file's Ed25519 signature against the
// configured public key before anything is unpacked, and on Linux swaps the application
// folder for the archive's content in one rename.
//
// The manifest ("/download/latest.json"):
//   {"version": "1.2.3", "notes": "text", "pub_date": "RFC 3339",
//    "platforms": {"linux-x86_64": {"url": "https://...zip", "signature": "..."}}}
// "notes" and "pub_date" may be missing. "signature" is the base64 text of a two-line
// block ("untrusted comment: ..." then base64 of "Ed", the 8-byte key id and the 64-byte
// signature of the archive); the public key is the same kind of block holding "Ed", the
// key id and the 32-byte key.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text/json.h"
#include "platform/components/resources.h"
#include "platform/events.h"

namespace framewell::platform::components::updater {

// The environment variable that holds the public key updates must be signed with (the
// block described above). Without a key, checks and installs are refused.
inline constexpr const char* PUBKEY_VARIABLE = "VELTO_UPDATER_PUBKEY";

inline constexpr std::uint64_t MAX_ARCHIVE_BYTES = 512ULL * 1024 * 1024;

struct Config {
  std::string endpoint;
  std::string pubkey;
  std::string current_version;
  // The manifest's platform key of this build, e.g. "linux-x86_64".
  std::string target;
  // The folder the install replaces: the one holding the running program, and only when it
  // is a release folder (check_release_folder).
  std::filesystem::path app_dir;
  // A download stops with a failure past this size: a release is a fraction of it, and a
  // server that never stops sending must not fill the disk.
  std::uint64_t max_archive_bytes = MAX_ARCHIVE_BYTES;
};

// Reads the "updater" component settings ({"endpoints": [url], "pubkey": text}).
Result<Config> config_from_settings(const json::Json& settings, std::string current_version,
                                    std::filesystem::path app_dir);

// The folder of the running executable; empty when the system cannot say (never the
// working directory: an update replaces this folder whole).
std::filesystem::path running_app_dir();

// The file every release folder carries beside the executable. An update replaces a folder
// only when it holds this file: a copy put into a shared folder (~/.local/bin) would
// otherwise take every other file there with it.
inline constexpr std::string_view RELEASE_MARKER = "velto-recorder-release.json";
inline constexpr std::string_view NOT_A_RELEASE_FOLDER =
    "This copy was not installed from a release folder; updates are off";
// Passes when `app_dir` is an absolute folder that holds RELEASE_MARKER as a regular file
// (a link to one is refused);
// fails with NOT_A_RELEASE_FOLDER otherwise.
Result<void> check_release_folder(const std::filesystem::path& app_dir);
// An update archive is a release folder's content, so it carries the marker at its top.
inline constexpr std::string_view NOT_A_RELEASE_ARCHIVE =
    "Update archive holds no velto-recorder-release.json; the release was refused";

// The manifest key of this machine: "linux-x86_64", "linux-aarch64", ...
std::string current_target();

// <0, 0, >0 as `a` is lower, equal or higher in semantic-version order (major, minor,
// patch, pre-release identifiers, then build metadata compared as text). Unparsable
// versions fail.
Result<int> compare_versions(std::string_view a, std::string_view b);

// Whether `offered` counts against `current`.
using VersionComparator = std::function<bool(std::string_view current, std::string_view offered)>;

struct Header {
  std::string name;
  std::string value;
};

// An update-check builder: the configuration plus the caller's request settings.
class UpdaterBuilder {
 public:
  explicit UpdaterBuilder(Config config) : config_(std::move(config)) {}
  UpdaterBuilder& timeout(std::chrono::milliseconds limit);
  // Fails for a name or value that cannot travel in a header.
  Result<void> header(std::string name, std::string value);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  UpdaterBuilder& cancel(std::stop_token token);

 private:
  friend class Updater;
  Config config_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(30)};
  std::vector<Header> headers_;
  VersionComparator comparator_;
  std::stop_token cancel_;
};

class PendingUpdate;

class Updater {
 public:
  // Fails when the endpoint does not pass the https-or-loopback check or no key is set.
  static Result<Updater> build(UpdaterBuilder builder);
  // Fetches the manifest: nullptr when no release counts.
  Result<std::shared_ptr<PendingUpdate>> check() const;
  // The manifest a check received, read as the check reads it: nullptr when no release
  // counts.
  Result<std::shared_ptr<PendingUpdate>> read_manifest(std::string_view body) const;

 private:
  explicit Updater(UpdaterBuilder builder) : builder_(std::move(builder)) {}
  UpdaterBuilder builder_;
};

// The record of an offered release. Releasing it ("plugin:resources|close") or dropping the
// last hold cancels a download in flight.
class PendingUpdate : public Resource {
 public:
  ~PendingUpdate() override;

  const std::string& current_version() const { return current_version_; }
  const std::string& version() const { return version_; }
  // UTC, "+00:00", fraction only when not zero; nullopt when absent or unreadable.
  const std::optional<std::string>& date() const { return date_; }
  const std::optional<std::string>& body() const { return body_; }
  const json::Json& raw_json() const { return raw_json_; }
  // The folder an install replaces.
  const std::filesystem::path& app_dir() const { return config_.app_dir; }

  // Refused with NOT_A_RELEASE_FOLDER, before anything is written, unless app_dir() is a
  // release folder. Downloads the archive, emitting {"event": "Started", "data": {"contentLength":
  // n|null}} once the reply's headers arrive (null when it declares no size), {"event": "Progress",
  // "data": {"chunkLength": n}} per piece and {"event": "Finished"} on `event_name` once the
  // signature verifies. A second call downloads again. Closing the record or `shutdown`
  // stops it within about a second.
  Result<void> download(EventSink& events, std::string_view event_name,
                        std::stop_token shutdown = {});
  // Replaces the application folder with the downloaded, verified archive's content.
  Result<void> install();
  void on_close() override { stop_.request_stop(); }

 private:
  friend class Updater;
  // Defined where StagedArchive is complete: some compilers (clang) need its destructor here.
  PendingUpdate();

  Config config_;
  std::string current_version_;
  std::string version_;
  std::optional<std::string> date_;
  std::optional<std::string> body_;
  json::Json raw_json_;
  std::string url_;
  std::string signature_;
  std::stop_source stop_;
  std::mutex mutex_;
  // The staged archive whose signature verified, held open so that the bytes unpacked are
  // the bytes checked; removed when the record goes.
  class StagedArchive;
  std::unique_ptr<StagedArchive> verified_archive_;
};

// Checks `signature` (the block described above) of `bytes` against `pubkey`.
Result<void> verify_signature(std::string_view bytes, std::string_view signature,
                              std::string_view pubkey);

// What an update archive must say of itself in its RELEASE_MARKER ({"product", "version",
// "platform"}, written by the release step) to be installed: the signature covers the
// archive alone, so the manifest's version is believed only when the signed release names it
// too.
struct ExpectedRelease {
  // The version the manifest offered.
  std::string version;
  // Config::target.
  std::string platform;
  // Config::current_version: what is installed must be newer.
  std::string running_version;
};
inline constexpr std::string_view RELEASE_PRODUCT = "velto-recorder";
// A marker is a line of JSON; anything near this size is not one.
inline constexpr std::uint64_t MAX_RELEASE_MARKER_BYTES = 64 * 1024;

// Passes when `text` is a JSON object whose "product" is RELEASE_PRODUCT, whose "platform"
// is expected.platform and whose "version" equals expected.version and is newer than
// expected.running_version, all compared by compare_versions; fails with a text that says
// which of them does not hold.
Result<void> check_release_marker(std::string_view text, const ExpectedRelease& expected);

// Where a download is staged: beside `app_dir`, as "<folder>.update.zip".
std::filesystem::path staged_archive_path(const std::filesystem::path& app_dir);

// Unpacks the zip archive file `archive` next to `app_dir` and swaps it in with one rename;
// the old folder is removed afterwards. Entries that would leave the folder, symbolic link
// entries, two entries for one file, an archive without RELEASE_MARKER at its top and one
// whose marker fails check_release_marker are refused, with nothing replaced. Files keep the
// permission bits the archive records without group and other write (0644 when it records
// none); folders likewise, always open to their owner (0755 when not recorded), and the
// folder itself keeps the mode of the one it replaces without group and other write. Modes
// are set outright, whatever the umask.
Result<void> replace_folder(const std::filesystem::path& archive,
                            const std::filesystem::path& app_dir, const ExpectedRelease& expected);

// The event a download reports on when the call names none.
inline constexpr std::string_view DOWNLOAD_EVENT = "app-update-download";

// "plugin:updater|<operation>": download {rid, event?}, install {rid},
// download_and_install {rid, event?}; null when done. Blocks for the whole download, so the
// shell runs it off its main thread; `shutdown` cancels it. The page releases the record
// with "plugin:resources|close".
Result<json::Json> call(std::string_view operation, const json::Json& args, ResourceTable& table,
                        EventSink& events, std::stop_token shutdown = {});

}  // namespace framewell::platform::components::updater
