#include "vintaro_launcher/os/args.hpp"

namespace vintaro_launcher::args {

namespace {
std::vector<std::string> g_args;  // written once by the entry, before any thread starts
}  // namespace

void record(int argc, char** argv) {
  g_args.clear();
  for (int i = 1; i < argc; ++i) g_args.emplace_back(argv[i]);
}

const std::vector<std::string>& process_args() { return g_args; }

}  // namespace vintaro_launcher::args
