// An update server for tests: serves a release manifest at /download/latest.json and an
// archive at /artifact.zip on 127.0.0.1, remembers the manifest request's Cache-Control
// header, and can hold the manifest or stream the archive slowly (or without end) until it
// stops. Also makes Ed25519 key pairs and detached signatures in the updater's block format,
// and zip archives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace framewell::test_support {

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  std::string manifest_url() const;
  std::string artifact_url() const;

  void set_manifest(nlohmann::json manifest);
  void set_artifact(std::string bytes);
  // The manifest request gets no answer until the server stops.
  void set_hold_manifest(bool hold);
  // Blocks until a manifest request is being held; false after `timeout`.
  bool wait_for_held_manifest(std::chrono::milliseconds timeout) const;
  // The archive is sent a few bytes at a time, one piece every 100 ms.
  void set_slow_artifact(bool slow);
  // The archive request is answered with bytes that never end.
  void set_endless_artifact(bool endless);
  std::string last_cache_control() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct SigningKey {
  // The configured public key text (base64 of the two-line block).
  std::string pubkey;
  std::string private_raw;  // 32 bytes
  std::string key_id;       // 8 bytes
};

SigningKey make_signing_key();
// The detached signature text of `bytes` (base64 of the two-line block).
std::string sign_detached(const SigningKey& key, const std::string& bytes);

// The bytes of a zip archive of name -> content entries, names kept as written ("../x"
// included), made through a scratch file in `scratch_dir`.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::filesystem::path& scratch_dir);

// An entry with the Unix mode (type and permission bits) its archive records; 0 records none.
// For a symbolic link the content is the link's target.
struct ZipEntry {
  std::string name;
  std::string content;
  unsigned unix_mode = 0;
};
std::string zip_with_modes(const std::vector<ZipEntry>& entries,
                           const std::filesystem::path& scratch_dir);

}  // namespace framewell::test_support
