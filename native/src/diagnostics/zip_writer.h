// A streaming zip writer for the diagnostics archive: entries are written one after the
// other, each deflated at level 6, dated 1980-01-01 00:00:00 whatever the source's time,
// with the Unix mode of a 0644 regular file and without zip64, so the archive is the same
// for the same content and any unzip reads it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::diagnostics {

class ZipWriter {
 public:
  // Creates (or truncates) the archive at `path`.
  static Result<ZipWriter> create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ~ZipWriter();

  // Ends the entry in progress, if any, and starts a new one. Names use "/" between parts.
  Result<void> start_entry(std::string_view name);
  Result<void> write(std::string_view bytes);
  // Ends the last entry and writes the central directory.
  Result<void> finish();

 private:
  explicit ZipWriter(void* handle) : handle_(handle) {}
  Result<void> close_entry();

  void* handle_ = nullptr;
  bool entry_open_ = false;
};

}  // namespace framewell::diagnostics
