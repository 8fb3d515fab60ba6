#include "base/fs.h"
#include "base/state_file.h"

#include "base/time.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace framewell::fs {

namespace {

std::string errno_text() {
  return std::strerror(errno);
}

using FileDescriptor = OwnedFd;

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return fail(failed_to("find the home folder", "HOME is not set"));
  }
  return std::filesystem::path(home);
}

Result<std::filesystem::path> config_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && *config == '/') return std::filesystem::path(config);
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / ".config";
}

Result<void> create_owner_only_dirs(const std::filesystem::path& dir) {
  const std::string action = fmt::format("create folder {}", dir.string());
  if (dir.empty()) return fail(failed_to(action, "the path is empty"));

  // Every prefix of the path, shortest first, so parents are made before children.
  std::vector<std::filesystem::path> prefixes;
  std::filesystem::path prefix;
  for (const auto& part : dir.lexically_normal()) {
    if (part.empty()) continue;  // the trailing element of "a/b/"
    prefix /= part;
    prefixes.push_back(prefix);
  }

  for (const auto& step : prefixes) {
    struct stat info {};
    if (::stat(step.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return fail(failed_to(action, fmt::format("{} is not a folder", step.string())));
      }
      continue;
    }
    if (errno != ENOENT) {
      return fail(failed_to(action, fmt::format("{}: {}", step.string(), errno_text())));
    }
    if (::mkdir(step.c_str(), 0700) != 0) {
      // Someone else made it in between; theirs, so its mode is left alone.
      if (errno == EEXIST && is_folder(step)) continue;
      return fail(failed_to(action, fmt::format("{}: {}", step.string(), errno_text())));
    }
    // mkdir's mode is filtered by the umask; set it outright so the result does not
    // depend on the environment the agent was started from.
    if (::chmod(step.c_str(), 0700) != 0) {
      return fail(failed_to(action, fmt::format("{}: {}", step.string(), errno_text())));
    }
  }
  return {};
}

Result<void> write_owner_only(const std::filesystem::path& path, std::string_view bytes) {
  const std::string action = fmt::format("write {}", path.string());
  FileDescriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (file.get() < 0) return fail(failed_to(action, errno_text()));
  // The open mode applies only to new files (and passes through the umask); an
  // existing file keeps its old mode unless it is changed here.
  if (::fchmod(file.get(), 0600) != 0) return fail(failed_to(action, errno_text()));

  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(failed_to(action, errno_text()));
    }
    written += static_cast<std::size_t>(count);
  }
  if (file.close() != 0) return fail(failed_to(action, errno_text()));
  return {};
}

namespace {

// Everything left to read from `fd`, at most `max_bytes`; the failure is the bare cause.
Result<std::string> read_rest(int fd, std::size_t size_hint, std::uint64_t max_bytes) {
  std::string content;
  char buffer[64 * 1024];
  try {
    content.reserve(size_hint);
    for (;;) {
      const ssize_t count = ::read(fd, buffer, sizeof buffer);
      if (count < 0) {
        if (errno == EINTR) continue;
        return fail(errno_text());
      }
      if (count == 0) break;
      // A file may grow while it is read.
      if (content.size() + static_cast<std::size_t>(count) > max_bytes) {
        return fail("larger than {} bytes", max_bytes);
      }
      content.append(buffer, static_cast<std::size_t>(count));
    }
  } catch (const std::exception&) {
    // Only growing the text throws here (std::bad_alloc, std::length_error).
    return fail("too large to hold in memory ({} bytes)", std::max(size_hint, content.size()));
  }
  return content;
}

// `fd` is a regular file (open_regular_file checked it).
Result<std::string> read_open_state_file(int fd, std::uint64_t max_bytes) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_text());
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    return fail("larger than {} bytes", max_bytes);
  }
  return read_rest(fd, static_cast<std::size_t>(info.st_size), max_bytes);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const std::string action = fmt::format("read {}", path.string());
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.get() < 0) return fail(failed_to(action, errno_text()));

  std::size_t size_hint = 0;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
    size_hint = static_cast<std::size_t>(info.st_size);
  }
  auto content = read_rest(file.get(), size_hint, std::numeric_limits<std::uint64_t>::max());
  if (!content) return fail(failed_to(action, content.error()));
  return content;
}

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

int OwnedFd::close() {
  const int result = ::close(fd_);
  fd_ = -1;
  return result;
}

std::string_view file_kind(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISLNK(mode)) return "is a symbolic link";
  if (S_ISFIFO(mode)) return "is a FIFO";
  if (S_ISDIR(mode)) return "is a folder";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
  if (S_ISSOCK(mode)) return "is a socket";
  return "is no regular file";
}

std::expected<OwnedFd, OpenRefusal> open_regular_file(const std::filesystem::path& path, int flags,
                                                      Sharing sharing, mode_t create_mode) {
  const auto system_failure = [&path](bool opened) {
    const int error = errno;
    std::string text = std::strerror(error);
    // The system's texts for what the open refuses by its flags ("Too many levels of
    // symbolic links" for a link at the end, "No such device or address" for a FIFO no
    // one reads, "Is a directory") do not say what is there: that is looked up for them.
    struct stat info {};
    if (!opened &&
        (error == ELOOP || error == ENXIO || error == EISDIR || error == ENODEV ||
         error == EOPNOTSUPP) &&
        ::lstat(path.c_str(), &info) == 0) {
      // Without following, ELOOP means a link stood at the path's end when it was opened,
      // even when a file has taken its place since.
      if (!S_ISREG(info.st_mode))
        text = file_kind(info.st_mode);
      else if (error == ELOOP)
        text = file_kind(S_IFLNK);
    }
    return std::unexpected(OpenRefusal{error, std::move(text)});
  };
  OwnedFd file{::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, create_mode)};
  if (!file.valid()) return system_failure(false);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return system_failure(true);
  if (!S_ISREG(info.st_mode))
    return std::unexpected(OpenRefusal{0, std::string(file_kind(info.st_mode))});
  if (sharing == Sharing::SoleAndOurs) {
    if (info.st_nlink != 1)
      return std::unexpected(OpenRefusal{0, fmt::format("has {} links", info.st_nlink)});
    if (info.st_uid != ::geteuid())
      return std::unexpected(OpenRefusal{0, "belongs to another user"});
  }
  // Opened without waiting only in case it was no regular file: a regular file is then
  // read and written as the caller asked, blocking unless it said otherwise.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status == -1 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
      return system_failure(true);
  }
  return file;
}

Result<std::string> read_state_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return fail(std::move(file.error().text));
  return read_open_state_file(file->get(), max_bytes);
}

Result<std::optional<std::string>> read_state_file_if_present(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) {
    // Nothing there, or no folder where one should be: no file can be at the path.
    if (file.error().error == ENOENT || file.error().error == ENOTDIR)
      return std::optional<std::string>();
    return fail(std::move(file.error().text));
  }
  auto content = read_open_state_file(file->get(), max_bytes);
  if (!content) return fail(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

namespace {

constexpr std::string_view KEPT_MARK = ".kept-";

// "<name>.kept-": what every file kept aside for `path` starts with.
std::string kept_prefix(const std::filesystem::path& path) {
  return path.filename().string() + std::string(KEPT_MARK);
}

}  // namespace

bool is_kept_aside_name(std::string_view file_name) {
  return file_name.find(KEPT_MARK) != std::string_view::npos;
}

std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> kept;
  const std::string prefix = kept_prefix(path);
  std::error_code error;
  std::filesystem::directory_iterator entries(path.parent_path(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (name.starts_with(prefix)) kept.push_back(entries->path());
  }
  // The names differ only from the time on, which is written to sort as it happened; a
  // second file of one millisecond ("...unparsable-2") sorts after the first.
  std::sort(kept.begin(), kept.end());
  return kept;
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why) {
  // Basic format, so the name holds no ':' and sorts by time.
  std::string stamp = time::format_rfc3339(time::system_now(), 3, time::UtcSuffix::Z);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::filesystem::path folder = path.parent_path();
  std::filesystem::path kept;
  for (int attempt = 1;; ++attempt) {
    kept = folder / fmt::format("{}{}.{}{}", kept_prefix(path), stamp, why,
                                attempt == 1 ? std::string() : fmt::format("-{}", attempt));
    // Never over another file, an earlier kept one included.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST || attempt >= 1000) {
      return fail("could not keep {} aside as {}: {}", path.string(), kept.string(), errno_text());
    }
  }
  std::vector<std::filesystem::path> all = kept_aside(path);
  if (all.size() > KEPT_ASIDE_MAX) {
    all.resize(all.size() - KEPT_ASIDE_MAX);
    for (const auto& old : all) {
      if (old == kept) continue;
      std::error_code ignored;
      std::filesystem::remove(old, ignored);
    }
  }
  return kept;
}

Result<void> make_owner_only_dir(const std::filesystem::path& dir) {
  if (auto made = create_owner_only_dirs(dir); !made) return made;
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(errno_text());
  if (!S_ISDIR(info.st_mode)) return fail("{} is not a folder", dir.string());
  if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("{}: {}", dir.string(), errno_text());
  }
  return {};
}

}  // namespace framewell::fs
