#include "cloud_logs/failure_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files/fs.h"

namespace framewell::cloud_logs {
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Owns one descriptor; `finish` closes it and reports a failed close.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int get() const { return fd_; }
  Result<void> finish() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(errno_text(errno));
    return {};
  }

 private:
  int fd_;
};

// fsync on Linux flushes data, metadata and the drive's cache: the full sync.
Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(errno_text(errno));
  }
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

std::string to_json_text(const PendingFailure& failure) {
  return fmt::format(R"({{"scope":{},"event":{}}})", to_json_text(failure.scope),
                     json::dump_compact(failure.event));
}

Result<PendingFailure> parse_pending_failure(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return fail(std::move(document.error()));
  if (!document->is_object()) return fail(json::invalid_type(*document, "struct PendingFailure"));
  auto scope = document->find("scope");
  if (scope == document->end()) return fail(json::missing_field("scope"));
  auto event = document->find("event");
  if (event == document->end()) return fail(json::missing_field("event"));
  auto read_scope = scope_from_json(*scope);
  if (!read_scope) return fail(std::move(read_scope.error()));
  return PendingFailure{std::move(*read_scope), std::move(*event)};
}

Result<void> sync_directory(const std::filesystem::path& dir) {
  OpenFile folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok()) return fail(errno_text(errno));
  if (auto synced = full_sync(folder.get()); !synced) return synced;
  return folder.finish();
}

Result<void> sync_file(const std::filesystem::path& path) {
  // Opened for writing, a FIFO would wait for a reader: it fails at once instead, as a link
  // does.
  auto opened = fs::open_regular_file(path, O_WRONLY);
  if (!opened) return fail(std::move(opened.error().text));
  OpenFile file(opened->release());
  if (auto synced = full_sync(file.get()); !synced) return synced;
  return file.finish();
}

Result<void> persist_failure(const std::filesystem::path& failure_dir, const Scope& scope,
                             const json::Json& event) {
  std::string event_id = event.value("event_id", std::string());
  std::filesystem::path pending = failure_dir / (event_id + std::string(kPendingExtension));
  std::filesystem::path complete = failure_dir / (event_id + std::string(kFailureExtension));

  // Created new: an existing file (an event id seen twice) is never overwritten.
  OpenFile file(::open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.ok()) return fail(errno_text(errno));
  if (auto written = write_all(file.get(), to_json_text(PendingFailure{scope, event})); !written)
    return written;
  // The bytes are on disk before the name says the file is complete.
  if (auto synced = full_sync(file.get()); !synced) return synced;
  if (::rename(pending.c_str(), complete.c_str()) != 0) return fail(errno_text(errno));
  // And the new name is on disk before we report success.
  if (auto synced = sync_directory(failure_dir); !synced) return synced;
  return file.finish();
}

namespace {

// Removes the oldest of `files` past `limit`; returns how many.
std::size_t remove_oldest_past(std::vector<std::filesystem::path> files, std::size_t limit) {
  if (files.size() <= limit) return 0;
  struct Dated {
    std::filesystem::file_time_type modified;
    std::filesystem::path path;
  };
  std::vector<Dated> dated;
  dated.reserve(files.size());
  std::error_code error;
  for (auto& path : files) {
    auto modified = std::filesystem::last_write_time(path, error);
    if (error) continue;  // gone meanwhile: taken in by the queue
    dated.push_back({modified, std::move(path)});
  }
  if (dated.size() <= limit) return 0;
  std::sort(dated.begin(), dated.end(), [](const Dated& a, const Dated& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  std::size_t removed = 0;
  for (std::size_t i = 0; i < dated.size() - limit; ++i) {
    if (std::filesystem::remove(dated[i].path, error)) ++removed;
  }
  return removed;
}

}  // namespace

namespace {

// The folder's files with that extension. Counting needs only the names; the times are read
// once a kind is over the limit.
std::vector<std::filesystem::path> files_with(const std::filesystem::path& failure_dir,
                                              std::string_view extension) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (std::filesystem::directory_iterator it(failure_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == extension) files.push_back(it->path());
  }
  return files;
}

}  // namespace

std::size_t bound_failure_files(const std::filesystem::path& failure_dir, std::size_t limit) {
  bound_rejected_files(failure_dir, limit);
  return remove_oldest_past(files_with(failure_dir, kFailureExtension), limit);
}

void bound_rejected_files(const std::filesystem::path& failure_dir, std::size_t limit) {
  remove_oldest_past(files_with(failure_dir, kRejectedExtension), limit);
}

}  // namespace framewell::cloud_logs
