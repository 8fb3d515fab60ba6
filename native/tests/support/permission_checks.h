// Makes file permissions bind the calling thread even when the tests run as root, so a test
// can show what a read-only folder does to the agent. Root passes every permission check
// through the capabilities below; Linux keeps capabilities per thread, so dropping them
// from the effective set while this lives changes nothing for the test's other threads,
// and they come back when it ends.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace framewell::support {

class PermissionChecksApply {
 public:
  PermissionChecksApply() {
    if (!read(saved_)) throw std::runtime_error("capget failed");
    __user_cap_data_struct lowered[_LINUX_CAPABILITY_U32S_3];
    for (int i = 0; i < _LINUX_CAPABILITY_U32S_3; ++i) lowered[i] = saved_[i];
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[capability / 32].effective &= ~(std::uint32_t{1} << (capability % 32));
    }
    if (!write(lowered)) throw std::runtime_error("capset failed");
  }
  ~PermissionChecksApply() { write(saved_); }
  PermissionChecksApply(const PermissionChecksApply&) = delete;
  PermissionChecksApply& operator=(const PermissionChecksApply&) = delete;

 private:
  static bool read(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool write(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }

  __user_cap_data_struct saved_[_LINUX_CAPABILITY_U32S_3]{};
};

}  // namespace framewell::support
