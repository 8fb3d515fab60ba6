#include "base/time/clock.h"

#include <condition_variable>
#include <mutex>

namespace framewell::base {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  SystemTimePoint system_now() const override { return std::chrono::system_clock::now(); }

  bool sleep_until(std::stop_token stop, TimePoint deadline) override {
    // A private mutex and condition per sleep: nothing else ever notifies it, so the only
    // ways out are the deadline and the stop callback that wait_until registers.
    std::mutex mutex;
    std::condition_variable_any never_notified;
    std::unique_lock lock(mutex);
    never_notified.wait_until(lock, stop, deadline, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace framewell::base
