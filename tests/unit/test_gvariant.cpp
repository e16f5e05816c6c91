// The GVariant string-array text form the GNOME favourites list is read and
// written in.
#include <gtest/gtest.h>

#include "vintaro_launcher/launcher/gvariant.hpp"

namespace gv = vintaro_launcher::gvariant;
using Strv = std::vector<std::string>;

// Each case pairs an input text with the list it must read as. std::nullopt marks text that
// parse_strv must reject, which is different from an empty list: "", "[]", "@as []" and a bare
// "@as" all read as empty, while a missing comma, a trailing comma, an unclosed bracket, unquoted
// numbers or trailing words all fail.
TEST(GVariantStrv, Reads) {
  struct Case {
    std::string text;
    std::optional<Strv> items;
  };
  const Case cases[] = {
      {"['a.desktop', 'vintaro-launcher.desktop', 'b.desktop']\n",
       Strv{"a.desktop", "vintaro-launcher.desktop", "b.desktop"}},
      {"@as []\n", Strv{}},
      {"[]", Strv{}},
      {"", Strv{}},
      {"  [ \"x\" ,'y' ]  ", Strv{"x", "y"}},
      {R"(["it's.desktop", 'a\'b', 'back\\slash', "q\"q"])", Strv{"it's.desktop", "a'b", "back\\slash", "q\"q"}},
      {R"(['tab\there', '\u00e9t\u00E9'])", Strv{"tab\there", "\xc3\xa9t\xc3\xa9"}},
      {"['caf\xc3\xa9.desktop']", Strv{"caf\xc3\xa9.desktop"}},
      {"['@as x']", Strv{"@as x"}},  // only the leading type annotation is dropped
      {"['a' 'b']", std::nullopt},
      {"['a',]", std::nullopt},
      {"['a'", std::nullopt},
      {"['unterminated]", std::nullopt},
      {"'a'", std::nullopt},
      {"[1, 2]", std::nullopt},
      {"@as", Strv{}},
      {"['a'] trailing", std::nullopt},
      {R"(['\u12'])", std::nullopt},
      {"No such schema “org.gnome.shell”", std::nullopt},
  };
  // The input text is streamed on failure, so a failing case can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(gv::parse_strv(c.text), c.items) << c.text;
}

// In these lists an item holding a single quote is written in double quotes, with any double quote
// inside escaped, and a backslash is doubled.
TEST(GVariantStrv, WritesWhatItReadsBack) {
  EXPECT_EQ(gv::format_strv({}), "[]");
  EXPECT_EQ(gv::format_strv({"a.desktop", "b.desktop"}), "['a.desktop', 'b.desktop']");
  EXPECT_EQ(gv::format_strv({"it's"}), "[\"it's\"]");
  EXPECT_EQ(gv::format_strv({"both'\""}), R"(["both'\""])");
  EXPECT_EQ(gv::format_strv({"back\\slash"}), R"(['back\\slash'])");
  const Strv tricky{"plain", "it's", "say \"hi\"", "both ' and \"", "back\\slash", "new\nline", "\x01", "caf\xc3\xa9"};
  // Parsing the formatted text must give back the same items, including a newline, a control byte
  // and UTF-8 text.
  EXPECT_EQ(gv::parse_strv(gv::format_strv(tricky)), tricky);
}
