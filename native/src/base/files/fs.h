// Where the agent's files live and how they are created. Paths are resolved at call
// time from HOME and XDG_CONFIG_HOME, so tests can move everything into a temporary home.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace framewell::fs {

// $HOME (failing when unset or empty).
Result<std::filesystem::path> home_dir();
// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config.
Result<std::filesystem::path> config_dir();

// Creates the folder and missing parents; the folders created are owner-only (0700).
Result<void> create_owner_only_dirs(const std::filesystem::path& dir);

// Writes the whole file, created or truncated as owner-only (0600), without syncing.
Result<void> write_owner_only(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// A descriptor closed when its owner goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this owns nothing afterwards.
  int release();
  // Closes now, so a late write failure (reported by close) is not lost; close's result.
  int close();

 private:
  int fd_ = -1;
};

// Who else may reach a file open_regular_file opens.
enum class Sharing {
  Any,
  // Exactly one link and owned by the effective user: through a second (hard) link another
  // user's file, or a file kept elsewhere, would be what we write.
  SoleAndOurs,
};

struct OpenRefusal {
  // The system's errno when open or fstat failed; 0 when the file opened and was refused.
  int error = 0;
  // The bare cause: what the file is when it is no regular file ("is a symbolic link", "is a
  // FIFO", "is a folder", "is a device", "is a socket"), "has 2 links", "belongs to another
  // user", or the system's text.
  std::string text;
};

// What a file of this mode is, said as a refusal says it ("is a FIFO", ...); empty for a
// regular file.
std::string_view file_kind(mode_t mode);

// The one way the agent opens a file another process could have put something in place of.
// `flags` is the access and creation part (O_RDONLY, O_WRONLY | O_APPEND | O_CREAT, ...);
// a created file gets `create_mode`. The open never goes through a symbolic link at the
// path's end and never waits: a FIFO opens, or fails, at once instead of waiting for its
// other end. Whatever opened is then kept only when it is a regular file (and, with
// Sharing::SoleAndOurs, has one link and is ours). The descriptor is close-on-exec, and
// blocking unless `flags` asks O_NONBLOCK.
std::expected<OwnedFd, OpenRefusal> open_regular_file(const std::filesystem::path& path, int flags,
                                                      Sharing sharing = Sharing::Any,
                                                      mode_t create_mode = 0600);

// Creates the folder and missing parents, each folder created with exactly `mode`
// whatever the umask (folders already there are left as they are).
Result<void> create_dirs_with_mode(const std::filesystem::path& dir, mode_t mode);

// An advisory lock on a file of ours, held while it lives, that serialises whatever replaces or
// moves that file (its saves, keep_aside) across our processes and threads: without it, where
// rename cannot refuse to replace, a save landing between keep_aside's check of the file and
// its removal of the old name would be the file removed. The lock is an open-file-description
// lock (flock where those are refused) on "<name>.lock" beside the file, owner-only (0600),
// never followed through a link; the holder removes that file as it lets go, so none stays
// beside the file but one left by a holder that was killed, which the next holder takes over.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_file(const std::filesystem::path& file);
  FileLock(OwnedFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  void release();

  OwnedFd fd_;
  std::filesystem::path path_;
};

// Waits for and takes the lock of `file` (which need not exist). Fails when the lock file
// cannot be made or is no regular file of ours alone; the failure is the bare cause.
Result<FileLock> lock_file(const std::filesystem::path& file);

// The lock file of `file`: "<name>.lock" beside it.
std::filesystem::path lock_file_path(const std::filesystem::path& file);

}  // namespace framewell::fs
