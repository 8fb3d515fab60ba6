// The signed-in worker's tokens, as the page last handed them over: held in memory only,
// in one cell shared by every sender that calls the workspace server on the worker's behalf.
// Senders copy the tokens out with `get` just before they build a request, so no lock is
// ever held across a network call.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace framewell::sync::auth {

struct AuthTokens {
  std::string access_token;
  std::string user_id;
  // Random UUID v4 naming one unbroken stretch of sign-in of one user: kept while tokens of
  // the same user replace each other, renewed for another user or after a clear.
  std::string auth_session_id;

  bool operator==(const AuthTokens&) const = default;
};

// A shared handle: copies of it reach the same cell.
class SyncAuthState {
 public:
  // A new, empty cell.
  SyncAuthState();

  std::optional<AuthTokens> get() const;
  void set(std::string access_token, std::string user_id) const;
  void clear() const;

 private:
  struct Cell;
  std::shared_ptr<Cell> cell_;
};

}  // namespace framewell::sync::auth
