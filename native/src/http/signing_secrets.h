// Keeping the secrets of a signed request out of what its reply leaves behind. A signed
// storage address grants access to its object until it expires, and storage services and
// the proxies in front of them echo the request back in their refusals, in whatever form
// they write text. Whatever is kept of such a reply (a failure text, a log line, a state
// file) first passes through here.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace framewell::http_client {

// The secret values one request carries, known because the agent sent them. Masking by the
// values themselves finds them whatever the reply wrote around them.
class SigningSecrets {
 public:
  // Values shorter than this are not looked for: they would match ordinary text.
  static constexpr std::size_t MIN_VALUE_BYTES = 8;

  // The secrets of an address: the value of every query parameter whose name marks it as
  // signing or authorising the request (as mask_signing_secrets reads names) and of Azure's
  // "sig", both as written and decoded; for a credential ("AKIA…/20260101/…") also its
  // first part, the access key id, which replies show alone. Parameters that only describe
  // the signature (algorithm, date, expiry, signed headers) are no secret and stay
  // readable.
  static SigningSecrets of_address(std::string_view url);

  // Adds a header the request sends when its name marks it as a secret
  // (x-amz-security-token, Authorization, …).
  void add_header(std::string_view name, std::string_view value);

  // `text` with every known value replaced by "[REDACTED]" in each form a reply may carry
  // it, also mixed within one value: as sent, percent-encoded once or twice ("%2F",
  // "%252F", either letter case, "+" for a blank), JSON-escaped ("\u003d", "\/", also
  // escaped again: "\\u003d") and as HTML character references ("&#61;", "&#x3D;",
  // "&equals;", also after "&amp;"). Then mask_signing_secrets runs as a second net over
  // the result. Decode a UTF-16 body before (http_client::Response::text does).
  std::string mask(std::string_view text) const;

  // The masked form of the beginning of `text`, for a caller that keeps only that: masking
  // stops once at least `keep` bytes of the text are read and `keep` bytes written, and the
  // rest is not looked at, except as far as a value that starts before that point reaches:
  // a known value is masked whole wherever it ends. A value the names mark
  // (mask_signing_secrets) whose verdict more text could change (it runs up to the cut and
  // so does the word that decides it) moves the cut on, twice as far each time, when it is
  // named before `keep`; named at or after `keep`, it ends the text given there. So the text
  // given reads as the start of mask(text). When `stop` is requested first, it gives up and returns
  // nothing (an empty text, not whole).
  struct MaskedStart {
    std::string text;
    bool whole = false;  // the text was masked to its end
  };
  MaskedStart mask_start(std::string_view text, std::size_t keep,
                         const std::stop_token& stop = {}) const;

  const std::vector<std::string>& values() const { return values_; }

  // mask_start, remembering where a value cannot be completed (as mask_start does) or not:
  // the two give the same text, which a test compares.
  MaskedStart masked_start(std::string_view text, std::size_t keep, const std::stop_token& stop,
                           bool remember_dead_ends) const;

 private:
  // The text up to where masking the known values stopped (see mask_start), with them
  // masked, and the place in `text` it stopped at; nullopt when `stop` was requested.
  std::optional<std::pair<std::string, std::size_t>> mask_known_values(
      std::string_view text, std::size_t keep, const std::stop_token& stop,
      bool remember_dead_ends) const;
  void add(std::string value);
  // Longest first, so a credential is masked whole before its access key id is looked for.
  std::vector<std::string> values_;
};

// `text` with the value of everything named as signing or authorising a request replaced
// by "[REDACTED]": a name holding "signature", "credential", "token", "access key" or
// "access id" in any letter case and spelling (X-Amz-Signature, X-Amz-Credential,
// X-Amz-Security-Token, X-Goog-Signature, GoogleAccessId, AWSAccessKeyId), in each form a
// reply may show it: name=value (also percent-escaped, "%3D"), name: value, "name": "value"
// (also inside escaped JSON), "name"=>"value" and <name>value</name>. It reads names only,
// so it is a second net behind the value masking of SigningSecrets, which knows what was
// sent: only what reads as a value is hidden. A query parameter's value ("name=value") is
// one whatever it reads; elsewhere a plain word after the separator starts a
// sentence and keeps it whole ("SignatureDoesNotMatch: The request signature we calculated
// …", "invalid token: expired at 10:00, sign in again"); a value is a run with a digit or a
// sign in it ("abc123", "AKIA/1", "ey.J"), or the word after an authorisation scheme
// ("Bearer …"). After "name:" in plain text only that value goes, not the rest of the line.
std::string mask_signing_secrets(std::string_view text);

}  // namespace framewell::http_client
