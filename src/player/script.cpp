// Script files (placeholder).
#include "vimbrel.h"

int DoScript(char*) { return 0; }
