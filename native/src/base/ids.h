// Identifiers the agent makes and the hashes it compares.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framewell::ids {

// Random UUID version 4, lower-case hyphenated text, from OpenSSL's RAND_bytes.
std::string new_uuid_v4();

// Random text of `length` ASCII letters and digits.
std::string random_alphanumeric(std::size_t length);

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hex.
std::string sha256_hex(std::string_view bytes);
// Streams the file in fixed pieces; lower-case hex.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

std::string to_hex(std::string_view bytes);

}  // namespace framewell::ids
