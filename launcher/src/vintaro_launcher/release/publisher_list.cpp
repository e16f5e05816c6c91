/*
 * Reads the publisher's file list with a hand-written cursor instead of the JSON parser. Scan
 * holds a text and an index. Each reading method skips whitespace first, then either consumes what
 * it expects or returns false, and callers give up on the whole list at the first false. locate
 * walks the top-level object with skip_value to find where "game"."files" begins. read then takes
 * entries from that offset in their fixed key order, returning nullopt at the first departure from
 * that shape.
 */
#include "vintaro_launcher/release/publisher_list.hpp"

#include <cstdint>
#include <cstring>

namespace vintaro_launcher::release::publisher_list {

namespace {

// Only the four characters JSON allows between tokens; any other byte stops peek and ends a scalar
// in skip_value.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

class Scan {
 public:
  explicit Scan(std::string_view t, std::size_t at = 0) : t_(t), i_(at) {}

  std::size_t at() const { return i_; }
  // Returns '\0' at the end of the text, which matches none of the characters callers look for, so
  // running out reads as a mismatch.
  char peek() {
    ws();
    return i_ < t_.size() ? t_[i_] : '\0';
  }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }

  // A string without escapes or control characters, as its text.
  bool plain_string(std::string_view* out) {
    if (!eat('"')) return false;
    const std::size_t begin = i_;
    for (; i_ < t_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        *out = t_.substr(begin, i_++ - begin);
        return true;
      }
      // A backslash or control character rejects the text rather than being decoded, so such a
      // list goes to the parser instead.
      if (c < 0x20 || c == '\\') return false;
    }
    return false;
  }
  bool key(std::string_view name) {
    std::string_view k;
    return plain_string(&k) && k == name && eat(':');
  }
  // A non-negative integer without sign, fraction or exponent that fits.
  bool unsigned_number(std::uint64_t* v) {
    ws();
    const std::size_t begin = i_;
    std::uint64_t n = 0;
    for (; i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9'; ++i_) {
      const auto d = static_cast<std::uint64_t>(t_[i_] - '0');
      // Overflow is tested before multiplying: n*10+d fits in 64 bits exactly when n <=
      // (UINT64_MAX-d)/10.
      if (n > (UINT64_MAX - d) / 10) return false;
      n = n * 10 + d;
    }
    // Fails when there are no digits, or when a leading zero is followed by more digits ("07"),
    // which JSON forbids; a lone "0" passes.
    if (i_ == begin || (t_[begin] == '0' && i_ - begin > 1)) return false;
    *v = n;
    return true;
  }

  // Past one JSON value, following strings and nesting only.
  bool skip_value() {
    const char c = peek();
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      // One counter serves both bracket kinds without matching them; strings are skipped whole, so
      // brackets inside them do not count.
      std::size_t depth = 0;
      while (i_ < t_.size()) {
        const char d = t_[i_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        else if ((d == '}' || d == ']') && --depth == 0) return true;
      }
      return false;
    }
    const std::size_t begin = i_;
    while (i_ < t_.size() && !is_ws(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
    return i_ > begin;
  }
  // A member's name as written (escapes not decoded) and its ':'.
  bool member_name(std::string_view* name) {
    if (peek() != '"') return false;
    const std::size_t begin = i_ + 1;
    if (!skip_string()) return false;
    *name = t_.substr(begin, i_ - 1 - begin);
    return eat(':');
  }

 private:
  void ws() {
    while (i_ < t_.size() && is_ws(t_[i_])) ++i_;
  }
  bool skip_string() {
    ++i_;  // the opening quote
    while (i_ < t_.size()) {
      const char c = t_[i_++];
      // A backslash skips the next character, so an escaped quote does not end the string; a
      // trailing backslash carries the cursor past the end and fails.
      if (c == '\\') ++i_;
      else if (c == '"') return i_ <= t_.size();
    }
    return false;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::size_t count_of(std::string_view text, char c) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  // memchr jumps to each occurrence, and stepping p past it continues the search over the rest of
  // the text.
  while ((p = static_cast<const char*>(std::memchr(p, c, static_cast<std::size_t>(end - p))))) {
    ++n;
    ++p;
  }
  return n;
}

std::optional<std::size_t> locate(std::string_view text) {
  Scan s(text);
  // Calls member(name) for each member of the object at the cursor, which
  // must leave the cursor after the member's value; false stops.
  auto members = [&s](auto&& member) {
    // Returns false on any unexpected structure or when a callback stops it, and true only after
    // the closing brace.
    if (!s.eat('{')) return false;
    if (s.eat('}')) return true;
    do {
      std::string_view name;
      if (!s.member_name(&name) || !member(name)) return false;
    } while (s.eat(','));
    return s.eat('}');
  };
  std::optional<std::size_t> found;
  members([&](std::string_view name) {
    // Other top-level members are skipped whole; the first "game" member ends the search whatever
    // it holds, so a later duplicate is never looked at.
    if (name != "game") return s.skip_value();
    if (s.peek() != '{') return false;
    members([&](std::string_view inner) {
      if (inner != "files") return s.skip_value();
      // peek has already skipped the whitespace, so at() is the index of the '[' itself.
      if (s.peek() == '[') found = s.at();
      return false;  // nothing more to look at
    });
    // Returning false only stops the walk; locate's result is found, not this value.
    return false;
  });
  return found;
}

std::optional<std::vector<FileEntry>> read(std::string_view text, std::size_t begin, std::size_t* end) {
  std::vector<FileEntry> out;
  Scan s(text, begin);
  if (!s.eat('[')) return std::nullopt;
  if (!s.eat(']')) {
    // Room for the entries from the start (at most one per "{"), unless the
    // braces are implausibly dense for file entries.
    if (const std::size_t braces = count_of(text.substr(begin), '{'); braces <= (text.size() - begin) / 48)
      out.reserve(braces);
    // Each entry needs path, sha256 and size in that order; a fourth member must be "mode", and
    // any other key or order returns nullopt.
    do {
      std::string_view path, sha256, mode;
      std::uint64_t size = 0;
      if (!s.eat('{') || !s.key("path") || !s.plain_string(&path) || !s.eat(',') || !s.key("sha256") ||
          !s.plain_string(&sha256) || !s.eat(',') || !s.key("size") || !s.unsigned_number(&size))
        return std::nullopt;
      const bool has_mode = s.eat(',');
      if (has_mode && (!s.key("mode") || !s.plain_string(&mode))) return std::nullopt;
      if (!s.eat('}')) return std::nullopt;
      // size always has a value in entries read here, and Digest's constructor converts the digest
      // text.
      out.push_back(FileEntry{std::string(path), Digest(sha256), size,
                              has_mode ? std::optional<std::string>(mode) : std::nullopt});
    } while (s.eat(','));
    // On success *end lands just past the closing ']'; on nullopt it is left untouched.
    if (!s.eat(']')) return std::nullopt;
  }
  *end = s.at();
  return out;
}

}  // namespace vintaro_launcher::release::publisher_list
