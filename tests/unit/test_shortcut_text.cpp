// Texts of the desktop integration: the desktop entry and the PowerShell
// shortcut command.
#include <gtest/gtest.h>

#include "vintaro_launcher/launcher/shortcut.hpp"
#include "vintaro_launcher/os/proc.hpp"

namespace sc = vintaro_launcher::shortcut;

TEST(DesktopEntry, ElevenLines) {
  EXPECT_EQ(sc::_desktop_entry("/home/ana/.local/share/Vintaro/Vintaro Launcher", "/home/ana/.local/share/icons/vintaro-launcher.png"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Vintaro Launcher\n"
            "GenericName=Launcher do Vintaro\n"
            "Comment=Abre, atualiza e inicia o Vintaro\n"
            "Exec=\"/home/ana/.local/share/Vintaro/Vintaro Launcher\"\n"
            "Icon=/home/ana/.local/share/icons/vintaro-launcher.png\n"
            "Terminal=false\n"
            "Categories=Game;\n"
            "StartupNotify=true\n"
            "StartupWMClass=Vintarolauncher\n");
  EXPECT_NE(sc::_desktop_entry("/x", "").find("\nIcon=vintaro-launcher\n"), std::string::npos);
}

// Exec is read back by undoing the string escapes, then the quotes, then the
// field codes; Icon is a plain string value.
TEST(DesktopEntry, PathsNeedingItAreQuotedAndEscaped) {
  const std::pair<std::string, std::string> cases[] = {
      {"/home/ana/.local/bin/VintaroLauncher", "Exec=/home/ana/.local/bin/VintaroLauncher"},
      {"/home/ana/\xc3\x81rea de Trabalho/VintaroLauncher",
       "Exec=\"/home/ana/\xc3\x81rea de Trabalho/VintaroLauncher\""},
      {"/opt/100%/vl", "Exec=/opt/100%%/vl"},
      {"/opt/100% off/vl", "Exec=\"/opt/100%% off/vl\""},
      {"/opt/a\"b/vl", R"(Exec="/opt/a\\"b/vl")"},
      {"/opt/$HOME/vl", R"(Exec="/opt/\\$HOME/vl")"},
      {"/opt/`id`/vl", R"(Exec="/opt/\\`id\\`/vl")"},
      {"/opt/a\\b/vl", R"(Exec="/opt/a\\\\b/vl")"},
      {"/opt/it's;x/vl", R"(Exec="/opt/it's;x/vl")"},
      {"/opt/a\nb/vl", R"(Exec="/opt/a\nb/vl")"},
      {"/opt/a\tb/vl", R"(Exec="/opt/a\tb/vl")"},
  };
  for (const auto& [exe, line] : cases) {
    const std::string entry = sc::_desktop_entry(exe, "/d/icons/vintaro-launcher.png");
    EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << entry;
    EXPECT_TRUE(sc::_entry_is_current(entry, exe)) << exe;
  }
  EXPECT_NE(sc::_desktop_entry("/x", "/home/ana/\xc3\x81rea de Trabalho/i\\c.png")
                .find("\nIcon=/home/ana/\xc3\x81rea de Trabalho/i\\\\c.png\n"),
            std::string::npos);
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
  // The unquoted line earlier versions wrote for a path with a space.
  EXPECT_FALSE(sc::_entry_is_current("Exec=/opt/my vl\nStartupWMClass=Vintarolauncher\n", "/opt/my vl"));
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
}

// The whole command line powershell.exe gets: the command text is one
// argument by the C runtime's rules (its quotes as \"), and inside it every
// path is a PowerShell double-quoted string in which only $, the backtick and
// the quote characters need a backtick; & % ^ ( ) and spaces are plain text
// there, and CreateProcess passes them on untouched.
TEST(PowerShellShortcut, CommandLineAsPowerShellReceivesIt) {
  namespace proc = vintaro_launcher::proc;
  const std::string lnk = R"(C:\Users\Zé & Ana (2)\Desktop\Vintaro Launcher.lnk)";
  const std::string exe = R"(C:\Jogos\100% $HOME ^x\`Vintaro.exe)";
  EXPECT_EQ(proc::windows_command_line({"powershell", "-NoProfile", "-NonInteractive", "-Command", sc::_ps_command(lnk, exe)}),
            R"(powershell -NoProfile -NonInteractive -Command )"
            R"("$w=New-Object -ComObject WScript.Shell; )"
            R"($s=$w.CreateShortcut(\"C:\Users\Zé & Ana (2)\Desktop\Vintaro Launcher.lnk\"); )"
            R"($s.TargetPath=\"C:\Jogos\100% `$HOME ^x\``Vintaro.exe\"; )"
            R"($s.IconLocation=\"C:\Jogos\100% `$HOME ^x\``Vintaro.exe,0\"; )"
            R"x($s.Save()")x");
}
