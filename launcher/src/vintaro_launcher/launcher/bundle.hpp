// The data bundle appended to a packaged launcher executable.
//
// Layout at the end of the file:
//   [executable bytes][entries...][u64 payload length][8-byte magic]
// each entry being  u32 name length, name, u64 data length, data  (little
// endian). The executable stays runnable: the loader ignores trailing bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vintaro_launcher/os/filelock.hpp"

namespace vintaro_launcher::bundle {

namespace fs = std::filesystem;

inline constexpr char MAGIC[9] = "VNTBNDL1";

// The directory of the bundle that holds the launcher's Tcl/Tk runtime:
// tcl86t.dll and tk86t.dll (Windows) or libtcl8.6.so and libtk8.6.so (Linux),
// and the tcl8.6/ and tk8.6/ script libraries.
inline constexpr char TCLTK_DIR[] = "tcltk";

struct File {
  std::string name;
  std::string data;
};

// The bytes to append to an executable to carry `files`.
std::string encode(const std::vector<File>& files);

// The bundle of an executable file, or nullopt when it carries none.
// Throws std::runtime_error when a trailer is present but damaged. A
// Windows executable signed after it was packaged (Authenticode) carries
// its signature after the bundle: the trailer is looked for right before it.
std::optional<std::vector<File>> read(const fs::path& exe);

// True when the file ends with a bundle trailer (before an Authenticode
// signature, as for read).
bool has_bundle(const fs::path& exe);

// The file offset of a PE file's Authenticode signature (its certificate
// table) when that table runs to the end of the file, given the file's
// first bytes (`head`, the DOS and PE headers) and its size; nullopt for
// any other file.
std::optional<std::uint64_t> _signature_start(std::string_view head, std::uint64_t size);

// True when `name` may name a bundle entry: UTF-8, a relative path of
// components separated by `/`, none of them empty, "." or "..", none ending in a dot or
// a space (Windows would drop those and reach another file), and no
// backslash, colon (drive letters, streams) or control character anywhere.
bool valid_name(std::string_view name);

// Names that the bundle directory keeps for itself; no entry may take them.
inline constexpr char COMPLETE_FILE[] = ".complete";  // written last: the directory is whole
inline constexpr char IN_USE_FILE[] = ".lock";        // held shared by every process using it

// A bundle directory in use: the files stay there while `in_use` is held.
struct Unpacked {
  fs::path dir;
  std::unique_ptr<filelock::SharedLock> in_use;
};

// Makes the files available in a directory that only this user can read:
// <cache>/vintaro/bundle/<digest of the bundle>, written once (through a
// temporary directory renamed into place) and reused by later runs; a file
// there that no longer holds the bundle's bytes is written again. The
// directory is held in use (IN_USE_FILE) for as long as the result lives.
// Bundle directories of other builds are removed, but only those that
// nobody holds: builds with other versions or configurations run side by
// side. Entry names are paths below that directory (valid_name, each name
// once, none of the reserved ones); a bundle with any other name is damaged
// (std::runtime_error, nothing written).
Unpacked materialize(const std::vector<File>& files, const fs::path& cache_root);

// The user's cache directory root for the launcher (not created).
fs::path cache_root();

}  // namespace vintaro_launcher::bundle
