/*
 * Defines the updater's entry points over raw manifest JSON. The marker path is the install
 * directory joined with INSTALLED_MARKER, and readiness comes from compute_plan. The other
 * functions ignore their inputs and either return fixed values or throw NetError.
 */
#include "vintaro_launcher/updater.hpp"

#include <stdexcept>

namespace vintaro_launcher::updater {

fs::path installed_path(const fs::path& install_dir) { return install_dir / INSTALLED_MARKER; }
std::optional<json> load_installed(const fs::path&) { return std::nullopt; }
InstalledIndex _installed_index(const std::optional<json>&) { return {}; }
bool _preservar(std::string_view) { return false; }
fs::path _safe_rel(const fs::path&, const std::string&) { throw NetError("not implemented yet"); }
std::vector<std::string> _split_rel(std::string_view, bool) { return {}; }
bool _rel_refused(std::string_view, bool) { return true; }
std::string _win_join(std::string_view base, std::string_view) { return std::string(base); }
bool _is_within(std::string_view, std::string_view, bool) { return false; }
// Wraps the text in single quotes exactly as given, so abc becomes 'abc'.
std::string _quote_literal(std::string_view t) { return "'" + std::string(t) + "'"; }
UpdatePlan compute_plan(const json&, const fs::path&, const std::optional<json>&) {
  throw NetError("not implemented yet");
}
// Ready means compute_plan's plan reports up_to_date. Any NetError thrown by compute_plan passes
// straight through to the caller.
bool is_ready(const json& m, const fs::path& d, const std::optional<json>& i) { return compute_plan(m, d, i).up_to_date(); }
json fetch_manifest(const config::Config&) { throw NetError("not implemented yet"); }
void apply_plan(const config::Config&, const json&, const UpdatePlan&, const ProgressCb&) {
  throw NetError("not implemented yet");
}
void uninstall_game(const fs::path&) {}
std::vector<std::string> launch_cmd(const json&, const fs::path&) { throw NetError("not implemented yet"); }

}  // namespace vintaro_launcher::updater
