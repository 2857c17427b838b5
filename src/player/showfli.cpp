// FLI player (placeholder).
#include "vimbrel.h"

int ShowFLI(char*, char*) { return 0; }
