#include "platform/components/updater.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/arguments.h"
#include "base/files/fs.h"
#include "base/files/state_file.h"
#include "base/time/time.h"
#include "http/client.h"
#include "http/signing_secrets.h"
#include "http/url.h"

namespace framewell::platform::components::updater {

namespace fs = std::filesystem;

namespace {

Result<std::string> decode_base64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    auto value = kAlphabet.find(c);
    if (value == std::string_view::npos || padding > 0) return fail("invalid base64 text");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (padding > 2) return fail("invalid base64 text");
  return out;
}

// The second line of a base64-wrapped two-line block, decoded, checked to start with the
// "Ed" algorithm tag and to be `length` bytes long.
Result<std::string> block_payload(std::string_view wrapped, std::size_t length,
                                  std::string_view what) {
  auto block = decode_base64(wrapped);
  if (!block) return fail("Invalid {}: {}", what, block.error());
  auto first_break = block->find('\n');
  if (first_break == std::string::npos) return fail("Invalid {}: missing comment line", what);
  auto rest = std::string_view(*block).substr(first_break + 1);
  auto line = rest.substr(0, rest.find('\n'));
  auto payload = decode_base64(line);
  if (!payload || payload->size() != length || !payload->starts_with("Ed")) {
    return fail("Invalid {}: not an Ed25519 block", what);
  }
  return *payload;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (auto at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

struct ParsedVersion {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
  std::string build;
};

bool numeric(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A number of the version's core: digits only, no leading zero (so "010" cannot pass for 10
// in one comparison and for something else in another), and within 64 bits instead of
// wrapping round to a small number.
std::optional<std::uint64_t> core_number(std::string_view text) {
  if (!numeric(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Dot-separated identifiers of a pre-release or build part: none empty, letters, digits and
// hyphens only; numeric pre-release identifiers carry no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  for (auto part : split(text, '.')) {
    if (part.empty() ||
        part.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
            std::string_view::npos) {
      return false;
    }
    if (pre_release && numeric(part) && part.size() > 1 && part.front() == '0') return false;
  }
  return true;
}

// Outside text in a failure text: quoted, and cut short when long.
std::string shown(std::string_view text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return fmt::format("{:?}", text);
  return fmt::format("{:?}...", text.substr(0, kShown));
}

Result<ParsedVersion> parse_version(std::string_view whole) {
  ParsedVersion parsed;
  std::string_view text = whole;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    if (!valid_identifiers(text.substr(plus + 1), false)) {
      return fail("Invalid version {}", shown(whole));
    }
    parsed.build = std::string(text.substr(plus + 1));
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    if (!valid_identifiers(text.substr(dash + 1), true))
      return fail("Invalid version {}", shown(whole));
    for (auto part : split(text.substr(dash + 1), '.')) parsed.pre.emplace_back(part);
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.size() != 3) return fail("Invalid version {}", shown(whole));
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = core_number(parts[i]);
    if (!value) return fail("Invalid version {}", shown(whole));
    parsed.core[i] = *value;
  }
  return parsed;
}

int compare_identifier(std::string_view a, std::string_view b) {
  bool an = numeric(a);
  bool bn = numeric(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::optional<std::string> utc_date(const json::Json& manifest) {
  auto found = manifest.find("pub_date");
  if (found == manifest.end() || !found->is_string()) return std::nullopt;
  auto parsed = time::parse_rfc3339(found->get<std::string>());
  if (!parsed) return std::nullopt;
  return time::format_rfc3339_shortest(*parsed, time::UtcSuffix::PlusZero);
}

std::string text_field(const json::Json& object, std::string_view key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// rwxr-xr-x at most, and rw-r--r-- for a file entry that records no mode.
constexpr mode_t kInstalledPermissionMask = 0755;
constexpr mode_t kInstalledFileDefault = 0644;
// A folder the archive does not describe (a parent of its entries, the top).
constexpr mode_t kInstalledFolderDefault = 0755;

// A folder of the release: what the archive records, without group and other write, and
// always open to its owner, who unpacks into it now and removes it when the next release
// replaces it.
mode_t installed_folder_mode(mode_t recorded) {
  const mode_t bits = recorded & kInstalledPermissionMask;
  return bits == 0 ? kInstalledFolderDefault : (bits | S_IRWXU);
}

// Sets the mode of the folder `path` (never through a link), whatever the umask made it.
Result<void> set_folder_mode(const fs::path& path, mode_t mode) {
  framewell::fs::OwnedFd folder{
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (!folder.valid() || ::fchmod(folder.get(), mode) != 0) {
    return fail("Failed to unpack the update: {}: {}", path.string(), std::strerror(errno));
  }
  return {};
}

// Writes the current entry of `zip` to the new file `target`. The file is made owner-only
// and gets its final mode only once written: nobody else can open it for writing meanwhile.
Result<void> unpack_file(unzFile zip, const fs::path& target, std::string_view name, mode_t mode) {
  framewell::fs::OwnedFd out{
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (!out.valid()) {
    // Two entries for one file: which of them would be installed is not for the archive to
    // leave open.
    if (errno == EEXIST)
      return fail("Update archive holds {} twice; the release was refused", shown(name));
    return fail("Failed to unpack the update: {}: {}", target.string(), std::strerror(errno));
  }
  if (unzOpenCurrentFile(zip) != UNZ_OK) return fail("Failed to read the update archive");
  std::array<char, 64 * 1024> buffer{};
  int read = 0;
  bool written = true;
  while (written && (read = unzReadCurrentFile(zip, buffer.data(), buffer.size())) > 0) {
    std::string_view piece(buffer.data(), static_cast<std::size_t>(read));
    while (written && !piece.empty()) {
      ssize_t count = ::write(out.get(), piece.data(), piece.size());
      if (count < 0 && errno == EINTR) continue;
      written = count > 0;
      if (written) piece.remove_prefix(static_cast<std::size_t>(count));
    }
  }
  bool crc_ok = unzCloseCurrentFile(zip) == UNZ_OK;
  if (read < 0 || !crc_ok || !written) return fail("Failed to unpack the update archive");
  if (::fchmod(out.get(), mode) != 0 || out.close() != 0) {
    return fail("Failed to unpack the update: {}: {}", target.string(), std::strerror(errno));
  }
  return {};
}

// Unpacks into the folder `into`, which exists and is empty.
Result<void> extract_zip(const fs::path& archive, const fs::path& into) {
  unzFile zip = unzOpen64(archive.c_str());
  if (zip == nullptr) return fail("Failed to open the update archive");
  struct Closer {
    unzFile zip;
    ~Closer() { unzClose(zip); }
  } closer{zip};
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    std::array<char, 4096> name{};
    if (unzGetCurrentFileInfo64(zip, &info, name.data(), name.size() - 1, nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
      return fail("Failed to read the update archive");
    }
    fs::path relative = fs::path(name.data()).lexically_normal();
    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..") {
      return fail("Update archive entry {:?} leaves the application folder", name.data());
    }
    fs::path target = into / relative;
    // The Unix mode the archive records (upper 16 bits), type bits included.
    const auto unix_mode = static_cast<mode_t>(info.external_fa >> 16);
    if (S_ISLNK(unix_mode)) {
      // A release holds no links: one could point the new folder at anything on the disk.
      return fail("Update archive entry {:?} is a symbolic link; releases hold none", name.data());
    }
    // Every folder made here gets its mode set outright: under a umask of 000 the installed
    // program's folders would otherwise be open to everyone's writes.
    const bool folder = std::string_view(name.data()).ends_with('/');
    if (auto made = framewell::fs::create_dirs_with_mode(folder ? target : target.parent_path(),
                                                         kInstalledFolderDefault);
        !made) {
      return fail("Failed to unpack the update: {}", made.error());
    }
    if (folder) {
      if (auto set = set_folder_mode(target, installed_folder_mode(unix_mode)); !set) return set;
      continue;
    }
    // Keep the executable bits the archive records, never write access for group or others:
    // the installed program must be changeable by its owner only.
    const mode_t recorded = unix_mode & kInstalledPermissionMask;
    if (auto unpacked =
            unpack_file(zip, target, name.data(), recorded != 0 ? recorded : kInstalledFileDefault);
        !unpacked) {
      return unpacked;
    }
  }
  return {};
}

// The reply's declared body size; none when it is missing or unreadable (a chunked reply).
std::optional<std::uint64_t> content_length_of(const http_client::Response& reply) {
  auto header = reply.header("content-length");
  if (!header || header->empty()) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), length);
  if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
  return length;
}

}  // namespace

Result<Config> config_from_settings(const json::Json& settings, std::string current_version,
                                    fs::path app_dir) {
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty() ||
      !endpoints->front().is_string()) {
    return fail("Updater has no endpoint configured");
  }
  Config config;
  config.endpoint = endpoints->front().get<std::string>();
  config.pubkey = text_field(settings, "pubkey");
  config.current_version = std::move(current_version);
  config.target = current_target();
  config.app_dir = std::move(app_dir);
  return config;
}

fs::path running_app_dir() {
  std::error_code error;
  auto exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : exe.parent_path();
}

Result<void> check_release_folder(const fs::path& app_dir) {
  std::error_code error;
  // The marker itself, not what it may point at: a link to a marker elsewhere would make any
  // folder pass for a release's.
  if (app_dir.empty() || !app_dir.is_absolute() ||
      !fs::is_regular_file(fs::symlink_status(app_dir / RELEASE_MARKER, error))) {
    return fail(std::string(NOT_A_RELEASE_FOLDER));
  }
  return {};
}

std::string current_target() {
  utsname name{};
  if (uname(&name) != 0) return "linux-x86_64";
  return fmt::format("linux-{}", name.machine);
}

Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto left = parse_version(a);
  if (!left) return fail(std::move(left.error()));
  auto right = parse_version(b);
  if (!right) return fail(std::move(right.error()));
  if (left->core != right->core) return left->core < right->core ? -1 : 1;
  // A pre-release is lower than the plain release of the same numbers.
  if (left->pre.empty() != right->pre.empty()) return left->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < left->pre.size() && i < right->pre.size(); ++i) {
    if (int c = compare_identifier(left->pre[i], right->pre[i]); c != 0) return c;
  }
  if (left->pre.size() != right->pre.size()) return left->pre.size() < right->pre.size() ? -1 : 1;
  int build = left->build.compare(right->build);
  return build < 0 ? -1 : (build == 0 ? 0 : 1);
}

UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

Result<void> UpdaterBuilder::header(std::string name, std::string value) {
  auto bad_name = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
  if (bad_name || value.find_first_of("\r\n") != std::string::npos) {
    return fail("Invalid header {:?}", name);
  }
  headers_.push_back({std::move(name), std::move(value)});
  return {};
}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

UpdaterBuilder& UpdaterBuilder::cancel(std::stop_token token) {
  cancel_ = std::move(token);
  return *this;
}

Result<Updater> Updater::build(UpdaterBuilder builder) {
  if (http_client::check_https_unless_loopback(builder.config_.endpoint) !=
      http_client::AddressCheck::Allowed) {
    return fail("Update endpoint must use https (or http to a loopback host)");
  }
  if (builder.config_.pubkey.empty()) {
    return fail("Updates are turned off: no public key is configured to verify them (set {})",
                PUBKEY_VARIABLE);
  }
  return Updater(std::move(builder));
}

Result<std::shared_ptr<PendingUpdate>> Updater::check() const {
  const auto& config = builder_.config_;
  auto client = http_client::direct_client();
  if (!client) return fail(std::move(client.error()));
  http_client::Request request("GET", config.endpoint);
  request.with_timeout(builder_.timeout_).with_cancel(builder_.cancel_);
  for (const auto& header : builder_.headers_) request.with_header(header.name, header.value);
  auto reply = client->send(request);
  if (!reply) return fail("Update check failed: {}", reply.error().message);
  if (reply->status == 204) return nullptr;
  if (reply->status < 200 || reply->status > 299) {
    return fail("Update check failed: server answered {}",
                http_client::status_with_reason(reply->status));
  }
  auto body = reply->bytes();
  if (!body) return fail("Update check failed: {}", body.error());
  return read_manifest(*body);
}

Result<std::shared_ptr<PendingUpdate>> Updater::read_manifest(std::string_view body) const {
  const auto& config = builder_.config_;
  auto manifest = json::parse(body);
  if (!manifest || !manifest->is_object()) return fail("Update manifest is not a JSON object");
  auto version = text_field(*manifest, "version");
  if (!version.empty() && version.front() == 'v') version.erase(0, 1);
  if (auto valid = parse_version(version); !valid) {
    return fail("Update manifest: {}", valid.error());
  }
  bool counts = false;
  if (builder_.comparator_) {
    counts = builder_.comparator_(config.current_version, version);
  } else {
    auto order = compare_versions(version, config.current_version);
    if (!order) return fail(std::move(order.error()));
    counts = *order > 0;
  }
  if (!counts) return nullptr;

  auto platforms = manifest->find("platforms");
  if (platforms == manifest->end() || !platforms->is_object() ||
      !platforms->contains(config.target)) {
    return fail("Update manifest has no artifact for platform {}", config.target);
  }
  const auto& artifact = (*platforms)[config.target];
  auto update = std::shared_ptr<PendingUpdate>(new PendingUpdate());
  update->url_ = text_field(artifact, "url");
  update->signature_ = text_field(artifact, "signature");
  if (update->url_.empty() || update->signature_.empty()) {
    return fail("Update manifest artifact for {} lacks its url or signature", config.target);
  }
  update->config_ = config;
  update->current_version_ = config.current_version;
  update->version_ = version;
  update->date_ = utc_date(*manifest);
  if (auto notes = manifest->find("notes"); notes != manifest->end() && notes->is_string()) {
    update->body_ = notes->get<std::string>();
  }
  update->raw_json_ = std::move(*manifest);
  return update;
}

// The download's file beside the application folder, written piece by piece as the reply
// arrives; removed when this goes, whatever happened.
class PendingUpdate::StagedArchive {
 public:
  static Result<std::unique_ptr<StagedArchive>> create(fs::path path) {
    // A file left by an earlier run is never reused: this one is ours from its first byte.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail("Failed to stage the update archive: {}", std::strerror(errno));
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("Failed to stage the update archive: {}", std::strerror(errno));
    return std::unique_ptr<StagedArchive>(new StagedArchive(std::move(path), fd));
  }
  ~StagedArchive() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StagedArchive(const StagedArchive&) = delete;
  StagedArchive& operator=(const StagedArchive&) = delete;

  Result<void> append(std::string_view piece) const {
    while (!piece.empty()) {
      ssize_t written = ::write(fd_, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) return fail("Failed to stage the update archive: {}", std::strerror(errno));
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // The signature is checked over the file as written, mapped rather than read into memory.
  Result<void> verify(std::string_view signature, std::string_view pubkey) const {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
      return fail("Failed to read the update archive: {}", std::strerror(errno));
    }
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size == 0) return verify_signature({}, signature, pubkey);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (mapped == MAP_FAILED) {
      return fail("Failed to read the update archive: {}", std::strerror(errno));
    }
    auto verified = verify_signature(std::string_view(static_cast<const char*>(mapped), size),
                                     signature, pubkey);
    ::munmap(mapped, size);
    return verified;
  }

  // Opens the very file that was checked, even if its name now points elsewhere.
  fs::path checked_file() const { return fmt::format("/proc/self/fd/{}", fd_); }

 private:
  StagedArchive(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_;
};

PendingUpdate::PendingUpdate() = default;

PendingUpdate::~PendingUpdate() {
  stop_.request_stop();
}

Result<void> PendingUpdate::download(EventSink& events, std::string_view event_name,
                                     std::stop_token shutdown) {
  std::scoped_lock lock(mutex_);
  verified_archive_.reset();
  // The archive is staged beside the folder: beside a folder that is not a release's (or, with
  // no folder known, in the working directory) it would be a stray file of up to 512 MiB.
  if (auto own = check_release_folder(config_.app_dir); !own) return own;
  if (http_client::check_https_unless_loopback(url_) != http_client::AddressCheck::Allowed) {
    return fail("Update artifact address must use https (or http to a loopback host)");
  }
  auto client = http_client::direct_client();
  if (!client) return fail(std::move(client.error()));
  auto staged = StagedArchive::create(staged_archive_path(config_.app_dir));
  if (!staged) return fail(std::move(staged.error()));
  const std::uint64_t limit = config_.max_archive_bytes;
  http_client::Request request("GET", url_);
  request.with_cancel(stop_.get_token()).with_max_body_bytes(limit);
  bool started = false;
  bool declared_too_large = false;
  auto start = [&](std::optional<std::uint64_t> content_length) {
    started = true;
    events.emit(event_name,
                json::Json{{"event", "Started"},
                           {"data",
                            {{"contentLength", content_length ? json::Json(*content_length)
                                                              : json::Json(nullptr)}}}});
  };
  request.on_headers = [&](const http_client::Response& headers) {
    if (headers.status < 200 || headers.status > 299) return;
    auto content_length = content_length_of(headers);
    declared_too_large = content_length && *content_length > limit;
    start(content_length);
  };
  request.body_sink = [&](std::string_view piece) -> Result<void> {
    // A refusal's body is not the archive; the status alone tells the failure.
    if (!started) return {};
    if (declared_too_large) return fail("the reply body is larger than {} bytes", limit);
    return (*staged)->append(piece);
  };
  request.on_body_piece = [&](std::string_view piece) {
    if (!started) return;
    events.emit(event_name,
                json::Json{{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
  };
  auto reply = client->with_cancel(std::move(shutdown)).send(request);
  if (!reply) {
    return fail("Update download failed: {}",
                http_client::SigningSecrets::of_address(url_).mask(reply.error().message));
  }
  if (reply->status < 200 || reply->status > 299) {
    return fail("Update download failed: server answered {}",
                http_client::status_with_reason(reply->status));
  }
  if (reply->body_error) return fail("Update download failed: {}", *reply->body_error);
  if (auto verified = (*staged)->verify(signature_, config_.pubkey); !verified) {
    return fail(std::move(verified.error()));
  }
  events.emit(event_name, json::Json{{"event", "Finished"}});
  verified_archive_ = std::move(*staged);
  return {};
}

Result<void> PendingUpdate::install() {
  std::scoped_lock lock(mutex_);
  if (!verified_archive_) return fail("Update has not been downloaded");
  if (auto own = check_release_folder(config_.app_dir); !own) return own;
  auto installed = replace_folder(verified_archive_->checked_file(), config_.app_dir,
                                  {version_, config_.target, config_.current_version});
  // Installed: the staged archive has served its purpose and goes.
  if (installed) verified_archive_.reset();
  return installed;
}

Result<void> verify_signature(std::string_view bytes, std::string_view signature,
                              std::string_view pubkey) {
  auto key = block_payload(pubkey, 2 + 8 + 32, "update public key");
  if (!key) return fail(std::move(key.error()));
  auto sig = block_payload(signature, 2 + 8 + 64, "update signature");
  if (!sig) return fail(std::move(sig.error()));
  if (key->substr(2, 8) != sig->substr(2, 8)) {
    return fail("Update signature was made with another key");
  }
  auto raw_key = reinterpret_cast<const unsigned char*>(key->data() + 10);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw_key, 32);
  if (pkey == nullptr) return fail("Invalid update public key");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  int verified =
      context != nullptr && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1
          ? EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(sig->data() + 10), 64,
                             reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())
          : 0;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  if (verified != 1) return fail("Update signature does not verify; the update was refused");
  return {};
}

namespace {

fs::path folder_of(const fs::path& app_dir) {
  fs::path folder = app_dir.lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

}  // namespace

fs::path staged_archive_path(const fs::path& app_dir) {
  fs::path archive_file = folder_of(app_dir);
  archive_file += ".update.zip";
  return archive_file;
}

Result<void> check_release_marker(std::string_view text, const ExpectedRelease& expected) {
  auto refused = [](std::string cause) -> Result<void> {
    return fail("Update archive's {} {}; the release was refused", RELEASE_MARKER, cause);
  };
  auto marker = json::parse_strict(text);
  if (!marker) return refused(fmt::format("does not parse: {}", marker.error()));
  if (!marker->is_object()) return refused("is not a JSON object");
  std::array<std::string, 3> values;
  const std::array<std::string_view, 3> names{"product", "platform", "version"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto found = marker->find(names[i]);
    if (found == marker->end()) return refused(fmt::format("names no {}", names[i]));
    if (!found->is_string()) return refused(fmt::format("{} is not text", names[i]));
    values[i] = found->get<std::string>();
  }
  const auto& [product, platform, version] = values;
  if (product != RELEASE_PRODUCT) {
    return refused(fmt::format("is for {}, not {}", shown(product), RELEASE_PRODUCT));
  }
  if (platform != expected.platform) {
    return refused(fmt::format("is for platform {}, not {}", shown(platform), expected.platform));
  }
  auto offered = compare_versions(version, expected.version);
  if (!offered) return refused(std::move(offered.error()));
  if (*offered != 0) {
    return refused(
        fmt::format("says version {}, not the offered {}", shown(version), expected.version));
  }
  // Updates only go forward: an older signed release offered under a newer number, or the
  // running one again, is never installed.
  auto newer = compare_versions(version, expected.running_version);
  if (!newer) return refused(std::move(newer.error()));
  if (*newer <= 0) {
    return fail(
        "Update archive holds version {}, not newer than the running {}; the release was "
        "refused",
        version, expected.running_version);
  }
  return {};
}

namespace {

// The unpacked release's own word on what it is, read as bytes from outside.
Result<void> check_unpacked_marker(const fs::path& staging, const ExpectedRelease& expected) {
  const fs::path marker = staging / RELEASE_MARKER;
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(marker, error))) {
    // Installed, it would turn every later update off: the folder would no longer be a
    // release folder.
    return fail(std::string(NOT_A_RELEASE_ARCHIVE));
  }
  auto text = framewell::fs::read_state_file(marker, MAX_RELEASE_MARKER_BYTES);
  if (!text) {
    return fail("Update archive's {} cannot be read: {}; the release was refused", RELEASE_MARKER,
                text.error());
  }
  return check_release_marker(*text, expected);
}

// The mode of the installed folder itself: the one it replaces keeps its owner's choice
// (a private 0700 stays private) without group or other write.
mode_t installed_top_mode(const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return kInstalledFolderDefault;
  }
  return (info.st_mode & kInstalledPermissionMask) | S_IRWXU;
}

}  // namespace

Result<void> replace_folder(const fs::path& archive, const fs::path& app_dir,
                            const ExpectedRelease& expected) {
  fs::path folder = folder_of(app_dir);
  fs::path staging = folder;
  staging += ".update-new";
  std::error_code error;
  fs::remove_all(staging, error);
  // Owner-only while it is unpacked, so nobody else can reach into it; its final mode is set
  // just before the swap.
  if (::mkdir(staging.c_str(), S_IRWXU) != 0) {
    return fail("Failed to unpack the update: {}: {}", staging.string(), std::strerror(errno));
  }
  auto unpacked = set_folder_mode(staging, S_IRWXU);
  if (unpacked) unpacked = extract_zip(archive, staging);
  if (unpacked) unpacked = check_unpacked_marker(staging, expected);
  if (unpacked) unpacked = set_folder_mode(staging, installed_top_mode(folder));
  if (!unpacked) {
    fs::remove_all(staging, error);
    return fail(std::move(unpacked.error()));
  }
  // One rename swaps the folders, so a crash leaves either the old or the new one in place.
  if (!fs::exists(folder)) {
    fs::rename(staging, folder, error);
    if (error) return fail("Failed to install the update: {}", error.message());
    return {};
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    auto cause = std::strerror(errno);
    fs::remove_all(staging, error);
    return fail("Failed to install the update: {}", cause);
  }
  fs::remove_all(staging, error);  // now the previous version
  return {};
}

Result<json::Json> call(std::string_view operation, const json::Json& args, ResourceTable& table,
                        EventSink& events, std::stop_token shutdown) {
  const bool download = operation == "download" || operation == "download_and_install";
  const bool install = operation == "install" || operation == "download_and_install";
  if (!download && !install) return fail("plugin:updater|{} is not available", operation);
  auto rid = arguments::read_argument_as<ResourceId>(args, "rid", operation, json::read_u32);
  if (!rid) return fail(std::move(rid.error()));
  auto update = table.get<PendingUpdate>(*rid);
  if (!update) return fail(std::move(update.error()));
  std::string event_name = std::string(DOWNLOAD_EVENT);
  if (auto event = args.find("event"); event != args.end() && event->is_string()) {
    event_name = event->get<std::string>();
  }
  // Every operation writes beside the folder (the staged archive, the unpacked release), so
  // each is refused before it starts when the folder is not a release folder.
  if (auto own = check_release_folder((*update)->app_dir()); !own) {
    return fail(std::move(own.error()));
  }
  if (download) {
    if (auto done = (*update)->download(events, event_name, shutdown); !done) {
      return fail(std::move(done.error()));
    }
  }
  if (install) {
    if (shutdown.stop_requested()) return fail("Update install cancelled: the program is ending");
    if (auto done = (*update)->install(); !done) return fail(std::move(done.error()));
  }
  return json::Json(nullptr);
}

}  // namespace framewell::platform::components::updater
