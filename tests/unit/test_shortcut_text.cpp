// Texts of the desktop integration: the desktop entry, the GNOME favourites
// list form and the PowerShell shortcut command.
#include <gtest/gtest.h>

#include "vintaro_launcher/launcher/shortcut.hpp"

namespace sc = vintaro_launcher::shortcut;
using Strv = std::vector<std::string>;

TEST(DesktopEntry, ElevenLines) {
  EXPECT_EQ(sc::_desktop_entry("/home/ana/.local/share/Vintaro/Vintaro Launcher", "/home/ana/.local/share/icons/vintaro-launcher.png"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vintaro Launcher\n"
            "GenericName=Launcher do Vintaro\n"
            "Comment=Abre, atualiza e inicia o Vintaro\n"
            "Exec=/home/ana/.local/share/Vintaro/Vintaro Launcher\n"
            "Icon=/home/ana/.local/share/icons/vintaro-launcher.png\n"
            "Terminal=false\n"
            "Categories=Game;\n"
            "StartupNotify=true\n"
            "StartupWMClass=Vintarolauncher\n");
  EXPECT_NE(sc::_desktop_entry("/x", "").find("\nIcon=vintaro-launcher\n"), std::string::npos);
}

TEST(DesktopEntry, CurrentWhenExecAndClassLinesPresent) {
  const std::string exe = "/opt/vl";
  struct Case {
    std::string text;
    bool current;
  };
  const Case cases[] = {
      {sc::_desktop_entry(exe, ""), true},
      {"StartupWMClass=Vintarolauncher\nfoo\nExec=/opt/vl\n", true},  // anywhere, any order
      {"Ex\xff" "ec=/opt/vl\nStartupWMClass=Vintarolauncher\n", true},  // undecodable bytes dropped
      {sc::_desktop_entry("/opt/vl2", ""), false},
      {"Exec=/opt/vl\nStartupWMClass=Vintarolauncher", false},  // no line feed after the class
      {"Exec=/opt/vl\n", false},
      {"Exec=/opt/vl --x\nStartupWMClass=Vintarolauncher\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sc::_entry_is_current(c.text, exe), c.current) << c.text;
}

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
  for (const auto& c : cases) EXPECT_EQ(sc::_parse_strv(c.text), c.items) << c.text;
}

TEST(GVariantStrv, WritesWhatItReadsBack) {
  EXPECT_EQ(sc::_format_strv({}), "[]");
  EXPECT_EQ(sc::_format_strv({"a.desktop", "b.desktop"}), "['a.desktop', 'b.desktop']");
  EXPECT_EQ(sc::_format_strv({"it's"}), "[\"it's\"]");
  EXPECT_EQ(sc::_format_strv({"both'\""}), R"(["both'\""])");
  EXPECT_EQ(sc::_format_strv({"back\\slash"}), R"(['back\\slash'])");
  const Strv tricky{"plain", "it's", "say \"hi\"", "both ' and \"", "back\\slash", "new\nline", "\x01", "caf\xc3\xa9"};
  EXPECT_EQ(sc::_parse_strv(sc::_format_strv(tricky)), tricky);
}

TEST(PowerShellShortcut, FiveStatements) {
  EXPECT_EQ(sc::_ps_command(R"(C:\Users\Ana\Desktop\Vintaro Launcher.lnk)", R"(C:\Programs\Vintaro\VintaroLauncher.exe)"),
            R"($w=New-Object -ComObject WScript.Shell; )"
            R"($s=$w.CreateShortcut("C:\Users\Ana\Desktop\Vintaro Launcher.lnk"); )"
            R"($s.TargetPath="C:\Programs\Vintaro\VintaroLauncher.exe"; )"
            R"($s.IconLocation="C:\Programs\Vintaro\VintaroLauncher.exe,0"; )"
            R"($s.Save())");
}

TEST(PowerShellShortcut, PathsStayLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Users\$env:USERNAME\x)", R"("C:\Users\`$env:USERNAME\x")"},
      {R"(C:\a`b)", R"("C:\a``b")"},
      {R"(C:\$(Remove-Item C:\ -Recurse))", R"x("C:\`$(Remove-Item C:\ -Recurse)")x"},
      {"C:\\x\xe2\x80\x9d; calc; \xe2\x80\x9c", "\"C:\\x`\xe2\x80\x9d; calc; `\xe2\x80\x9c\""},
      {"C:\\Jos\xc3\xa9\\x", "\"C:\\Jos\xc3\xa9\\x\""},
  };
  for (const auto& [path, literal] : cases) EXPECT_EQ(sc::_ps_string(path), literal) << path;
  const std::string cmd = sc::_ps_command(R"(C:\$x\a.lnk)", R"(C:\$y\v.exe)");
  EXPECT_NE(cmd.find(R"(CreateShortcut("C:\`$x\a.lnk"))"), std::string::npos);
  EXPECT_NE(cmd.find(R"($s.IconLocation="C:\`$y\v.exe,0")"), std::string::npos);
}
