// Input and timing: the keys and mouse buttons read during playback, the
// timed holds and the frame timer.
#pragma once

#include <cstdint>

// ---- run-time commands ------------------------------------------------------
// Answers CMD_NONE, CMD_BACK, CMD_FORWARD or CMD_QUIT (base/base.h).
int Init_Mouse();
int Get_Runtime_Command(int flag);
int Kill();
void reset_command_state();
// Left by the commands for the driver: a step back or a quit was asked for,
// and how many line starts a script steps back over (the players lower it).
extern int16_t abortFlag;
extern int16_t rewindFlag;
extern int16_t rewindCount;

// ---- timed holds and the frame timer ---------------------------------------
int DelaySec(float seconds, uint8_t imageflag);
uint32_t Get_Timer();                // 1,193,182 counts per second
