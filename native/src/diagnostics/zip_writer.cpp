/*
 * Writes a zip archive through minizip, one entry at a time. `create` opens the file,
 * `start_entry` closes the previous entry before opening the next, `write` adds bytes to the open
 * one, and `finish` closes the last entry and the archive. Callers need `finish` to learn whether
 * closing worked, since the destructor drops that result.
 */
#include "diagnostics/zip_writer.h"

#include <minizip/zip.h>

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace framewell::diagnostics {
namespace {

constexpr int kDeflateLevel = 6;
// "Made by" Unix (3), zip format version 3.0: readers then take the mode from the upper half of
// the external attributes.
constexpr uLong kVersionMadeByUnix = (3u << 8) | 30u;
constexpr uLong kRegularFile0644 = 0100644u;

std::string minizip_error(int code) {
  return fmt::format("zip error {}", code);
}

}  // namespace

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) {
  zipFile handle = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (handle == nullptr) return fail("cannot create {}", path.string());
  return ZipWriter(handle);
}

// Empties the source, so that its destructor does not close the archive the new object now owns.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      entry_open_(std::exchange(other.entry_open_, false)) {}

ZipWriter::~ZipWriter() {
  if (handle_ != nullptr) zipClose(static_cast<zipFile>(handle_), nullptr);
}

Result<void> ZipWriter::close_entry() {
  if (!entry_open_) return {};
  // Cleared before the call, so an entry whose close failed is not closed a second time.
  entry_open_ = false;
  int code = zipCloseFileInZip(static_cast<zipFile>(handle_));
  if (code != ZIP_OK) return fail(minizip_error(code));
  return {};
}

Result<void> ZipWriter::start_entry(std::string_view name) {
  if (auto closed = close_entry(); !closed) return closed;
  zip_fileinfo info{};
  // 1980-01-01 00:00:00, the earliest DOS time: every entry the same, whatever its source.
  info.tmz_date.tm_year = 1980;
  // Months count from 0 here, so this is January.
  info.tmz_date.tm_mon = 0;
  info.tmz_date.tm_mday = 1;
  // Zero makes minizip use `tmz_date`; any other value would replace it.
  info.dosDate = 0;
  info.external_fa = kRegularFile0644 << 16;
  // minizip needs a terminated string, which a view does not promise.
  const std::string entry(name);
  int code = zipOpenNewFileInZip4_64(static_cast<zipFile>(handle_), entry.c_str(), &info, nullptr,
                                     0, nullptr, 0, nullptr, Z_DEFLATED, kDeflateLevel, 0,
                                     -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                     kVersionMadeByUnix, 0, /*zip64=*/0);
  if (code != ZIP_OK) return fail(minizip_error(code));
  entry_open_ = true;
  return {};
}

Result<void> ZipWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // minizip takes an unsigned length, so a longer view is cut into pieces that fit.
    auto piece = static_cast<unsigned>(
        std::min<std::size_t>(bytes.size(), std::numeric_limits<unsigned>::max()));
    int code = zipWriteInFileInZip(static_cast<zipFile>(handle_), bytes.data(), piece);
    if (code != ZIP_OK) return fail(minizip_error(code));
    bytes.remove_prefix(piece);
  }
  return {};
}

Result<void> ZipWriter::finish() {
  if (auto closed = close_entry(); !closed) return closed;
  // The handle is given up before the result is known, so the destructor does not close it again
  // even when this fails.
  int code = zipClose(static_cast<zipFile>(std::exchange(handle_, nullptr)), nullptr);
  if (code != ZIP_OK) return fail(minizip_error(code));
  return {};
}

}  // namespace framewell::diagnostics
