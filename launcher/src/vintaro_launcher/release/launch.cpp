/*
 * Builds the command that starts the installed game: the launch path resolved through a fresh path
 * gate, then the manifest's launch arguments in order.
 */
#include "vintaro_launcher/release/launch.hpp"

#include "vintaro_launcher/os/platform.hpp"
#include "vintaro_launcher/release/gate.hpp"

namespace vintaro_launcher::updater {

std::vector<std::string> launch_cmd(const release::Release& rel, const std::filesystem::path& install_dir) {
  const release::Game& game = rel.game;
  if (!game.launch) throw NetError(ErrorKind::bad_manifest, "manifest inválido (sem 'launch')");
  // A launch path the gate refuses throws unsafe_path here, before any command is built.
  std::vector<std::string> cmd{platform::path_to_utf8(_safe_rel(install_dir, *game.launch))};
  cmd.insert(cmd.end(), game.launch_args.begin(), game.launch_args.end());
  return cmd;
}

}  // namespace vintaro_launcher::updater
