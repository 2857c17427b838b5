// The process entry: the host's stand-in PC runs the player's own entry.
#include "driver/driver.h"
#include "host/hostmain.h"
#include "tools/tools.h"

int main(int argc, char** argv) { return host::start(argc, argv, vimbrel_main, tools::tool_main); }
