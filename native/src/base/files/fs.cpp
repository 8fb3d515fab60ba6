#include "base/files/fs.h"
#include "base/files/state_file.h"

#include "base/time/time.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <thread>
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
  return create_dirs_with_mode(dir, 0700);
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
Result<std::string> read_open_state_file(int fd, std::uint64_t max_bytes, FileIdentity* identity) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno_text());
  if (identity != nullptr) {
    *identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
  }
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

std::filesystem::path lock_file_path(const std::filesystem::path& file) {
  return file.parent_path() / (file.filename().string() + ".lock");
}

namespace {

// Whole-file write lock on `fd`, waiting for it: an open-file-description lock, so two
// threads of one process exclude each other as two processes do; flock where the filesystem
// refuses those. The failure is the system's text.
Result<void> wait_for_lock(int fd) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
    if (errno == EINTR) continue;
    if (errno != EINVAL && errno != ENOLCK && errno != EOPNOTSUPP) return fail(errno_text());
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return fail(errno_text());
    }
    return {};
  }
  return {};
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

Result<FileLock> lock_file(const std::filesystem::path& file) {
  const std::filesystem::path path = lock_file_path(file);
  // Each holder removes the lock file as it lets go: one that waited on a file removed
  // meanwhile holds nothing anyone else sees, and takes the lock again at the new file.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto opened = open_regular_file(path, O_RDWR | O_CREAT, Sharing::Any, 0600);
    if (!opened) return fail("{}: {}", path.string(), opened.error().text);
    struct stat held {};
    if (::fstat(opened->get(), &held) != 0) return fail("{}: {}", path.string(), errno_text());
    // Its holder let it go and removed it just as it was opened: take the next one.
    if (held.st_nlink == 0) continue;
    if (held.st_uid != ::geteuid()) return fail("{}: belongs to another user", path.string());
    // The umask may have narrowed the mode it was made with.
    if ((held.st_mode & 07777) != 0600 && ::fchmod(opened->get(), 0600) != 0)
      return fail("{}: {}", path.string(), errno_text());
    if (auto locked = wait_for_lock(opened->get()); !locked)
      return fail("{}: {}", path.string(), locked.error());
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && same_file(now, held))
      return FileLock(std::move(*opened), path);
  }
  return fail("{}: taken over again and again", path.string());
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

void FileLock::release() {
  if (!fd_.valid()) return;
  // Removed while held, and only while the name is still this lock's file, so no one who
  // takes the lock after this finds a file that another holder has.
  struct stat held {};
  struct stat now {};
  if (::fstat(fd_.get(), &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && same_file(held, now))
    ::unlink(path_.c_str());
  fd_.close();
}

Result<std::string> read_state_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    FileIdentity* identity) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) return fail(std::move(file.error().text));
  return read_open_state_file(file->get(), max_bytes, identity);
}

Result<std::optional<std::string>> read_state_file_if_present(const std::filesystem::path& path,
                                                              std::uint64_t max_bytes,
                                                              FileIdentity* identity) {
  auto file = open_regular_file(path, O_RDONLY);
  if (!file) {
    // Nothing there, or no folder where one should be: no file can be at the path.
    if (file.error().error == ENOENT || file.error().error == ENOTDIR)
      return std::optional<std::string>();
    return fail(std::move(file.error().text));
  }
  auto content = read_open_state_file(file->get(), max_bytes, identity);
  if (!content) return fail(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

namespace {

constexpr std::string_view KEPT_MARK = ".kept-";

// What a kept file's name says after "<name>.kept-".
struct KeptName {
  // The order it was kept in; 0 for the names of earlier versions, which carry none (they
  // were ordered by their time alone).
  std::uint64_t sequence = 0;
};

// Sequences have at most 18 digits, so one more than any of them still fits in 64 bits.
constexpr std::uint64_t KEPT_SEQUENCE_MAX = 999'999'999'999'999'999;

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_why_word(std::string_view why) {
  return !why.empty() && why.front() != '-' && std::all_of(why.begin(), why.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// "<UTC time>[-<sequence>].<why>", the time as "20260101T101010.123Z"; nothing for any
// other text. Earlier versions wrote no sequence and told a second file of one millisecond
// by "-2", "-3", ... after the word, which the word's own characters take in.
std::optional<KeptName> parse_kept_rest(std::string_view rest) {
  constexpr std::size_t STAMP = 20;  // "20260101T101010.123Z"
  if (rest.size() < STAMP) return std::nullopt;
  const std::string_view stamp = rest.substr(0, STAMP);
  if (!all_digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !all_digits(stamp.substr(9, 6)) ||
      stamp[15] != '.' || !all_digits(stamp.substr(16, 3)) || stamp[19] != 'Z') {
    return std::nullopt;
  }
  rest.remove_prefix(STAMP);
  KeptName parsed;
  if (rest.starts_with('-')) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(1, dot - 1);
    if (!all_digits(digits) || digits.front() == '0' || digits.size() > 18) return std::nullopt;
    const auto [end, error] =
        std::from_chars(digits.data(), digits.data() + digits.size(), parsed.sequence);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    rest.remove_prefix(dot);
  }
  if (!rest.starts_with('.') || !is_why_word(rest.substr(1))) return std::nullopt;
  return parsed;
}

// "<name>.kept-": what every file kept aside for `path` starts with.
std::string kept_prefix(const std::filesystem::path& path) {
  return path.filename().string() + std::string(KEPT_MARK);
}

// What stands at a name of the kept form, as the bound and the listing take it.
enum class KeptKind {
  // A regular file of ours: a kept copy, counted and bounded.
  Kept,
  // The empty file keep_aside makes at the new name where it can neither rename without
  // replacing nor link, renamed over at once; one is left only by a keep-aside killed in
  // between. It is told by what no kept copy has: no permission bits at all (every file of
  // ours is written 0600), no bytes, one link, ours. Never counted; the next keep-aside of
  // the path removes it.
  Placeholder,
  // Anything else (a link, a folder, another user's file): neither counted nor removed.
  Foreign,
};

constexpr mode_t PLACEHOLDER_MODE = 0;

KeptKind kept_kind(const struct stat& info) {
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return KeptKind::Foreign;
  if (info.st_size == 0 && (info.st_mode & 07777) == PLACEHOLDER_MODE && info.st_nlink == 1)
    return KeptKind::Placeholder;
  return KeptKind::Kept;
}

struct KeptFile {
  std::filesystem::path path;
  KeptName name;
  KeptKind kind = KeptKind::Foreign;
  FileIdentity identity;
};

// Every name of the kept form for `path`, whatever stands there, oldest first: by sequence,
// then by name (an earlier version's names sort by their time; two files of one sequence by
// theirs).
std::vector<KeptFile> list_kept_names(const std::filesystem::path& path) {
  std::vector<KeptFile> kept;
  const std::string prefix = kept_prefix(path);
  std::error_code error;
  std::filesystem::directory_iterator entries(path.parent_path(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto parsed = parse_kept_rest(std::string_view(name).substr(prefix.size()));
    if (!parsed) continue;
    KeptFile file{entries->path(), *parsed, KeptKind::Foreign, {}};
    struct stat info {};
    if (::lstat(file.path.c_str(), &info) == 0) {
      file.kind = kept_kind(info);
      file.identity = {static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
    }
    kept.push_back(std::move(file));
  }
  std::sort(kept.begin(), kept.end(), [](const KeptFile& a, const KeptFile& b) {
    if (a.name.sequence != b.name.sequence) return a.name.sequence < b.name.sequence;
    return a.path.filename() < b.path.filename();
  });
  return kept;
}

// The kept copies of `path` (regular files of ours), oldest first.
std::vector<KeptFile> list_kept(const std::filesystem::path& path) {
  std::vector<KeptFile> kept = list_kept_names(path);
  std::erase_if(kept, [](const KeptFile& file) { return file.kind != KeptKind::Kept; });
  return kept;
}

// Removes a listed file while it is still that file and of that kind; unlink never follows
// a link and never removes a folder.
void remove_listed(const KeptFile& file) {
  struct stat now {};
  if (::lstat(file.path.c_str(), &now) != 0 || kept_kind(now) != file.kind ||
      file.kind == KeptKind::Foreign ||
      FileIdentity{static_cast<std::uint64_t>(now.st_dev),
                   static_cast<std::uint64_t>(now.st_ino)} != file.identity) {
    return;
  }
  ::unlink(file.path.c_str());
}

bool is_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

// The kinds of refusal of a filesystem without hard links (or one that allows them only
// to some files).
bool is_link_refused(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL ||
         error == EMLINK;
}

enum class Moved { Done, NameTaken, Failed };

struct MoveOutcome {
  Moved moved;
  std::string failure;  // for Failed
};

MoveOutcome failed_move(std::string text) {
  return {Moved::Failed, std::move(text)};
}

std::optional<FileIdentity> identity_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                      static_cast<std::uint64_t>(info.st_ino)};
}

// The file at `path` is still the one that was read; the failure says why not.
Result<void> still_the_file_read(const std::filesystem::path& path,
                                 const std::optional<FileIdentity>& was_read) {
  if (!was_read) return {};
  const auto now = identity_at(path);
  if (!now) return fail(errno_text());
  if (*now != *was_read) return fail("the file changed since it was read; it is left as it is");
  return {};
}

// Where rename cannot refuse to replace: a second name for the file, which the system
// refuses (EEXIST) when the name is taken, and then the old name goes.
MoveOutcome move_by_link(const std::filesystem::path& path, const std::filesystem::path& kept,
                         const std::optional<FileIdentity>& was_read, bool& links_refused) {
  if (::link(path.c_str(), kept.c_str()) != 0) {
    if (errno == EEXIST) return {Moved::NameTaken, {}};
    if (is_link_refused(errno)) {
      links_refused = true;
      return failed_move(errno_text());
    }
    return failed_move(errno_text());
  }
  // The new name now holds the file that was at `path`; drop the old name only while it is
  // still that file, so that a file put in its place meanwhile is not the one removed.
  const auto linked = identity_at(kept);
  const bool same = linked && identity_at(path) == linked && (!was_read || *linked == *was_read);
  if (!same || ::unlink(path.c_str()) != 0) {
    const std::string why =
        same ? errno_text()
             : std::string("the file changed since it was read; it is left as it is");
    ::unlink(kept.c_str());  // our own second name, made just now
    return failed_move(why);
  }
  return {Moved::Done, {}};
}

// Where there are no hard links either: the new name is taken exclusively first (EEXIST
// when it is someone else's), then the file is renamed over that placeholder of our own.
MoveOutcome move_over_placeholder(const std::filesystem::path& path,
                                  const std::filesystem::path& kept) {
  const int placeholder =
      ::open(kept.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, PLACEHOLDER_MODE);
  if (placeholder < 0) {
    if (errno == EEXIST) return {Moved::NameTaken, {}};
    return failed_move(errno_text());
  }
  struct stat made {};
  const bool stat_ok = ::fstat(placeholder, &made) == 0;
  ::close(placeholder);
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    const std::string why = errno_text();
    // Remove the placeholder only while it is still the empty file made here.
    struct stat now {};
    if (stat_ok && ::lstat(kept.c_str(), &now) == 0 && now.st_dev == made.st_dev &&
        now.st_ino == made.st_ino && now.st_size == 0) {
      ::unlink(kept.c_str());
    }
    return failed_move(why);
  }
  return {Moved::Done, {}};
}

// One attempt at moving `path` to the free name `kept`, never over another file.
MoveOutcome move_to_free_name(const std::filesystem::path& path, const std::filesystem::path& kept,
                              const std::optional<FileIdentity>& was_read) {
  if (auto same = still_the_file_read(path, was_read); !same) return failed_move(same.error());
  if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) {
    return {Moved::Done, {}};
  }
  if (errno == EEXIST) return {Moved::NameTaken, {}};
  if (!is_unsupported(errno)) return failed_move(errno_text());
  bool links_refused = false;
  MoveOutcome linked = move_by_link(path, kept, was_read, links_refused);
  if (!links_refused) return linked;
  if (auto same = still_the_file_read(path, was_read); !same) return failed_move(same.error());
  return move_over_placeholder(path, kept);
}

Result<std::filesystem::path> keep_aside_as_read(const std::filesystem::path& path,
                                                 std::string_view why,
                                                 const std::optional<FileIdentity>& was_read) {
  const auto could_not = [&](std::string_view cause) {
    return fail("could not keep {} aside: {}", path.string(), cause);
  };
  if (!is_why_word(why))
    return could_not(fmt::format("the reason \"{}\" is not a plain word", why));
  // Held to the end, so that no save of the file, and no keep-aside of it in another process
  // or thread, lands between the check of what is at the path and its move.
  auto lock = lock_file(path);
  if (!lock) return could_not(fmt::format("could not lock it: {}", lock.error()));
  const auto stamp_now = [] {
    // Basic format, so the name holds no ':'.
    std::string stamp = time::format_rfc3339(time::system_now(), 3, time::UtcSuffix::Z);
    std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
    return stamp;
  };
  std::string stamp = stamp_now();
  const std::filesystem::path folder = path.parent_path();

  // The next sequence follows the highest of every name of the kept form, whatever stands
  // there, so that no name is tried that is known to be taken. One at the largest sequence
  // (which counting from 1 never reaches: another program made it) does not stop keeping:
  // the new file takes the largest sequence too, with its own time, and a name taken then
  // waits for the clock's next millisecond.
  std::uint64_t highest = 0;
  for (const KeptFile& earlier : list_kept_names(path)) {
    if (earlier.kind == KeptKind::Placeholder) remove_listed(earlier);
    highest = std::max(highest, earlier.name.sequence);
  }
  std::uint64_t sequence = std::min(highest + 1, KEPT_SEQUENCE_MAX);
  std::filesystem::path kept;
  for (int attempt = 1;; ++attempt) {
    kept = folder / fmt::format("{}{}-{}.{}", kept_prefix(path), stamp, sequence, why);
    const MoveOutcome outcome = move_to_free_name(path, kept, was_read);
    if (outcome.moved == Moved::Done) break;
    if (outcome.moved == Moved::Failed) return could_not(outcome.failure);
    if (attempt >= 1000) return could_not("no free name to keep it under");
    if (sequence < KEPT_SEQUENCE_MAX) {
      ++sequence;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stamp = stamp_now();
    }
  }

  // The file kept now is the newest whatever the names say; of the others, the newest
  // KEPT_ASIDE_MAX - 1 stay.
  std::vector<KeptFile> earlier = list_kept(path);
  std::erase_if(earlier, [&](const KeptFile& file) { return file.path == kept; });
  if (earlier.size() >= KEPT_ASIDE_MAX) {
    earlier.resize(earlier.size() - (KEPT_ASIDE_MAX - 1));
    for (const KeptFile& old : earlier) remove_listed(old);
  }
  return kept;
}

}  // namespace

bool is_kept_aside_name(std::string_view file_name) {
  const std::size_t mark = file_name.rfind(KEPT_MARK);
  if (mark == std::string_view::npos || mark == 0) return false;
  return parse_kept_rest(file_name.substr(mark + KEPT_MARK.size())).has_value();
}

std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> kept;
  for (KeptFile& file : list_kept(path)) kept.push_back(std::move(file.path));
  return kept;
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why) {
  return keep_aside_as_read(path, why, std::nullopt);
}

Result<std::filesystem::path> keep_aside(const std::filesystem::path& path, std::string_view why,
                                         const FileIdentity& was_read) {
  return keep_aside_as_read(path, why, was_read);
}

Result<bool> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const MoveOutcome outcome = move_to_free_name(from, to, std::nullopt);
  if (outcome.moved == Moved::Failed) return fail(outcome.failure);
  return outcome.moved == Moved::Done;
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

Result<void> create_dirs_with_mode(const std::filesystem::path& dir, mode_t mode) {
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
    if (::mkdir(step.c_str(), mode) != 0) {
      // Someone else made it in between; theirs, so its mode is left alone.
      if (errno == EEXIST && is_folder(step)) continue;
      return fail(failed_to(action, fmt::format("{}: {}", step.string(), errno_text())));
    }
    // mkdir's mode is filtered by the umask; set it outright so the result does not
    // depend on the environment the agent was started from. Through the folder itself: a
    // link put in its place meanwhile is not followed.
    OwnedFd made{::open(step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!made.valid() || ::fchmod(made.get(), mode) != 0) {
      return fail(failed_to(action, fmt::format("{}: {}", step.string(), errno_text())));
    }
  }
  return {};
}

}  // namespace framewell::fs
