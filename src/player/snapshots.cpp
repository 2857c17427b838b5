// Snapshot writers: the picture formats land later; until then a snapshot
// writes nothing.
#include "vimbrel.h"

int SnapTGA(const char*, vmBytePtr, vmBytePtr, uint32_t) { return 0; }
int SnapGIF(const char*, vmBytePtr, vmBytePtr, uint32_t) { return 0; }
int SnapPCX(const char*, vmBytePtr, vmBytePtr, uint32_t) { return 0; }
