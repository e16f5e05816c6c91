/*
 * Headless builds answer the --check and --self-update-now options with a message on standard
 * error and exit status 1.
 */
#include <iostream>

#include "vintaro_launcher/cli.hpp"

namespace vintaro_launcher::cli {

int _check(const config::Config&) {
  std::cerr << "--check: not available yet" << std::endl;
  return 1;
}

int _self_update_now(const config::Config&) {
  std::cerr << "--self-update-now: not available yet" << std::endl;
  return 1;
}

}  // namespace vintaro_launcher::cli
