#include "sync/cleanup/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/files/fs.h"
#include "base/text/json.h"
#include "base/text/utf8.h"
#include "sync/media/paths.h"

namespace framewell::sync::cleanup {

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 2> MEDIA_FOLDERS{"data", "velto-preview-images"};
constexpr std::array<std::string_view, 5> ROOT_MEDIA_EXTENSIONS{"mp4", "wav", "jpg", "jpeg", "png"};

bool one_of(std::string_view text, auto const& choices) {
  for (std::string_view choice : choices)
    if (text == choice) return true;
  return false;
}

// The part after the last dot of a name that has one, as ffprobe-free code reads it.
bool has_root_media_extension(const std::string& name) {
  if (!utf8::is_valid(name)) return false;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return one_of(std::string_view(name).substr(dot + 1), ROOT_MEDIA_EXTENSIONS);
}

bool vanished(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

struct Walk {
  std::uint64_t total = 0;
  std::error_code error;
  stdfs::path error_path;

  void add(std::uint64_t bytes) {
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes;
  }

  // False once an error other than a vanished entry stopped the walk.
  bool fail_unless_vanished(const std::error_code& found, const stdfs::path& where) {
    if (!found || vanished(found)) return true;
    error = found;
    error_path = where;
    return false;
  }

  bool count_file(const stdfs::path& path) {
    std::error_code found;
    const auto status = stdfs::symlink_status(path, found);
    if (found) return fail_unless_vanished(found, path);
    if (!stdfs::is_regular_file(status)) return true;
    const auto size = stdfs::file_size(path, found);
    if (found) return fail_unless_vanished(found, path);
    add(size);
    return true;
  }

  // Every regular file below `dir`, links never followed.
  bool count_tree(const stdfs::path& dir) {
    std::error_code found;
    stdfs::directory_iterator it(dir, found);
    if (found) return fail_unless_vanished(found, dir);
    for (; it != stdfs::directory_iterator(); it.increment(found)) {
      const stdfs::path entry = it->path();
      const auto status = it->symlink_status(found);
      if (found) {
        if (!fail_unless_vanished(found, entry)) return false;
        found.clear();
        continue;
      }
      if (stdfs::is_directory(status)) {
        if (!count_tree(entry)) return false;
      } else if (stdfs::is_regular_file(status)) {
        if (!count_file(entry)) return false;
      }
    }
    return fail_unless_vanished(found, dir);
  }
};

}  // namespace

Result<std::uint64_t> get_recording_disk_usage() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  const stdfs::path root = *home / ".screenpipe";

  Walk walk;
  std::error_code found;
  stdfs::directory_iterator it(root, found);
  if (found) {
    if (vanished(found)) return std::uint64_t{0};
    return fail("Could not measure recording storage: {}: {}", root.string(), found.message());
  }
  for (; it != stdfs::directory_iterator(); it.increment(found)) {
    const stdfs::path entry = it->path();
    const std::string name = entry.filename().string();
    const auto status = it->symlink_status(found);
    bool going = true;
    if (found) {
      going = walk.fail_unless_vanished(found, entry);
      found.clear();
    } else if (stdfs::is_directory(status)) {
      if (utf8::is_valid(name) && one_of(name, MEDIA_FOLDERS)) going = walk.count_tree(entry);
    } else if (has_root_media_extension(name)) {
      going = walk.count_file(entry);
    }
    if (!going) break;
  }
  if (!walk.error) walk.fail_unless_vanished(found, root);
  if (walk.error)
    return fail("Could not measure recording storage: {}: {}", walk.error_path.string(),
                walk.error.message());
  return walk.total;
}

bool is_allowed_cleanup_path(const stdfs::path& path) {
  auto home = fs::home_dir();
  if (!home) return false;
  std::error_code error;
  const stdfs::path root = stdfs::canonical(*home / ".screenpipe", error);
  if (error) return false;
  const stdfs::path resolved = stdfs::canonical(path, error);
  if (!error) return media_state::lies_inside(resolved, root);
  if (!vanished(error)) return false;
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return false;
  const stdfs::path resolved_parent = stdfs::canonical(parent, error);
  if (error) return false;
  return media_state::lies_inside(resolved_parent, root);
}

namespace {

class FolderHandle {
 public:
  explicit FolderHandle(int fd) : fd_(fd) {}
  FolderHandle(FolderHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderHandle& operator=(FolderHandle&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FolderHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// `path` below `root`, compared lexically, as the components after it; nullopt when it does
// not lie strictly below it or climbs out with "..".
std::optional<std::vector<std::string>> components_below(const stdfs::path& path,
                                                         const stdfs::path& root) {
  const stdfs::path normal = path.lexically_normal();
  auto at = normal.begin();
  for (const auto& part : root.lexically_normal()) {
    if (part.empty()) continue;
    if (at == normal.end() || *at != part) return std::nullopt;
    ++at;
  }
  std::vector<std::string> parts;
  for (; at != normal.end(); ++at) {
    const std::string part = at->string();
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

std::string system_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

Result<std::optional<std::uint64_t>> remove_recording_file(const stdfs::path& path) {
  auto home = fs::home_dir();
  if (!home) return fail(std::move(home.error()));
  const stdfs::path root = *home / ".screenpipe";
  auto parts = components_below(path, root);
  if (!parts) {
    std::error_code error;
    const stdfs::path resolved_root = stdfs::canonical(root, error);
    if (!error) parts = components_below(path, resolved_root);
  }
  if (!parts) return fail("not inside .screenpipe");

  // The root itself may be the worker's link to another disk; everything below is not.
  FolderHandle folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return fail(system_text(errno));
  }
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    FolderHandle next(::openat(folder.get(), (*parts)[i].c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT) return std::optional<std::uint64_t>{};
      // ELOOP or ENOTDIR: a link or a file stands where a folder was.
      return fail("{}: {}", (*parts)[i], system_text(errno));
    }
    folder = std::move(next);
  }
  const std::string& name = parts->back();
  struct stat info {};
  if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return fail(system_text(errno));
  }
  if (!S_ISREG(info.st_mode)) return fail("not a regular file");
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) return std::optional<std::uint64_t>{};
    return fail(system_text(errno));
  }
  return std::optional<std::uint64_t>{static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace framewell::sync::cleanup
