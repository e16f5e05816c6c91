// The GVariant text form of a string array, as "gsettings get" prints it and
// "gsettings set" takes it: ['a', "b'c"], and "@as []" for an empty one.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vintaro_launcher::gvariant {

// The items of a string array in text form; nullopt when the text is not one.
std::optional<std::vector<std::string>> parse_strv(const std::string& text);
// The text form of `items`, which parse_strv reads back unchanged.
std::string format_strv(const std::vector<std::string>& items);

}  // namespace vintaro_launcher::gvariant
