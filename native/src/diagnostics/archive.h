// The small helpers every step of the archive build uses: a temporary file that removes
// itself, copying a file into an archive entry chunk by chunk under the control, and
// hashing a finished file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <expected>
#include <optional>
#include <optional>
#include <string>

#include "base/files/fs.h"
#include "base/result.h"
#include "diagnostics/control.h"
#include "diagnostics/zip_writer.h"

namespace framewell::diagnostics {

inline constexpr std::size_t kChunkBytes = 64 * 1024;

// A new, owner-only file in the system's temporary folder, deleted when this is destroyed.
class TempFile {
 public:
  static Result<TempFile> create(std::string_view prefix);
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct FileCloser {
  void operator()(std::FILE* file) const {
    if (file) std::fclose(file);
  }
};
using OpenFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file to copy it into the archive. A walk lists files, but something else may
// take a file's place before it is opened: it is opened through fs::open_regular_file, so
// no link is followed, no FIFO waited on and nothing but a regular file read.
std::expected<OpenFile, fs::OpenRefusal> open_for_copy(const std::filesystem::path& path);

// How a file's bytes reach its entry.
enum class CopyMode {
  AsIs,
  // A log file: every line passes the log redaction on its way in, so the bundle never
  // holds a token the cloud logs would have hidden.
  Redacted,
};

// Copies at most `length` bytes of `source` into the entry in progress, checking the
// control before and after every 64 KiB chunk. Returns the bytes written.
Result<std::uint64_t> copy_checked(std::FILE* source, std::uint64_t length, ZipWriter& zip,
                                   const CollectionControl& control,
                                   CopyMode mode = CopyMode::AsIs);

// Adds the file as the entry `name`, cut at the length it had when opened. Nothing when
// the file no longer exists or is no longer a regular file (a link, a FIFO, a device).
Result<std::optional<std::uint64_t>> append_file(ZipWriter& zip,
                                                 const std::filesystem::path& source,
                                                 std::string_view name,
                                                 const CollectionControl& control,
                                                 CopyMode mode = CopyMode::AsIs);

struct FileDigest {
  std::uint64_t length = 0;
  std::string sha256_hex;
};
Result<FileDigest> digest_file(const std::filesystem::path& path, const CollectionControl& control);

}  // namespace framewell::diagnostics
