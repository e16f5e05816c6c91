// Game installation, all of it: acceptance of a release, the path gate, the
// installed marker, the update plan, plan application, game removal and the
// launch command.
#pragma once

#include "vintaro_launcher/release/accept.hpp"
#include "vintaro_launcher/release/apply.hpp"
#include "vintaro_launcher/release/gate.hpp"
#include "vintaro_launcher/release/launch.hpp"
#include "vintaro_launcher/release/marker.hpp"
#include "vintaro_launcher/release/plan.hpp"
#include "vintaro_launcher/release/release.hpp"
#include "vintaro_launcher/release/removal.hpp"
#include "vintaro_launcher/release/verify.hpp"
