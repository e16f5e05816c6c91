// Process entry: resolve the version, then hand over to the dispatcher.

#include "vintaro_launcher/cli/cli.hpp"
#include "vintaro_launcher/launcher/version.hpp"
#include "vintaro_launcher/os/args.hpp"

int main(int argc, char** argv) {
  vintaro_launcher::args::record(argc, argv);
  (void)vintaro_launcher::version::launcher_version();  // fixed before the command line is read
  return vintaro_launcher::cli::main();
}
