#include "sync/recording_system_client/auth.h"

#include <mutex>
#include <utility>

#include "base/ids.h"

namespace framewell::sync::auth {

struct SyncAuthState::Cell {
  std::mutex mutex;
  std::optional<AuthTokens> tokens;
};

SyncAuthState::SyncAuthState() : cell_(std::make_shared<Cell>()) {}

std::optional<AuthTokens> SyncAuthState::get() const {
  std::lock_guard lock(cell_->mutex);
  return cell_->tokens;
}

void SyncAuthState::set(std::string access_token, std::string user_id) const {
  // Made outside the lock: the random source may block briefly, and the lock is only for
  // the swap.
  std::string fresh_session_id = ids::new_uuid_v4();
  std::lock_guard lock(cell_->mutex);
  const bool same_user = cell_->tokens && cell_->tokens->user_id == user_id;
  std::string session_id =
      same_user ? std::move(cell_->tokens->auth_session_id) : std::move(fresh_session_id);
  cell_->tokens = AuthTokens{std::move(access_token), std::move(user_id), std::move(session_id)};
}

void SyncAuthState::clear() const {
  std::lock_guard lock(cell_->mutex);
  cell_->tokens.reset();
}

}  // namespace framewell::sync::auth
