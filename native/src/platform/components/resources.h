// The table of native objects the page holds by number ("rid"): opened key-value stores,
// and later pending updates. The page gets a rid from the operation that made the object,
// uses it in later calls, and may release it with "plugin:resources|close".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace framewell::platform::components {

class Resource {
 public:
  virtual ~Resource() = default;
  // Called when the page releases the resource; work still holding it (a download in
  // flight) learns here that nobody waits for it any more.
  virtual void on_close() {}
};

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  // Keeps `resource` under a number never handed out before.
  ResourceId add(std::shared_ptr<Resource> resource);

  // The resource under `rid` when it is of type T; fails with "Unknown resource id <rid>".
  template <typename T>
  Result<std::shared_ptr<T>> get(ResourceId rid) const {
    auto found = std::dynamic_pointer_cast<T>(find(rid));
    if (!found) return fail(unknown(rid));
    return found;
  }

  bool contains(ResourceId rid) const { return find(rid) != nullptr; }

  // Drops the table's hold on `rid`; fails with "Unknown resource id <rid>".
  Result<void> close(ResourceId rid);

 private:
  std::shared_ptr<Resource> find(ResourceId rid) const;
  static std::string unknown(ResourceId rid);

  mutable std::mutex mutex_;
  ResourceId next_id_ = 1;
  std::map<ResourceId, std::shared_ptr<Resource>> resources_;
};

// The page's table: one per process, since the program has one window.
ResourceTable& resources();

}  // namespace framewell::platform::components
