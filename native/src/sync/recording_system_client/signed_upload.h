// The body of a signed upload that reports its progress: the file is read in pieces as the
// connection asks for them, and after every read the callback hears how far the upload got.
// (The upload itself and the choice of headers are methods of WorkspaceSync.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"
#include "http/client.h"
#include "sync/recording_system_client/client.h"

namespace framewell::sync::recording_system_client {

// A file open for reading; closed when the last holder lets go.
class OpenFile {
 public:
  static Result<std::shared_ptr<OpenFile>> open(const std::filesystem::path& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  Result<std::uint64_t> length() const;
  // One read of at most `capacity` bytes; an empty text at the end of the file.
  Result<std::string> read_piece(std::size_t capacity) const;

 private:
  explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_;
};

// Pieces of at most 256 KiB, one read each; after each read of n > 0 bytes the callback gets
// (bytes read so far, total) before the piece is handed over. A read error fails the body.
http_client::StreamedBody progress_body(std::shared_ptr<OpenFile> file, std::uint64_t total,
                                        UploadProgress progress);

// "\"a\\\"b\"": the path between double quotes, with quotes, backslashes and control
// characters escaped, as failure texts show paths.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace framewell::sync::recording_system_client
