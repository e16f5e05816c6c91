// Saves the launcher's preferences once, the way the window does when the
// language changes: `prefs_probe LANG`. Exit status 0 when the file holds LANG.
#include <iostream>

#include "vintaro_launcher/launcher/prefs.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: prefs_probe LANG\n";
    return 2;
  }
  vintaro_launcher::prefs::save({{"lang", argv[1]}});
  return vintaro_launcher::prefs::load().value("lang", "") == argv[1] ? 0 : 1;
}
