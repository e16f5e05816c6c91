#include "vintaro_launcher/os/notice.hpp"

namespace vintaro_launcher::notice {

// A Windows launcher carries its Tcl/Tk runtime in its bundle; when that
// fails to load, the launcher's packaging is broken, which no package the
// player could install would mend. Standard error says so.
bool tell_player(const std::string&, const std::string&) { return false; }

}  // namespace vintaro_launcher::notice
