/*
 * Reads memory, processor and system details from Linux's text files, uname and the environment.
 * The three parsers share one line splitter and differ only in the names they pick out, so they
 * work on any text without touching the system. The snapshot reader feeds them the real files and
 * keeps a field's default when its source cannot be read, so one failure does not spoil the rest.
 * Nothing is shared between calls.
 */
#include "platform/machine.h"

#include <sys/utsname.h>

#include <charconv>
#include <cstdlib>

#include "base/files/fs.h"
#include "base/text/strings.h"

namespace framewell::platform {

namespace {

// Calls `visit(name, value)` for each "name<separator>value" line, both trimmed.
template <typename Visit>
void for_each_field(std::string_view text, char separator, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and the loop would see the same
    // text again without end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t split = line.find(separator);
    if (split == std::string_view::npos) {
      // Lines without a separator, blank ones included, are still visited with an empty value.
      // Falling through would take split + 1 as 0 and pass the whole line as the value.
      visit(strings::trim(line), std::string_view());
      continue;
    }
    visit(strings::trim(line.substr(0, split)), strings::trim(line.substr(split + 1)));
  }
}

}  // namespace

std::uint64_t parse_meminfo_total(std::string_view meminfo) {
  std::uint64_t bytes = 0;
  for_each_field(meminfo, ':', [&](std::string_view name, std::string_view value) {
    if (name != "MemTotal") return;
    std::uint64_t kilobytes = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), kilobytes);
    (void)end;
    // from_chars stops at the first non-digit, so "16384 kB" gives 16384 and then 16777216 bytes.
    // A value that does not start with a number leaves the result as it was.
    if (error == std::errc()) bytes = kilobytes * 1024;
  });
  return bytes;
}

std::vector<std::string> parse_cpuinfo_brands(std::string_view cpuinfo) {
  std::vector<std::string> brands;
  for_each_field(cpuinfo, ':', [&](std::string_view name, std::string_view value) {
    // The entry is opened here, not at the model name, so a processor without a model keeps its ""
    // and positions still match processors.
    if (name == "processor") brands.emplace_back();
    // A model name ahead of the first processor is dropped, since back() needs an entry.
    if (name == "model name" && !brands.empty()) brands.back() = std::string(value);
  });
  return brands;
}

std::optional<std::string> parse_os_release_version(std::string_view os_release) {
  std::optional<std::string> version;
  for_each_field(os_release, '=', [&](std::string_view name, std::string_view value) {
    if (name != "VERSION_ID") return;
    // The length check keeps a lone quote from counting as its own closing quote, which would make
    // size() - 2 wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    version = value.empty() ? std::nullopt : std::optional<std::string>(value);
  });
  return version;
}

MachineSnapshot read_machine_snapshot() {
  MachineSnapshot snapshot;
  if (auto meminfo = fs::read_file("/proc/meminfo")) {
    snapshot.total_memory_bytes = parse_meminfo_total(*meminfo);
  }
  if (auto cpuinfo = fs::read_file("/proc/cpuinfo")) {
    snapshot.cpu_brands = parse_cpuinfo_brands(*cpuinfo);
  }
  struct utsname names {};
  if (::uname(&names) == 0 && names.sysname[0] != '\0') snapshot.os_name = names.sysname;
  // The second path is tried only if the first cannot be read; a readable first file without a
  // version still ends the search.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto os_release = fs::read_file(path)) {
      snapshot.os_version = parse_os_release_version(*os_release);
      break;
    }
  }
  return snapshot;
}

std::string machine_architecture() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

std::optional<std::string> kernel_version() {
  struct utsname names {};
  if (::uname(&names) != 0 || names.release[0] == '\0') return std::nullopt;
  return std::string(names.release);
}

std::optional<std::string> user_locale() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    // An empty variable counts as unset, so the next one is asked.
    if (value == nullptr || *value == '\0') continue;
    std::string_view locale(value);
    // Cuts the encoding and modifier: "sr_RS@latin" becomes "sr_RS", and "C.UTF-8" becomes "C",
    // which the next check catches.
    locale = locale.substr(0, locale.find_first_of(".@"));
    // The first variable with a value decides: LC_ALL=C gives nothing even when LANG names a
    // language.
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag(locale);
    for (char& c : tag) c = c == '_' ? '-' : c;
    return tag;
  }
  return std::nullopt;
}

}  // namespace framewell::platform
