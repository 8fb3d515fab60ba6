// Stand-in runtime executables for tests: small shell scripts written into a folder. The
// engine must weigh more than 1 MiB to pass the start-up check, so its script can carry a
// comment as padding after the command that ends it (the shell never reads that far).
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace framewell::support {

// "#!/bin/sh", the body, then padding up to `total_bytes`; owner-executable.
inline void write_script(const std::filesystem::path& path, const std::string& body,
                         std::size_t total_bytes = 0) {
  std::string text = "#!/bin/sh\n" + body + "\n";
  if (total_bytes > text.size()) {
    text += "#";
    text.append(total_bytes - text.size(), 'x');
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline constexpr std::size_t kPassingEngineBytes = 1'048'577;

// A runtime folder whose three executables pass every check.
inline void write_passing_runtime(const std::filesystem::path& root) {
  std::filesystem::create_directories(root);
  write_script(root / "screenpipe", "exit 0", kPassingEngineBytes);
  write_script(root / "ffmpeg", "exit 0");
  write_script(root / "ffprobe", "exit 0");
}

}  // namespace framewell::support
