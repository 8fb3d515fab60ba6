#include "platform/deep_links.h"

#include "base/text/json.h"

namespace framewell::platform {

void DeepLinkInbox::opened(std::vector<std::string> links) {
  if (links.empty()) return;
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) {
      for (auto& link : links) launch_links_.push_back(std::move(link));
      return;
    }
    handler = handler_;
  }
  json::Json notification = json::Json::array();
  for (auto& link : links) notification.push_back(std::move(link));
  handler(json::dump_compact(notification));
}

std::vector<std::string> DeepLinkInbox::launch_links() const {
  std::lock_guard lock(mutex_);
  return launch_links_;
}

void DeepLinkInbox::subscribe(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

}  // namespace framewell::platform
