#include "vintaro_launcher/launcher/gvariant.hpp"

namespace vintaro_launcher::gvariant {

namespace {

// Encodes one code point as 1 to 4 UTF-8 bytes; parse_gv_string only passes scalar values up to
// 0x10ffff. Example: 0xE9 becomes 0xC3 0xA9 (0xc0|3, then 0x80|0x29).
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim_ws(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && is_ws(s[a])) ++a;
  while (b > a && is_ws(s[b - 1])) --b;
  return s.substr(a, b - a);
}

// Reads one GVariant string literal starting at s[i] (a quote); advances i.
std::optional<std::string> parse_gv_string(const std::string& s, std::size_t& i) {
  // s[i] must be a ' or "; only that same character closes the literal, so the other quote kind
  // may appear unescaped inside it.
  const char quote = s[i++];
  std::string out;
  while (i < s.size()) {
    char c = s[i++];
    if (c == quote) return out;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // A backslash as the last character leaves the literal unterminated.
    if (i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'u':
      case 'U': {
        std::size_t digits = e == 'u' ? 4 : 8;
        if (i + digits > s.size()) return std::nullopt;
        unsigned cp = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          char h = s[i + k];
          unsigned v;
          if (h >= '0' && h <= '9') v = static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') v = static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') v = static_cast<unsigned>(h - 'A' + 10);
          else return std::nullopt;
          cp = cp * 16 + v;
        }
        // Values past the Unicode range and surrogate halves (D800 to DFFF) are refused, so
        // append_utf8 never writes an encoded surrogate.
        if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        i += digits;
        append_utf8(out, cp);
        break;
      }
      default:
        out.push_back(e);  // \\ \' \" and any other escaped character stand for themselves
    }
  }
  return std::nullopt;  // unterminated
}

std::string quote_gv(const std::string& s) {
  // Double quotes are used only when s holds a single quote, so it's is written "it's" with no
  // escape; only the chosen quote is escaped, the other kind stays raw.
  const char quote = s.find('\'') != std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> parse_strv(const std::string& text) {
  std::string s = trim_ws(text);
  // "gsettings get" prints an empty array with its type annotation, "@as []".
  // Only that leading annotation is dropped; string contents stay untouched.
  if (s.rfind("@as", 0) == 0) s = trim_ws(s.substr(3));
  // Blank text, or "@as" alone, reads as an empty list; this also keeps s non-empty for the s[i]
  // check below.
  if (s.empty()) s = "[]";
  std::size_t i = 0;
  auto skip = [&] {
    while (i < s.size() && is_ws(s[i])) ++i;
  };
  if (s[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string> items;
  skip();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      skip();
      // Each item must be quoted, so a trailing comma as in ['a',] fails here on the ']'.
      if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::nullopt;
      auto item = parse_gv_string(s, i);
      if (!item) return std::nullopt;
      items.push_back(std::move(*item));
      skip();
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip();
  // Anything after the closing bracket rejects the whole text.
  if (i != s.size()) return std::nullopt;
  return items;
}

// An empty list is written "[]", without the "@as" annotation; parse_strv accepts both forms.
std::string format_strv(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ", ";
    out += quote_gv(items[k]);
  }
  return out + "]";
}

}  // namespace vintaro_launcher::gvariant
