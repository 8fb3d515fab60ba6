#include "cloud_logs/delivery/upload_target.h"

#include <memory>
#include <mutex>
#include <utility>

namespace framewell::cloud_logs {

void configure(sync::recording_system_client::WorkspaceSync client,
               sync::auth::SyncAuthState auth) {
  auto* logs = LOGGER.get();
  if (!logs) return;
  {
    std::lock_guard lock(logs->default_scope.mutex);
    logs->default_scope.value.endpoint = client.workspace_url();
  }
  // The earlier target is dropped outside the lock: its client may own pooled connections.
  std::shared_ptr<const UploadTarget> previous;
  {
    std::lock_guard lock(logs->upload_target.mutex);
    previous = std::exchange(
        logs->upload_target.value,
        std::make_shared<const UploadTarget>(UploadTarget{std::move(client), std::move(auth)}));
  }
}

}  // namespace framewell::cloud_logs
