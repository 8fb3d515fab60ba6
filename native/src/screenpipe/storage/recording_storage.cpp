#include "screenpipe/storage/recording_storage.h"

#include <array>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"

namespace framewell::screenpipe {

namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 2> MEDIA_FOLDERS = {"data", "velto-preview-images"};
constexpr std::array<std::string_view, 5> LOOSE_MEDIA_EXTENSIONS = {"mp4", "wav", "jpg", "jpeg",
                                                                    "png"};

bool vanished(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory;
}

template <typename List>
bool listed(const List& list, std::string_view name) {
  for (auto entry : list) {
    if (entry == name) return true;
  }
  return false;
}

// One walk: the running total, and where it failed when it did.
struct Walk {
  std::uint64_t total = 0;
  std::error_code error;
  stdfs::path failed_at;

  // False on a real error; a vanished entry is skipped.
  bool check(const stdfs::path& where) {
    if (!error) return true;
    if (vanished(error)) {
      error.clear();
      return true;
    }
    failed_at = where;
    return false;
  }

  void add(std::uint64_t bytes) {
    total = bytes > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + bytes;
  }

  // A regular file's length (links are not followed).
  bool add_file(const stdfs::path& path) {
    auto status = stdfs::symlink_status(path, error);
    if (!check(path)) return false;
    if (!stdfs::is_regular_file(status)) return true;
    auto size = stdfs::file_size(path, error);
    if (!check(path)) return false;
    if (size != static_cast<std::uintmax_t>(-1)) add(size);
    return true;
  }

  // Every regular file below `folder`, at any depth, without following links.
  bool add_tree(const stdfs::path& folder) {
    stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::none, error);
    if (!check(folder)) return false;
    for (; it != stdfs::recursive_directory_iterator(); it.increment(error)) {
      if (!add_file(it->path())) return false;
    }
    return check(folder);
  }

  std::string failure() const {
    return fmt::format("Could not measure recording storage: {} at {}", error.message(),
                       failed_at.string());
  }
};

}  // namespace

Result<std::uint64_t> recording_disk_usage() {
  auto home = fs::home_dir();
  if (!home) return fail("Could not determine home directory");
  const auto root = *home / ".screenpipe";

  Walk walk;
  stdfs::directory_iterator it(root, walk.error);  // the root itself may be a link
  if (!walk.check(root)) return fail(walk.failure());
  for (; it != stdfs::directory_iterator(); it.increment(walk.error)) {
    const auto& path = it->path();
    auto status = stdfs::symlink_status(path, walk.error);
    if (!walk.check(path)) return fail(walk.failure());
    if (stdfs::is_directory(status)) {
      if (listed(MEDIA_FOLDERS, path.filename().string()) && !walk.add_tree(path)) {
        return fail(walk.failure());
      }
      continue;
    }
    // Loose files at the top count only as media; the database and state files do not.
    const auto extension = path.extension().string();
    if (extension.size() < 2 || !listed(LOOSE_MEDIA_EXTENSIONS, extension.substr(1))) continue;
    if (!walk.add_file(path)) return fail(walk.failure());
  }
  if (!walk.check(root)) return fail(walk.failure());
  return walk.total;
}

}  // namespace framewell::screenpipe
