/*
 * Gathers operating system, processor, memory and disk facts by reading a whole file into a string
 * and handing it to a parser that walks it line by line. The parsers skip lines they do not
 * understand instead of failing, and an unreadable file arrives as empty text, so both cases end
 * as missing values or empty lists. Disks take one more step: each mount point found in the text
 * is measured with statvfs. No state is kept between calls.
 */
#include "platform/machine_facts.h"

#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace framewell::platform {

namespace {

// Streams to the end instead of asking for the size first, because files under /proc report a size
// of 0. A file that cannot be opened yields "".
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Carriage returns are stripped at the end only, for lines that end in CR LF.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Calls `line` for each line of `content`.
template <typename Function>
void for_each_line(std::string_view content, Function line) {
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    line(content.substr(0, end));
    // Without this stop, end + 1 would wrap to 0 for a last line without a newline, and that line
    // would repeat forever.
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

// An os-release value: shell-style quotes removed, backslash escapes inside double quotes
// resolved.
std::string unquote(std::string_view value) {
  value = trim(value);
  // Quotes go only as a matching pair of two characters; a single quote mark alone stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    // Shell single quotes have no escapes, so a backslash inside them is kept.
    if (quote == '\'') return std::string(value);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Steps over the backslash so that the character after it is copied as is: \" becomes ". A
      // backslash at the very end has nothing to escape and is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
    return out;
  }
  return std::string(value);
}

bool is_octal_digit(char c) {
  return c >= '0' && c <= '7';
}

std::string decode_octal_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash without three octal digits after it is copied unchanged.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal_digit(text[i + 1]) &&
        is_octal_digit(text[i + 2]) && is_octal_digit(text[i + 3])) {
      // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, the blank.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      // Skips the three digits; the loop's own step passes the backslash.
      i += 3;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

OsRelease parse_os_release(std::string_view content) {
  OsRelease release;
  for_each_line(content, [&](std::string_view line) {
    line = trim(line);
    const std::size_t equals = line.find('=');
    // The empty check must come before front(), which needs at least one character.
    if (line.empty() || line.front() == '#' || equals == std::string_view::npos) return;
    const std::string_view key = line.substr(0, equals);
    // A repeated key overwrites the earlier value. An empty value is stored as "", which differs
    // from a key that is absent.
    if (key == "NAME") release.name = unquote(line.substr(equals + 1));
    if (key == "VERSION_ID") release.version = unquote(line.substr(equals + 1));
  });
  return release;
}

std::vector<std::string> parse_cpu_brands(std::string_view cpuinfo) {
  std::vector<std::string> brands;
  for_each_line(cpuinfo, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = trim(line.substr(0, colon));
    if (key == "processor") {
      // Each processor line opens an entry, so one without a model name stays "" and the order is
      // kept.
      brands.emplace_back();
    } else if (key == "model name" && !brands.empty()) {
      brands.back() = std::string(trim(line.substr(colon + 1)));
    }
  });
  return brands;
}

std::optional<std::uint64_t> parse_meminfo_bytes(std::string_view meminfo, std::string_view key) {
  std::optional<std::uint64_t> bytes;
  for_each_line(meminfo, [&](std::string_view line) {
    // The first line that parses wins. The colon must follow the key directly, so "MemAvailableX:
    // 1 kB" does not answer for "MemAvailable".
    if (bytes || !line.starts_with(key) || !line.substr(key.size()).starts_with(':')) return;
    std::string_view rest = trim(line.substr(key.size() + 1));
    std::uint64_t kibibytes = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kibibytes);
    if (error != std::errc() || end == rest.data()) return;
    // Any unit other than kB rejects the line, because the factor of 1024 below would not hold for
    // it.
    if (trim(std::string_view(end, rest.data() + rest.size() - end)) != "kB") return;
    bytes = kibibytes * 1024;
  });
  return bytes;
}

std::optional<std::uint64_t> parse_mem_total_bytes(std::string_view meminfo) {
  return parse_meminfo_bytes(meminfo, "MemTotal");
}

MemoryUse read_memory_use() {
  // Both figures come from one read, so they describe the same moment.
  const std::string meminfo = read_text("/proc/meminfo");
  MemoryUse use;
  use.total_bytes = parse_meminfo_bytes(meminfo, "MemTotal").value_or(0);
  const std::uint64_t available = parse_meminfo_bytes(meminfo, "MemAvailable").value_or(0);
  // The guard keeps the unsigned subtraction from wrapping to a huge number. If only MemAvailable
  // is missing, it counts as 0 and all memory is reported as used.
  use.used_bytes = available > use.total_bytes ? 0 : use.total_bytes - available;
  return use;
}

std::vector<std::filesystem::path> parse_mount_points(std::string_view mountinfo) {
  std::vector<std::filesystem::path> points;
  for_each_line(mountinfo, [&](std::string_view line) {
    // mount id, parent id, major:minor, root, mount point, ...
    std::size_t start = 0;
    // Each round moves start just past the next blank, so after four rounds it stands on the fifth
    // field, the mount point. Lines with too few fields are skipped.
    for (int field = 0; field < 4; ++field) {
      start = line.find(' ', start);
      if (start == std::string_view::npos) return;
      ++start;
    }
    const std::size_t end = line.find(' ', start);
    if (end == std::string_view::npos) return;
    // Decoding comes after the split, since a decoded blank would otherwise look like the end of
    // the field.
    points.emplace_back(decode_octal_escapes(line.substr(start, end - start)));
  });
  return points;
}

MachineFacts read_machine_facts() {
  MachineFacts facts;
  facts.os = parse_os_release(read_text("/etc/os-release"));
  facts.cpu_brands = parse_cpu_brands(read_text("/proc/cpuinfo"));
  facts.total_memory_bytes = parse_mem_total_bytes(read_text("/proc/meminfo"));
  return facts;
}

std::vector<MountedDisk> mounted_disks(std::stop_token stop) {
  std::vector<MountedDisk> disks;
  // The paths own their text, so they outlive the temporary string they were parsed from.
  for (auto& point : parse_mount_points(read_text("/proc/self/mountinfo"))) {
    // Checked between mounts only; a statvfs call already under way is not interrupted, and the
    // disks measured so far are returned.
    if (stop.stop_requested()) break;
    struct statvfs sizes {};
    if (statvfs(point.c_str(), &sizes) != 0) continue;
    // Block counts are in units of f_frsize. The cast widens them before multiplying, so large
    // disks do not overflow where the count type is narrower. f_bavail counts what unprivileged
    // users may still take.
    disks.push_back(MountedDisk{std::move(point),
                                static_cast<std::uint64_t>(sizes.f_blocks) * sizes.f_frsize,
                                static_cast<std::uint64_t>(sizes.f_bavail) * sizes.f_frsize});
  }
  return disks;
}

}  // namespace framewell::platform
