// The game's file list as the publisher writes it, read without the general
// JSON parser. Nearly the whole of a large manifest is that list: objects of
// "path", "sha256", "size" and optionally "mode", in that order, texts
// without escapes or control characters, sizes as plain digits. Acceptance
// (accept.cpp) reads such a list here and the rest of the document through
// the parser; any other form of the list sends the whole manifest the
// general way, so that what is accepted, and every error, stays what the
// parser makes of it.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "vintaro_launcher/release/release.hpp"

namespace vintaro_launcher::release::publisher_list {

// Where the value of the first "files" member of the first "game" member of
// the top-level object begins, when "game" is an object and that value a
// list. Follows strings and nesting only: the parser checks the text later.
std::optional<std::size_t> locate(std::string_view text);

// The entries of the list at `begin` in text when it is in the publisher's
// shape, with *end set to where the list ends; nullopt for any other form.
std::optional<std::vector<FileEntry>> read(std::string_view text, std::size_t begin, std::size_t* end);

// How many times c occurs in text.
std::size_t count_of(std::string_view text, char c);

}  // namespace vintaro_launcher::release::publisher_list
