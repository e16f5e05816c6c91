// The message catalogue: every text the window shows, in three languages.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vintaro_launcher::i18n {

inline constexpr const char* DEFAULT = "pt-BR";
inline constexpr std::array<const char*, 3> LANGS{"pt-BR", "en", "es"};

struct Entry {
  const char* key;
  const char* pt_br;
  const char* en;
  const char* es;
};

// The catalogue in its fixed order.
const std::vector<Entry>& STRINGS();

// A value for a placeholder: text as given, whole numbers in decimal.
struct Arg {
  std::string name;
  std::string text;
  Arg(std::string n, std::string v) : name(std::move(n)), text(std::move(v)) {}
  Arg(std::string n, const char* v) : name(std::move(n)), text(v) {}
  Arg(std::string n, long long v) : name(std::move(n)), text(std::to_string(v)) {}
  Arg(std::string n, int v) : name(std::move(n)), text(std::to_string(v)) {}
  Arg(std::string n, unsigned long v) : name(std::move(n)), text(std::to_string(v)) {}
  Arg(std::string n, unsigned long long v) : name(std::move(n)), text(std::to_string(v)) {}
  Arg(std::string n, long v) : name(std::move(n)), text(std::to_string(v)) {}
};

std::string tr(const std::string& key, const std::string& lang, std::initializer_list<Arg> values = {});
std::string tr(const std::string& key, const std::string& lang, const std::vector<Arg>& values);
std::string lang_label(const std::string& lang);

// Numbers as each language writes them: a decimal comma in "pt-BR" and "es",
// a point in "en"; thousands grouped with "." in "pt-BR", "," in "en", and in
// "es" with a no-break space from five digits on (1500, 12 500). `value` is
// rounded half up to `decimals` places.
std::string format_number(double value, int decimals, const std::string& lang);

// A size in bytes in powers of 1000: B, kB, MB or GB, with one decimal below
// 100 of the unit (12,5 MB, 210 MB, 1,2 GB). `from_mb` writes sizes below
// one megabyte in MB too (0,4 MB).
std::string format_size(std::uint64_t bytes, const std::string& lang, bool from_mb = false);

}  // namespace vintaro_launcher::i18n
