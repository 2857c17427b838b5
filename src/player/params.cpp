// Playback parameters (placeholder).
#include "vimbrel.h"

int8_t Keep = 0;
float Speed = 1.0f, Header = 0, Pause = 0, Fadein = 0, Fadeout = 0;
int16_t Loop = 0;
uint8_t repeat = 0;
int8_t errflag = 0;
// The text is ignored; Loop is set to defaultLoop, and Select_Resolution returns its third
// argument.
void ParseParam(char*, uint16_t) { Loop = defaultLoop; }
int16_t ParseInt(char**) { return 0; }
void ParseFloat(char**, float*) {}
uint16_t Select_Resolution(int16_t, int16_t, uint16_t d) { return d; }
