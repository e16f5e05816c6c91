// Feeds arbitrary bytes to manifest acceptance as the launcher reads a
// fetched body: the text rule (UTF-8 JSON), then the shape checks. A body is
// either refused (std::runtime_error from the text rule, NetError bad_manifest
// from acceptance) or accepted into a Release that holds what the JSON says.
// Reading the body as text, the way a fetched manifest is read, gives the
// same: the same refusal, or the same release and marker text.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vintaro_launcher/net/errors.hpp"
#include "vintaro_launcher/release/accept.hpp"
#include "vintaro_launcher/release/manifest.hpp"
#include "vintaro_launcher/release/marker.hpp"

namespace rel = vintaro_launcher::release;
using vintaro_launcher::net::ErrorKind;
using vintaro_launcher::net::NetError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  bool by_text_refused = false;
  rel::Release by_text;
  try {
    by_text = rel::accept_text(body);
  } catch (const NetError& e) {
    if (e.kind() != ErrorKind::bad_manifest) std::abort();
    by_text_refused = true;
  }
  rel::json m;
  try {
    m = vintaro_launcher::manifest::parse_text(body);
  } catch (const std::runtime_error&) {
    if (!by_text_refused) std::abort();
    return 0;
  }
  (void)rel::read_launcher(m);
  rel::Release r;
  try {
    r = rel::accept(m);
  } catch (const NetError& e) {
    if (e.kind() != ErrorKind::bad_manifest || !by_text_refused) std::abort();
    return 0;
  }
  if (by_text_refused || by_text.game.files != r.game.files || by_text.game.version != r.game.version ||
      by_text.game.launch != r.game.launch || by_text.game.launch_args != r.game.launch_args ||
      by_text.launcher != r.launcher)
    std::abort();
  for (bool crlf : {false, true})
    if (vintaro_launcher::updater::marker_text(by_text.game, crlf) != vintaro_launcher::updater::marker_text(r.game, crlf))
      std::abort();
  // Accepted: the shape the rest of the launcher relies on.
  const rel::json& game = m["game"];
  if (r.game.raw != game) std::abort();
  const std::size_t files = game.contains("files") ? game["files"].size() : 0;
  if (r.game.files.size() != files) std::abort();
  for (std::size_t i = 0; i < files; ++i) {
    const auto& e = game["files"][i];
    if (r.game.files[i].path != e["path"].get<std::string>()) std::abort();
    if (e.contains("size") && r.game.files[i].size != e["size"].get<std::uint64_t>()) std::abort();
  }
  const std::size_t args = game.contains("launch_args") ? game["launch_args"].size() : 0;
  if (r.game.launch_args.size() != args) std::abort();
  // The moving overload agrees with the copying one.
  rel::json copy = m;
  rel::Release moved = rel::accept(std::move(copy));
  if (moved.game.raw != r.game.raw || moved.game.files != r.game.files) std::abort();
  return 0;
}
