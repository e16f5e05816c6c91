// The arguments this process was started with. The entry records them once;
// the dispatcher reads them and a re-executed launcher gets them back.
#pragma once

#include <string>
#include <vector>

namespace vintaro_launcher::args {

// Records argv[1..argc) (called by the entry before anything else).
void record(int argc, char** argv);
// The recorded arguments, without the program name.
const std::vector<std::string>& process_args();

}  // namespace vintaro_launcher::args
