// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace vintaro_launcher::textutil {

// True for the white space that Python's str.strip() removes from ASCII
// text: space, \t \n \v \f \r and the separators 0x1c-0x1f.
bool is_space(unsigned char c);
std::string strip(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Bytes as lower-case hexadecimal digits.
std::string to_hex(const unsigned char* data, std::size_t len);

// JSON string escaping. ascii_only=true writes every character outside
// 0x20-0x7e as \uXXXX (lower-case hex, surrogate pairs above U+FFFF);
// false writes non-ASCII characters as they are.
std::string json_quote(std::string_view utf8, bool ascii_only);

// Decimal text of an unsigned/signed integer without grouping.
template <typename T>
std::string decimal(T v) {
  return std::to_string(v);
}

}  // namespace vintaro_launcher::textutil
