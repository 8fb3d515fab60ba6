// A description of the machine for the page and the diagnostics: memory, processors and the
// operating system's name and version. Each call reads the system afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framewell::platform {

struct MachineSnapshot {
  std::uint64_t total_memory_bytes = 0;
  // One brand text per logical processor, in the system's order.
  std::vector<std::string> cpu_brands;
  std::optional<std::string> os_name;     // "Linux"
  std::optional<std::string> os_version;  // the distribution's version, "12"

  friend bool operator==(const MachineSnapshot&, const MachineSnapshot&) = default;
};

// "MemTotal: 16384 kB" of /proc/meminfo, in bytes; 0 when absent.
std::uint64_t parse_meminfo_total(std::string_view meminfo);
// One entry per "processor" block of /proc/cpuinfo, holding its "model name" (or "" when
// the block has none, as on some ARM kernels).
std::vector<std::string> parse_cpuinfo_brands(std::string_view cpuinfo);
// VERSION_ID of /etc/os-release, unquoted; nothing when absent or empty.
std::optional<std::string> parse_os_release_version(std::string_view os_release);

// /proc/meminfo, /proc/cpuinfo, uname and /etc/os-release; unreadable parts stay empty.
MachineSnapshot read_machine_snapshot();

// The processor architecture as the kernel names it ("x86_64", "aarch64").
std::string machine_architecture();
// The running kernel's release ("6.1.0-18-amd64"); nothing when the system gives none.
std::optional<std::string> kernel_version();

// The user's language as a BCP 47 tag from LC_ALL, LC_MESSAGES or LANG ("de_DE.UTF-8" gives
// "de-DE"); nothing for the C or POSIX locale or when none is set.
std::optional<std::string> user_locale();

}  // namespace framewell::platform
