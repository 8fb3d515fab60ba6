// Output 2 of the logger: the file recorder.log in the application data directory. One
// file is kept: when a line would carry it past 60 MiB it is deleted and started anew, so
// a line is never split between two files. Messages are masked like the cloud sink's
// before they reach the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time/time.h"
#include "observability/log.h"

namespace framewell::observability {

inline constexpr std::string_view FILE_LOG_NAME = "recorder.log";
inline constexpr std::uint64_t FILE_LOG_LIMIT_BYTES = 62'914'560;

// The least severe level the file keeps for a target; every target not listed keeps all.
Level file_log_threshold(std::string_view target);

// "[YYYY-MM-DD][hh:mm:ss][target][LEVEL] message\n", the time in UTC; control characters in
// target and message escaped, so a record is one line.
std::string format_file_line(time::SystemTime when, Level level, std::string_view target,
                             std::string_view message);

class FileLog final : public Dispatcher {
 public:
  // Creates the folder when missing, opens recorder.log for appending (owner-only) and
  // starts it anew at once when it already holds the limit or more.
  static Result<std::shared_ptr<FileLog>> open(
      const std::filesystem::path& directory, Redact redact,
      std::function<time::SystemTime()> now = time::system_now);

  bool enabled(Level level, std::string_view target) const override;
  void log(const Record& record) override;

  std::filesystem::path path() const { return path_; }

  FileLog(std::filesystem::path path, int fd, std::uint64_t size, Redact redact,
          std::function<time::SystemTime()> now);
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;

 private:
  // Under mutex_: reopen when closed, rotate when the pending bytes would pass the limit,
  // then write them. Whatever cannot be written stays pending for the next record.
  void write_pending();
  Result<void> reopen(bool truncate);

  const std::filesystem::path path_;
  const Redact redact_;
  const std::function<time::SystemTime()> now_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string pending_;
};

}  // namespace framewell::observability
