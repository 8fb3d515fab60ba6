// Links of the program's URL scheme ("velto-recorder://...") that the desktop hands over:
// the ones the program was started with, and the ones opened while it runs (a second launch
// forwards its link to the running instance, which receives it here).
//
// Links that arrive before anyone subscribed are the launch links: the setup hook only
// files them (the page is not loaded yet and asks for a waiting clock-in itself). Every
// later arrival goes to the subscriber as one notification: a JSON list of the link texts,
// the form run::on_deep_link reads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace framewell::platform {

class DeepLinkInbox {
 public:
  using Handler = std::function<void(std::string_view notification)>;

  // From the shell (GtkApplication's "open"), in the order the links were given. Empty lists
  // are dropped. The subscriber runs on the calling thread, outside any lock.
  void opened(std::vector<std::string> links);

  // The links the program was started with (those that arrived before the subscription).
  std::vector<std::string> launch_links() const;

  // From now on every arrival goes to `handler`; set once, by the setup hook.
  void subscribe(Handler handler);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> launch_links_;
  Handler handler_;
};

}  // namespace framewell::platform
