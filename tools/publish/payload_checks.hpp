// The publisher's checks of a payload directory, made before anything of
// the release tree is written: each refuses with std::runtime_error and a
// message for the release engineer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vintaro_publish {

namespace fs = std::filesystem;

// Refuses a payload holding a link that leads outside the payload directory.
void check_payload_links(const fs::path& src);
// Refuses a payload file whose name the target platform cannot hold.
void check_payload_names(const fs::path& src, const std::string& platform);
// Refuses a payload that every launcher would refuse to install: two files
// that are one file on the target platform (letter case on windows), a file
// beside another that is its name with ".part" (the temporary a download
// writes), or one of the launcher's own files at the top of the install
// directory (its marker, the marker's ".tmp", its install lock).
void check_payload_collisions(const fs::path& src, const std::string& platform);
// The files the manifest will list, as it names them (regular files, links
// to files; links to directories not entered).
std::vector<std::string> payload_files(const fs::path& src);
// Refuses a launch path that names no file of the payload on the target
// platform: the launcher would install the release and then fail to start
// the game.
void check_launch(const fs::path& src, const std::string& launch, const std::string& platform);

}  // namespace vintaro_publish
