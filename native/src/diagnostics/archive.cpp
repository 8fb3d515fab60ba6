/*
 * Moves file contents into a ZIP archive in 64 KiB chunks, and owns the temporary files the build
 * stages on disk. append_file opens a source, measures it, starts its entry and leaves the bytes
 * to copy_checked, which can redact log lines on the way. digest_file reads a finished file back
 * for its length and SHA-256. The control is consulted between chunks, so a cancel or a passed
 * deadline ends a long copy or hash early with an error.
 */
#include "diagnostics/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files/fs.h"
#include "base/ids.h"
#include "cloud_logs/redaction.h"

namespace framewell::diagnostics {
namespace {

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::expected<OpenFile, fs::OpenRefusal> open_for_copy(const std::filesystem::path& path) {
  auto opened = fs::open_regular_file(path, O_RDONLY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OpenFile file(::fdopen(opened->get(), "rb"));
  if (!file) {
    const int error = errno;
    return std::unexpected(fs::OpenRefusal{error, errno_text(error)});
  }
  // The FILE owns the descriptor from here on and closes it; without the release, both would claim
  // it.
  opened->release();
  return file;
}

namespace {

// A file the collection listed as a regular one, or nothing when it is gone or no longer
// a regular file (a link, a FIFO, a device) by the time it is opened.
Result<std::optional<OpenFile>> open_listed_file(const std::filesystem::path& path) {
  auto opened = open_for_copy(path);
  if (opened) return std::optional<OpenFile>(std::move(*opened));
  const int error = opened.error().error;
  // ENOENT means the file is gone and ELOOP that a link stands in its place; 0 marks a refusal
  // that carries no errno. These become an empty optional the caller can skip, while an error such
  // as EACCES fails.
  if (error == 0 || error == ENOENT || error == ELOOP) return std::optional<OpenFile>{};
  return fail("Failed to read diagnostics file {}: {}", path.string(), opened.error().text);
}

}  // namespace

Result<TempFile> TempFile::create(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
  // mkstemp replaces the X's inside the string itself, so the pattern must be writable and holds
  // the real name afterwards. It also creates the file, which keeps the name taken once the
  // descriptor is closed.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return fail(errno_text(errno));
  ::close(fd);
  return TempFile(std::filesystem::path(pattern));
}

// An empty path means nothing to delete. A plain move may leave the old path's text in place, and
// then both objects would unlink the same file.
TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // Assigning an object to itself must not reach the unlink, which would delete the file it still
  // names.
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<std::uint64_t> copy_checked(std::FILE* source, std::uint64_t length, ZipWriter& zip,
                                   const CollectionControl& control, CopyMode mode) {
  if (auto checked = control.check(); !checked) return fail(checked.error());
  std::vector<char> buffer(kChunkBytes);
  std::string held;  // redacted mode: the unfinished last line
  std::uint64_t remaining = length;
  std::uint64_t written = 0;
  auto emit = [&](std::string_view bytes) -> Result<void> {
    if (auto wrote = zip.write(bytes); !wrote) return fail(io_error(wrote.error()));
    // Counts what reaches the entry, after redaction, so the total can differ from the bytes read.
    written += bytes.size();
    return {};
  };
  while (remaining > 0) {
    // With a length of 150,000 the reads ask for 65,536, 65,536 and 18,928 bytes, so nothing past
    // the length is copied.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkBytes));
    std::size_t got = std::fread(buffer.data(), 1, want, source);
    if (got == 0) {
      if (std::ferror(source)) return fail(io_error(errno_text(errno)));
      // The source ended before `length`: not an error, the entry just gets shorter.
      break;
    }
    remaining -= got;
    if (mode == CopyMode::AsIs) {
      if (auto emitted = emit(std::string_view(buffer.data(), got)); !emitted)
        return fail(emitted.error());
    } else {
      // A line is redacted whole, however long: cut anywhere, a token across the cut would
      // match no pattern on either side. Only the bytes just read are searched, so a long
      // line costs one pass.
      const std::size_t fresh_from = held.size();
      held.append(buffer.data(), got);
      // Earlier rounds left no line break in `held`, so the fresh bytes are enough. With "ab" held
      // and "c\nd" read, fresh_from is 2, end is 1 and cut is 4: "abc\n" goes out and "d" waits.
      std::size_t end = std::string_view(held).substr(fresh_from).rfind('\n');
      if (end != std::string::npos) {
        const std::size_t cut = fresh_from + end + 1;
        auto emitted =
            emit(cloud_logs::redact::redact_message(std::string_view(held).substr(0, cut)));
        if (!emitted) return fail(emitted.error());
        held.erase(0, cut);
      }
    }
    if (auto checked = control.check(); !checked) return fail(checked.error());
  }
  if (!held.empty()) {
    if (auto emitted = emit(cloud_logs::redact::redact_message(held)); !emitted)
      return fail(emitted.error());
  }
  return written;
}

Result<std::optional<std::uint64_t>> append_file(ZipWriter& zip,
                                                 const std::filesystem::path& source,
                                                 std::string_view name,
                                                 const CollectionControl& control, CopyMode mode) {
  if (auto checked = control.check(); !checked) return fail(checked.error());
  auto opened = open_listed_file(source);
  if (!opened) return fail(std::move(opened.error()));
  // Returning before start_entry keeps an empty entry for a missing file out of the archive.
  if (!*opened) return std::optional<std::uint64_t>{};
  OpenFile file = std::move(**opened);
  struct stat info {};
  // Measured on the open file rather than by path, so the length belongs to the very file that is
  // read.
  if (::fstat(::fileno(file.get()), &info) != 0) return fail(io_error(errno_text(errno)));
  if (auto started = zip.start_entry(name); !started) return fail(zip_error(started.error()));
  auto copied =
      copy_checked(file.get(), static_cast<std::uint64_t>(info.st_size), zip, control, mode);
  if (!copied)
    return fail("Failed to archive diagnostics file {}: {}", source.string(), copied.error());
  return std::optional<std::uint64_t>{*copied};
}

Result<FileDigest> digest_file(const std::filesystem::path& path,
                               const CollectionControl& control) {
  OpenFile file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(io_error(errno_text(errno)));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return fail(io_error("SHA-256 unavailable"));
  std::vector<char> buffer(kChunkBytes);
  FileDigest digest;
  while (true) {
    if (auto checked = control.check(); !checked) return fail(checked.error());
    std::size_t got = std::fread(buffer.data(), 1, buffer.size(), file.get());
    if (got == 0) {
      if (std::ferror(file.get())) return fail(io_error(errno_text(errno)));
      break;
    }
    EVP_DigestUpdate(context.get(), buffer.data(), got);
    digest.length += got;
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hash_length = 0;
  EVP_DigestFinal_ex(context.get(), hash, &hash_length);
  digest.sha256_hex = ids::to_hex(std::string_view(reinterpret_cast<char*>(hash), hash_length));
  return digest;
}

}  // namespace framewell::diagnostics
