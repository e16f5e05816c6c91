// The desktop-entry reader. The input holds an executable path, an icon path
// and an existing entry's text, separated by NUL bytes. The reader never
// fails on any text; the entry written for a path has its eleven lines and is
// current for that path; and for two different valid UTF-8 paths the entry of
// one is not current for the other (unless a path or the icon holds "Exec=").
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vintaro_launcher/base/textutil.hpp"
#include "vintaro_launcher/launcher/shortcut.hpp"

namespace sc = vintaro_launcher::shortcut;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> part;
  for (int i = 0; i < 3; ++i) {
    const std::size_t nul = i < 2 ? in.find('\0') : std::string_view::npos;
    part.emplace_back(in.substr(0, nul));
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
  }
  const std::string& exe = part[0];
  const std::string& icon = part[1];
  const std::string& text = part[2];

  (void)sc::_entry_is_current(text, exe);

  const std::string entry = sc::_desktop_entry(exe, icon);
  std::size_t lines = 0;
  for (char c : entry) lines += c == '\n';
  if (lines != 11) std::abort();
  if (!sc::_entry_is_current(entry, exe)) std::abort();

  // The Exec line is looked for anywhere in the text, so a path or an icon
  // that itself holds "Exec=" can make the entry current for a second path.
  namespace tu = vintaro_launcher::textutil;
  const bool plain = tu::is_valid_utf8(exe) && tu::is_valid_utf8(icon) && tu::is_valid_utf8(text) &&
                     exe.find("Exec=") == std::string::npos && icon.find("Exec=") == std::string::npos;
  if (plain && text != exe && sc::_entry_is_current(entry, text)) std::abort();
  return 0;
}
