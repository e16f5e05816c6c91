// Manifest retrieval and acceptance: the only way a release enters the
// launcher. Trust (key, signature, downgrade rule) and shape are checked
// here, once; the result is a plain Release.
#pragma once

#include <cstddef>
#include <string_view>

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
release::Release fetch_manifest(const release::Source& src, MarkerOnce* installed = nullptr);

// The manifest's signature file as fetched, or an empty text when no key is
// configured (nothing is fetched then). Failures as in fetch_manifest.
std::string fetch_signature(const release::Source& src);

}  // namespace vintaro_launcher::updater
