// Manifest retrieval and acceptance: the only way a release enters the
// launcher. Trust (key, signature, downgrade rule) and shape are checked
// here, once; the result is a plain Release.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/release.hpp"
#include "vintaro_launcher/release/source.hpp"

namespace vintaro_launcher::release {

// A parsed manifest as a Release: a "game" object, schema 1, and a game
// section shaped as the publisher writes it. Throws NetError (bad_manifest)
// otherwise. The launcher section is read with read_launcher.
Release accept(const json& manifest);
// The same, taking the game object over instead of copying it.
Release accept(json&& manifest);

// The same for the manifest's text as received: UTF-8 without a byte-order
// mark and JSON, read as a stream of parser events that fill the Release
// directly (no document tree of the file entries is built). The outcome,
// failures and their messages included, is that of accept(parse_text(text));
// text that is not UTF-8 JSON fails with "manifest inválido (não-JSON): ...".
Release accept_text(std::string_view text);

// The launcher section of a manifest, whatever the manifest holds (see
// LauncherInfo). Never throws.
LauncherInfo read_launcher(const json& manifest);

// The manifest's optional members, read leniently as read_launcher reads
// its section: "mirrors", a list of server URLs (entries that are no text,
// or empty, skipped); "rollout", {"percent": N} with N a whole number from
// 0 to 100 (in any other form the member counts as absent).
std::vector<std::string> read_mirrors(const json& manifest);
std::optional<int> read_rollout(const json& manifest);

// Whether an installation whose draw is `draw` (in [0, 1)) is offered a
// release staged to `percent` of installations: when the draw falls in the
// first `percent` hundredths. Raising the percent only adds installations;
// 0 offers it to none, 100 to all.
bool rollout_offers(int percent, double draw);

}  // namespace vintaro_launcher::release

namespace vintaro_launcher::updater {

// The largest manifest and signature bodies fetch_manifest reads; a larger
// one fails with NetError (too_large).
inline constexpr std::size_t MANIFEST_MAX_BYTES = std::size_t{64} << 20;
inline constexpr std::size_t SIGNATURE_MAX_BYTES = std::size_t{64} << 10;

// Reads, verifies and accepts the release manifest of the source's channel and
// platform. Throws NetError (BodyError from a cut body passes through).
// The downgrade rule reads the installed marker through `installed` when
// given (so that the caller's plan uses the same reading), after the
// manifest itself has been accepted and its text let go.
//
// The servers are asked in order, base_url then the source's mirrors: the
// first whose manifest is had, verified and accepted gives the release, and
// a server that answers so is never passed over for a later one. A server
// that fails (no connection, an error status, too slow, a bad signature or
// manifest, a downgrade) is told to src.note and left out of the run; a
// mirror that breaks the transport rule (a remote one needs HTTPS and a
// key) is left out unasked. When every server fails, the first one's
// failure is thrown. The release's hosts are then the server that gave it,
// the configured ones after it and the manifest's own mirrors.
//
// A release staged to fewer than every installation (rollout_percent) that
// this installation's draw (src.rollout_draw) leaves out is not offered to
// an installed game of another version: the release then holds the
// installed game instead, with held_back naming the version not offered.
// A directory with nothing installed always gets the release.
release::Release fetch_manifest(const release::Source& src, MarkerOnce* installed = nullptr);

// Why a server may not serve the source's releases under the transport
// rule (a remote host needs HTTPS, and a key to check the manifest), or
// nullopt when it may.
std::optional<std::string> host_refusal(const std::string& base_url, bool keyed);

// The manifest's signature file as fetched (from the first server, base_url
// then the mirrors, that gives one), or an empty text when no key is
// configured (nothing is fetched then). Failures as in fetch_manifest.
std::string fetch_signature(const release::Source& src);

}  // namespace vintaro_launcher::updater
