#include "platform/components/resources.h"

#include <fmt/format.h>

namespace framewell::platform::components {

ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  const ResourceId rid = next_id_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

Result<void> ResourceTable::close(ResourceId rid) {
  std::shared_ptr<Resource> released;  // destroyed after the lock is given back
  {
    std::lock_guard lock(mutex_);
    auto found = resources_.find(rid);
    if (found == resources_.end()) return fail(unknown(rid));
    released = std::move(found->second);
    resources_.erase(found);
  }
  released->on_close();
  return {};
}

std::shared_ptr<Resource> ResourceTable::find(ResourceId rid) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(rid);
  return found == resources_.end() ? nullptr : found->second;
}

std::string ResourceTable::unknown(ResourceId rid) {
  return fmt::format("Unknown resource id {}", rid);
}

ResourceTable& resources() {
  // Never destroyed: a command still running at exit must not meet a destroyed table.
  static ResourceTable* table = new ResourceTable();
  return *table;
}

}  // namespace framewell::platform::components
