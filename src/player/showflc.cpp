// FLC player (placeholder).
#include "vimbrel.h"

int ShowFLC(char*, char*) { return 0; }
void NameSlide(const char*, uint16_t, const char*, char*) {}
