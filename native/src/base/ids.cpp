/*
 * Turns random bytes into identifiers, and memory or files into SHA-256 digests. The identifiers
 * draw on random_bytes, which either returns or ends the process, so its callers have no failure
 * to handle. The UUID and the hex digests get their digits from the same helper, hex_of. Hashing a
 * file is the one operation that reports failure, as a Result text naming the path.
 */
#include "base/ids.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/standard_error.h"

namespace framewell::ids {

namespace {

constexpr std::size_t kFilePieceBytes = 64 * 1024;

// Fills `out` with cryptographically strong bytes. Should OpenSSL's generator ever
// refuse, the kernel's generator is an equally sound source; handing out predictable
// identifiers is never an option, so with neither available the process stops.
void random_bytes(unsigned char* out, std::size_t count) {
  if (RAND_bytes(out, static_cast<int>(count)) == 1) return;
  std::size_t filled = 0;
  while (filled < count) {
    // May deliver fewer bytes than asked, so each pass continues at `filled` until the rest has
    // arrived.
    const ssize_t got = getrandom(out + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      standard_error::print_line("No source of random bytes: {}", std::strerror(errno));
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::string hex_of(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(count * 2, '0');
  for (std::size_t i = 0; i < count; ++i) {
    // High half first: 0xab gives 'a' from 0xa, then 'b' from 0xb.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

std::string new_uuid_v4() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  // The low four bits stay random: 0xe7 becomes 0x47, so the third group starts with '4'.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
  const std::string hex = hex_of(bytes, sizeof bytes);
  // Cuts the 32 digits into groups of 8, 4, 4, 4 and 12, which with four hyphens makes 36
  // characters.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::string random_alphanumeric(std::size_t length) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // 248 = 4 * 62: bytes at or above it are drawn again, so every character is
  // equally likely instead of the first few being favoured by the remainder.
  constexpr unsigned kAcceptBelow = 256 / kAlphabet.size() * kAlphabet.size();
  std::string text;
  text.reserve(length);
  unsigned char batch[64];
  while (text.size() < length) {
    // Draws a whole batch even when few characters are missing; the surplus is dropped. A length
    // of 0 never gets here.
    random_bytes(batch, sizeof batch);
    for (unsigned char byte : batch) {
      if (byte >= kAcceptBelow) continue;
      // Byte 61 and byte 247 (3 * 62 + 61) both give '9'; byte 62 wraps round to 'A'.
      text.push_back(kAlphabet[byte % kAlphabet.size()]);
      if (text.size() == length) break;
    }
  }
  return text;
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return hex_of(digest.data(), digest.size());
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  const std::string action = fmt::format("hash {}", path.string());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(failed_to(action, std::strerror(errno)));
  // Declared after the check above, so it never holds -1, and it closes the descriptor on every
  // return below.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};

  DigestContext context{EVP_MD_CTX_new()};
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(failed_to(action, "SHA-256 is unavailable"));
  }
  std::vector<unsigned char> piece(kFilePieceBytes);
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // The text is made before `closer` runs, so closing cannot change the errno reported.
      return fail(failed_to(action, std::strerror(errno)));
    }
    // End of file; an empty file arrives here at once and gets the digest of no input.
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), piece.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    return fail(failed_to(action, "SHA-256 could not finish"));
  }
  // `size` is the digest's real length, 32 bytes here, not that of the larger buffer.
  return hex_of(digest, size);
}

std::string to_hex(std::string_view bytes) {
  // hex_of needs unsigned bytes: a negative char shifted right would index before its digit table.
  return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace framewell::ids
