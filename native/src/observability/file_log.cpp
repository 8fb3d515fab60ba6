#include "observability/file_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/files/fs.h"
#include "observability/console.h"
#include "observability/line_text.h"

namespace framewell::observability {
namespace {

struct TargetThreshold {
  std::string_view target;
  Level threshold;
};

constexpr TargetThreshold kThresholds[] = {
    {"framewell_poc_lib", Level::Debug},
    {"screenpipe_sidecar", Level::Info},
    {"recorder_log_delivery", Level::Warn},
    {"recorder_workspace_poll", Level::Debug},
};

// Lines the file could not take wait for the next write. The file never holds more than
// the limit, so waiting lines beyond it would be rotated away anyway: a disk that refuses
// every write must not make the agent's memory grow. The oldest go first.
void keep_within_limit(std::string& pending) {
  if (pending.size() <= FILE_LOG_LIMIT_BYTES) return;
  std::size_t cut = pending.size() - FILE_LOG_LIMIT_BYTES;
  const std::size_t line_end = pending.find('\n', cut - 1);
  cut = line_end == std::string::npos ? pending.size() : line_end + 1;
  pending.erase(0, cut);
}

std::string errno_message() {
  return std::error_code(errno, std::generic_category()).message();
}

// Opens the log for appending. Another process could leave a FIFO or a link where the log
// goes: a plain open of a FIFO waits for a reader for ever, before the agent's window or
// its signal handling is up, and a link, symbolic or hard, would send our lines into
// another file. Only a regular file of our own, with no other name, is written.
std::expected<fs::OwnedFd, fs::OpenRefusal> open_log_file(const std::filesystem::path& path) {
  return fs::open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT, fs::Sharing::SoleAndOurs,
                               0600);
}

}  // namespace

Level file_log_threshold(std::string_view target) {
  for (const TargetThreshold& entry : kThresholds) {
    if (target_matches(target, entry.target)) return entry.threshold;
  }
  return Level::Trace;
}

std::string format_file_line(time::SystemTime when, Level level, std::string_view target,
                             std::string_view message) {
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date{std::chrono::sys_days{day}};
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(when - day)};
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), escape_controls(target),
                     level_name(level), escape_controls(message));
}

Result<std::shared_ptr<FileLog>> FileLog::open(const std::filesystem::path& directory,
                                               Redact redact,
                                               std::function<time::SystemTime()> now) {
  if (auto made = fs::create_owner_only_dirs(directory); !made)
    return fail(std::move(made.error()));
  const std::filesystem::path path = directory / FILE_LOG_NAME;
  auto file = open_log_file(path);
  if (!file) return fail("{}: {}", path.string(), file.error().text);
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail("{}: {}", path.string(), errno_message());
  auto log = std::make_shared<FileLog>(path, file->release(),
                                       static_cast<std::uint64_t>(info.st_size),
                                       std::move(redact), std::move(now));
  if (log->size_ >= FILE_LOG_LIMIT_BYTES) {
    if (auto reopened = log->reopen(true); !reopened)
      return fail("{}: {}", path.string(), reopened.error());
  }
  return log;
}

FileLog::FileLog(std::filesystem::path path, int fd, std::uint64_t size, Redact redact,
                 std::function<time::SystemTime()> now)
    : path_(std::move(path)),
      redact_(std::move(redact)),
      now_(std::move(now)),
      fd_(fd),
      size_(size) {}

FileLog::~FileLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileLog::enabled(Level level, std::string_view target) const {
  return level <= file_log_threshold(target);
}

void FileLog::log(const Record& record) {
  if (!enabled(record.level, record.target)) return;
  const std::string message = redact_ ? redact_(record.message) : std::string(record.message);
  std::string line = format_file_line(now_(), record.level, record.target, message);
  std::lock_guard lock(mutex_);
  pending_ += line;
  write_pending();
  keep_within_limit(pending_);
}

Result<void> FileLog::reopen(bool truncate) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (truncate) {
    // Deleted first, so a reader holding the old file keeps it whole.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(errno_message());
  }
  auto file = open_log_file(path_);
  if (!file) return fail(std::move(file.error().text));
  fd_ = file->release();
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(errno_message());
  size_ = static_cast<std::uint64_t>(info.st_size);
  return {};
}

void FileLog::write_pending() {
  if (fd_ < 0 && !reopen(false)) return;
  if (size_ > 0 && size_ + pending_.size() > FILE_LOG_LIMIT_BYTES && !reopen(true)) return;
  std::size_t written = 0;
  while (written < pending_.size()) {
    const ssize_t count = ::write(fd_, pending_.data() + written, pending_.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Opened anew for the next record: the file may have been removed or replaced.
      ::close(fd_);
      fd_ = -1;
      break;
    }
    written += static_cast<std::size_t>(count);
  }
  size_ += written;
  pending_.erase(0, written);
}

}  // namespace framewell::observability
