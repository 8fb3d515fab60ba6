/*
 * Serves an update manifest and its archive over loopback HTTP, and makes the signing keys,
 * signatures and zip files a test needs to fill them. Setters change a mutex-guarded State that
 * the handlers read while answering, so a test can steer a running server; the held and slow modes
 * wait on a shared condition variable that the destructor signals. The constructor returns once
 * the server runs, and the destructor joins its thread before State is freed, which keeps the
 * handlers' references valid. The signing and zip helpers work without the server.
 */
#include "support/fake_update_server.h"

#include <minizip/zip.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "support/env_readers.h"

namespace framewell::test_support {

struct FakeUpdateServer::State {
  httplib::Server server;
  std::thread thread;
  // Held while the server runs: the environment stays as it is meanwhile.
  std::optional<support::EnvReader> reading;
  int port = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  nlohmann::json manifest;
  std::string artifact;
  bool hold_manifest = false;
  bool slow_artifact = false;
  bool endless_artifact = false;
  bool stopping = false;
  std::string cache_control;
  int held_manifests = 0;
};

FakeUpdateServer::FakeUpdateServer() : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.server.Get("/download/latest.json",
                   [&state](const httplib::Request& request, httplib::Response& response) {
                     std::unique_lock lock(state.mutex);
                     // Stored before any hold, so the test can read the header while the request
                     // is still waiting.
                     state.cache_control = request.get_header_value("Cache-Control");
                     if (state.hold_manifest) {
                       // The count goes up and is never reset: after one held request,
                       // wait_for_held_manifest returns true at once for the rest of the server's
                       // life.
                       ++state.held_manifests;
                       state.changed.notify_all();
                       state.changed.wait(lock, [&] { return state.stopping; });
                     }
                     // The manifest is read after the hold ends, so a held request answers with
                     // the latest one set. Before the first set_manifest the body is the JSON text
                     // null.
                     response.set_content(state.manifest.dump(), "application/json");
                   });
  state.server.Get("/artifact.zip", [&state](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(state.mutex);
    // Checked first, so the endless mode wins when the slow mode is set as well.
    if (state.endless_artifact) {
      response.set_chunked_content_provider("application/zip",
                                            [&state](std::size_t, httplib::DataSink& sink) {
                                              const std::string filler(65'536, 'z');
                                              while (true) {
                                                {
                                                  // The server calls this provider after the handler
                                                  // has returned and released its own lock, so the
                                                  // provider must lock for itself. The inner block
                                                  // lets go before the write, because a client that
                                                  // stops reading could block the write, and the
                                                  // destructor needs the mutex to set the stopping
                                                  // flag.
                                                  std::lock_guard wait_lock(state.mutex);
                                                  if (state.stopping) return false;
                                                }
                                                if (!sink.write(filler.data(), filler.size()))
                                                  return false;
                                              }
                                            });
      return;
    }
    if (!state.slow_artifact) {
      response.set_content(state.artifact, "application/zip");
      return;
    }
    response.set_chunked_content_provider(
        "application/zip", [&state](std::size_t offset, httplib::DataSink& sink) {
          std::unique_lock wait_lock(state.mutex);
          // The wait doubles as the delay between pieces: false after 100 ms means carry on, true
          // means the server is stopping, and returning false then breaks off the transfer.
          if (state.changed.wait_for(wait_lock, std::chrono::milliseconds(100),
                                     [&] { return state.stopping; })) {
            return false;
          }
          // Reached one call after the last piece. An artifact of 40 bytes goes out as 16, 16 and
          // 8, and the fourth call, at offset 40, ends the stream properly.
          if (offset >= state.artifact.size()) {
            sink.done();
            return true;
          }
          // Sixteen bytes per 100 ms is about 160 bytes a second, so an artifact of 1600 bytes
          // takes some ten seconds.
          return sink.write(state.artifact.data() + offset,
                            std::min<std::size_t>(16, state.artifact.size() - offset));
        });
  });
  state.port = state.server.bind_to_any_port("127.0.0.1");
  state.reading.emplace();
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  while (!state.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeUpdateServer::~FakeUpdateServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  // Held and slow requests must wake before the join below, since the server's thread waits for
  // its handlers to finish.
  state_->changed.notify_all();
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
  state_->reading.reset();
}

std::string FakeUpdateServer::manifest_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/download/latest.json";
}

std::string FakeUpdateServer::artifact_url() const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + "/artifact.zip";
}

void FakeUpdateServer::set_manifest(nlohmann::json manifest) {
  std::lock_guard lock(state_->mutex);
  state_->manifest = std::move(manifest);
}

void FakeUpdateServer::set_artifact(std::string bytes) {
  std::lock_guard lock(state_->mutex);
  // A slow download reads this string piece by piece, so replacing it midway changes the rest of
  // that transfer; a normal download took its copy when it was answered.
  state_->artifact = std::move(bytes);
}

void FakeUpdateServer::set_hold_manifest(bool hold) {
  std::lock_guard lock(state_->mutex);
  state_->hold_manifest = hold;
}

void FakeUpdateServer::set_endless_artifact(bool endless) {
  std::lock_guard lock(state_->mutex);
  state_->endless_artifact = endless;
}

void FakeUpdateServer::set_slow_artifact(bool slow) {
  std::lock_guard lock(state_->mutex);
  state_->slow_artifact = slow;
}

bool FakeUpdateServer::wait_for_held_manifest(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held_manifests > 0; });
}

std::string FakeUpdateServer::last_cache_control() const {
  std::lock_guard lock(state_->mutex);
  return state_->cache_control;
}

namespace {

std::string base64(const std::string& bytes) {
  // Base64 turns every three bytes, or part of three, into four characters, and EVP_EncodeBlock
  // adds a terminating zero, hence the extra byte. For 42 bytes that is 56 characters plus one;
  // the resize below drops the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

// Makes a random Ed25519 key pair with a random 8-byte id and writes the public half as minisign
// key text. The binary part is "Ed", the id and the 32-byte key, 42 bytes in all. It is encoded
// once as a line of that text, and the text with its comment line is then encoded again as a
// whole.
SigningKey make_signing_key() {
  SigningKey key;
  key.private_raw.resize(32);
  key.key_id.resize(8);
  RAND_bytes(reinterpret_cast<unsigned char*>(key.private_raw.data()), 32);
  RAND_bytes(reinterpret_cast<unsigned char*>(key.key_id.data()), 8);
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.private_raw.data()),
      32);
  std::string raw_public(32, '\0');
  std::size_t length = 32;
  EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw_public.data()), &length);
  EVP_PKEY_free(pkey);
  key.pubkey =
      base64("untrusted comment: test key\n" + base64("Ed" + key.key_id + raw_public) + "\n");
  return key;
}

// Signs the bytes themselves and returns a base64-wrapped minisign text. The encoded signature
// line holds "Ed", the key id and the 64-byte signature, 74 bytes or 100 characters; the id is the
// same one make_signing_key puts in the public key, so the two can be matched.
std::string sign_detached(const SigningKey& key, const std::string& bytes) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.private_raw.data()),
      32);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t length = 64;
  // Ed25519 does its own hashing, so the digest argument must be null, and OpenSSL supports it
  // only through the one-shot EVP_DigestSign, not through update calls.
  if (EVP_DigestSignInit(context, nullptr, nullptr, nullptr, pkey) != 1 ||
      EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    throw std::runtime_error("signing failed");
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(pkey);
  return base64("untrusted comment: signature\n" + base64("Ed" + key.key_id + signature) +
                "\ntrusted comment: test\n" + base64(std::string(64, '\0')) + "\n");
}

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries,
                   const std::filesystem::path& scratch_dir) {
  std::vector<ZipEntry> plain;
  // Mode 0 leaves the external attributes at zero, so these entries carry no Unix permissions or
  // file type.
  for (const auto& [name, content] : entries) plain.push_back({name, content, 0});
  return zip_with_modes(plain, scratch_dir);
}

// Builds the archive as a real file, reads it back and deletes it. The scratch folder must exist,
// and two calls must not share it at the same time because the file name is fixed. A mode may
// include the file type bits: 0100755 is 0x81ED and is stored as 0x81ED0000.
std::string zip_with_modes(const std::vector<ZipEntry>& entries,
                           const std::filesystem::path& scratch_dir) {
  const auto file = scratch_dir / "archive-under-construction.zip";
  zipFile zip = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) throw std::runtime_error("cannot create " + file.string());
  for (const auto& entry : entries) {
    zip_fileinfo info{};
    // A Unix mode travels in the upper half of the external attributes.
    info.external_fa = static_cast<uLong>(entry.unix_mode) << 16;
    zipOpenNewFileInZip64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          Z_DEFLATED, 6, 0);
    zipWriteInFileInZip(zip, entry.content.data(), static_cast<unsigned>(entry.content.size()));
    zipCloseFileInZip(zip);
  }
  // Closing writes the central directory that readers use to find the entries, so it must come
  // before the file is read back.
  zipClose(zip, nullptr);
  std::ifstream in(file, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  in.close();
  std::filesystem::remove(file);
  return bytes.str();
}

}  // namespace framewell::test_support
