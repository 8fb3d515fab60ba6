#include "base/files/write_durably.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/ids.h"

namespace framewell::sync {
namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".tmp";
constexpr std::size_t TEMPORARY_RANDOM_CHARACTERS = 6;
// 62^6 names: a clash is rare, a hundred in a row means something else is wrong.
constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

std::string system_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

// Closes on every path out, so an early failure return cannot leak the descriptor.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { close(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Returns the errno of a failed close, 0 on success.
  int close() {
    if (fd_ < 0) return 0;
    int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The full-sync request: on Linux fsync flushes data, metadata and the drive's cache (the
// job F_FULLFSYNC does on macOS). Repeated when a signal interrupts it.
int full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

struct TemporaryFile {
  int fd;
  std::filesystem::path path;
};

bool is_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `name` is a temporary file of a save of `target`.
bool is_temporary_of(std::string_view name, std::string_view target) {
  const std::size_t random_end = TEMPORARY_PREFIX.size() + TEMPORARY_RANDOM_CHARACTERS;
  if (name.size() != random_end + 1 + target.size() || !name.starts_with(TEMPORARY_PREFIX) ||
      name[random_end] != '.' || name.substr(random_end + 1) != target) {
    return false;
  }
  const std::string_view random = name.substr(TEMPORARY_PREFIX.size(), TEMPORARY_RANDOM_CHARACTERS);
  return std::all_of(random.begin(), random.end(), is_alphanumeric);
}

// The temporary files this process is writing now. One agent runs at a time, so a file of
// a save's name that is not listed here was left by a save that was killed.
struct SavesInFlight {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
};

SavesInFlight& saves_in_flight() {
  static SavesInFlight saves;
  return saves;
}

// Removes what a killed save of `target` left behind. Best effort: a leftover that stays
// costs disk space only.
void remove_leftover_temporaries(const std::filesystem::path& directory, std::string_view target) {
  auto& saves = saves_in_flight();
  std::lock_guard lock(saves.mutex);
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (is_temporary_of(name, target) && !saves.paths.contains(entries->path())) {
      ::unlink(entries->path().c_str());
    }
  }
}

// Listed while it exists, so a concurrent save of the same file leaves it alone.
class InFlight {
 public:
  explicit InFlight(std::filesystem::path path) : path_(std::move(path)) {}
  ~InFlight() {
    auto& saves = saves_in_flight();
    std::lock_guard lock(saves.mutex);
    saves.paths.erase(path_);
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::filesystem::path path_;
};

Result<TemporaryFile> create_temporary_file(const std::filesystem::path& directory,
                                            std::string_view target) {
  for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
    auto path =
        directory / fmt::format("{}{}.{}", TEMPORARY_PREFIX,
                                ids::random_alphanumeric(TEMPORARY_RANDOM_CHARACTERS), target);
    auto& saves = saves_in_flight();
    std::lock_guard lock(saves.mutex);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      saves.paths.insert(path);
      return TemporaryFile{fd, std::move(path)};
    }
    if (errno != EEXIST) return fail(system_error_text(errno));
  }
  return fail(system_error_text(EEXIST));
}

}  // namespace

Result<void> write_durably(const std::filesystem::path& path, std::string_view bytes) {
  if (path.empty() || path == path.root_path()) return fail("Missing state directory");
  // A bare file name lives in the current folder.
  auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");

  const std::string target = path.filename().string();
  remove_leftover_temporaries(directory, target);
  auto temporary = create_temporary_file(directory, target);
  if (!temporary) return fail(std::move(temporary.error()));
  const InFlight in_flight(temporary->path);
  FileDescriptor file(temporary->fd);

  auto discard = [&](int error) -> Result<void> {
    file.close();
    ::unlink(temporary->path.c_str());
    return fail(system_error_text(error));
  };
  if (int error = write_all(file.get(), bytes); error != 0) return discard(error);
  if (int error = full_sync(file.get()); error != 0) return discard(error);
  {
    // The file's lock, held across the rename only: a keep-aside of the file (in this process
    // or another) checks what is at the path and moves it while holding it, so no save lands
    // in between for it to remove.
    auto lock = fs::lock_file(path);
    if (!lock) {
      file.close();
      ::unlink(temporary->path.c_str());
      return fail("could not lock {}: {}", path.string(), lock.error());
    }
    if (::rename(temporary->path.c_str(), path.c_str()) != 0) return discard(errno);
  }
  // The data is already on stable storage; a failing close cannot lose it.
  file.close();

  // The rename lives in the directory; without syncing it a crash can bring the old
  // name back even though the new content was written.
  int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) return fail(system_error_text(errno));
  FileDescriptor directory_file(directory_fd);
  if (int error = full_sync(directory_file.get()); error != 0) {
    return fail(system_error_text(error));
  }
  if (int error = directory_file.close(); error != 0) return fail(system_error_text(error));
  return {};
}

}  // namespace framewell::sync
