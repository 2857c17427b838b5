// Tools beyond playing: --info, --export and the thumbnailer's picture.
#pragma once

#include <string>
#include <vector>

#include "../host/machine.h"

namespace tools {

// vimbrel --info [--json] FILESPEC...: what each file is and what the player
// would do with it. Returns the exit status: 0, or 1 when a file could not
// be looked at (not found or unreadable).
int info_main(const host::Config& cfg, const std::vector<std::string>& specs);

// vimbrel --export OUT ...: the run headless, what it showed written to OUT
// (.gif, .mp4, .webm, .mkv). Returns the run's status, or 73/74 (cannot
// create or write OUT), 69 (FFmpeg missing or failing).
int export_main(host::Config cfg, const std::vector<std::string>& args);

// The one the host options ask for.
int tool_main(const host::Config& cfg, const std::vector<std::string>& words);

}  // namespace tools
