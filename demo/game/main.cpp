// A tiny stand-in for the game, published by scripts/demo-release.sh: it
// reports the language it was started with, records that it ran in
// demo-started.txt in its working directory, and stays alive for a few
// seconds (or until killed) so the launcher sees it running.
//
//   vintaro [--seconds N]
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  double seconds = 5.0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atof(argv[++i]);
  }
  const char* lang = std::getenv("VINTARO_LANG");
  std::string line = std::string("Vintaro demo: started, VINTARO_LANG=") + (lang ? lang : "(unset)");
  if (std::getenv("VINTARO_DEV")) line += ", VINTARO_DEV=" + std::string(std::getenv("VINTARO_DEV"));
  std::cout << line << std::endl;
  {
    std::ofstream out("demo-started.txt", std::ios::app);
    out << line << "\n";
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::cout << "Vintaro demo: exiting" << std::endl;
  return 0;
}
