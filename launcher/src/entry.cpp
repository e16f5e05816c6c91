// Process entry: resolve the version, then hand over to the dispatcher.

#include "vintaro_launcher/cli/cli.hpp"
#include "vintaro_launcher/launcher/version.hpp"
#include "vintaro_launcher/os/args.hpp"

int main(int argc, char** argv) {
  vintaro_launcher::args::record(argc, argv);
  // Fixed before the command line is read; the window does not need it
  // before its first paint, so it is resolved beside the start-up.
  vintaro_launcher::version::start_resolving();
  return vintaro_launcher::cli::main();
}
