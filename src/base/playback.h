// The playback parameters of the file being shown, which every player reads,
// and the parser the players hand their parameter text to. Owned (defined and
// parsed) by the driver.
#pragma once

#include <cstdint>

extern int8_t Keep;
extern float Speed, Header, Pause, Fadein, Fadeout;  // 1000.0: until a command
extern int16_t Loop;
extern uint8_t repeat;
extern int16_t defaultLoop;
// Set once a file has been shown: its pause and fade-out are still to come,
// done by the next player or at the end of the run.
extern int16_t delayed_fade;

void ParseParam(char* pbuf, uint16_t default_mode);
