// What a file is, read from its bytes alone: format, size, frames, speed,
// chunk or record kinds, palettes; for scripts the lines and what they name.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tools {

// The file's facts as JSON. "format" is FLI, FLC, RUX, GIF, PCX, TGA,
// script or unknown; a file that cannot be read gets "error".
nlohmann::json probe_file(const std::string& path);

// The files a specification names (DOS wildcards, any case, the program's
// extensions tried in its order when there is none), as paths to open.
std::vector<std::string> expand_spec(const std::string& spec);

// The program's extension for a path (".FLC", ...), upper case, or "".
std::string program_extension(const std::string& path);

}  // namespace tools
