// Feeds arbitrary bytes to the configuration overlay: it must never crash
// and must leave a usable record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "vintaro_launcher/launcher/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/vintaro-fuzz-overlay-" + std::to_string(getpid()) + ".toml";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  vintaro_launcher::config::Config cfg;
  vintaro_launcher::config::_apply_toml(cfg, path);
  (void)cfg.manifest_url();
  (void)cfg.payload_url("a/b");
  return 0;
}
