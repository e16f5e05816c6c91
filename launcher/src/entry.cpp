// Process entry: resolve the version, then hand over to the dispatcher.

#include "vintaro_launcher/cli.hpp"
#include "vintaro_launcher/version.hpp"

int main(int argc, char** argv) {
  vintaro_launcher::cli::set_process_args(argc, argv);
  (void)vintaro_launcher::version::launcher_version();  // fixed before the command line is read
  return vintaro_launcher::cli::main();
}
