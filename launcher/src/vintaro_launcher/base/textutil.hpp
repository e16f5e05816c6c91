// Small text helpers shared by several modules.
#pragma once

#include <string>
#include <string_view>

namespace vintaro_launcher::textutil {

// True for the white space that Python's str.strip() removes from ASCII
// text: space, \t \n \v \f \r and the separators 0x1c-0x1f.
bool is_space(unsigned char c);
std::string strip(std::string_view s);

// The one UTF-8 decoder: the length (1 to 4) of the well-formed sequence that
// starts at s[i], storing its code point in *cp when given; 0 when the bytes
// there are not UTF-8 (overlong forms, surrogates and values past U+10FFFF
// included). i must be inside s.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* cp = nullptr);
bool is_valid_utf8(std::string_view s);

// Calls part(p) for each piece of text between separators, in order, empty
// pieces included; part returns false to stop.
template <class Part>
void for_each_part(std::string_view text, char separator, Part&& part) {
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find(separator, at);
    if (end == std::string_view::npos) end = text.size();
    if (!part(text.substr(at, end - at))) return;
    at = end + 1;
  }
}

// Text from elsewhere (a server's header, URL or body) made safe to show on
// a terminal or in a log: tab, line feed and carriage return become spaces;
// every other C0 control and DEL is written as \xNN, every C1 control
// (U+0080-U+009F) as \u00NN, and a byte that is not UTF-8 as \xNN. Nothing
// left can move a cursor, set a title or reset a terminal.
std::string visible(std::string_view text);

// Appends the UTF-8 encoding of the code point c.
void append_utf8(std::string& out, char32_t c);

// The small letter that Windows file systems take c for when they compare
// names (they compare them upper-cased): for the letters of ASCII, Latin-1,
// Latin Extended-A, Greek, Cyrillic and full-width Latin, whose case pairs
// are one to one there. Every other character is itself, so two characters
// are never taken for one that Windows keeps apart; letters of other
// scripts may still be one there while they differ here.
char32_t windows_case_fold(char32_t c);

// Bytes as lower-case hexadecimal digits.
std::string to_hex(const unsigned char* data, std::size_t len);

// A JSON string in ASCII: every character outside 0x20-0x7e is written as
// \uXXXX (lower-case hex, surrogate pairs above U+FFFF), bytes that are not
// UTF-8 as U+FFFD.
std::string json_quote_ascii(std::string_view utf8);

}  // namespace vintaro_launcher::textutil
