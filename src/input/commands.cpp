// Run-time commands: keys and mouse buttons become back, forward and quit.
#include "../base/base.h"
#include "../host/machine.h"
#include "input.h"

// Set to 1 by a quit key in Get_Runtime_Command or Kill; nothing in this file clears it.
int16_t abortFlag = 0;
int16_t rewindFlag = 0;
int16_t rewindCount = 2;

static int16_t reverse_count = 0;
static int16_t forward_count = 0;
// With flag 2 the command returned is also kept here, and every later call returns it again until
// a call with flag 1 returns and clears it: a back press under flag 2 gives CMD_BACK, then a
// flag-1 call gives CMD_BACK once more and empties this.
static int16_t cmd_pending = 0;

void reset_command_state() { reverse_count = forward_count = cmd_pending = 0; }

// A reset answering 0xFFFF gives 0; any other answer gives 26.
int Init_Mouse() { return host::M().mouse_reset() == 0xFFFF ? 0 : 26; }

int Get_Runtime_Command(int flag) {
    auto& m = host::M();
    if (cmd_pending) {
        int c = cmd_pending;
        if (flag == 1) cmd_pending = 0;
        return c;
    }
    // Presses add up across calls and each call serves one, so three back presses give CMD_BACK on
    // three calls.
    reverse_count = int16_t(reverse_count + m.mouse_presses(0));
    forward_count = int16_t(forward_count + m.mouse_presses(1));
    // Back presses are served first, whatever order they came in.
    if (reverse_count) {
        reverse_count--;
        if (flag == 2) cmd_pending = CMD_BACK;
        rewindFlag = 1;
        return CMD_BACK;
    }
    if (forward_count) {
        forward_count--;
        if (flag == 2) cmd_pending = CMD_FORWARD;
        return CMD_FORWARD;
    }
    uint16_t k;
    // The key is only peeked, and is read only when it maps to a command, so any other key stays
    // queued.
    if (!m.kbd_peek(k)) return CMD_NONE;
    uint8_t ch = uint8_t(k);
    if (k == 0x4D00) {
        m.kbd_read();
        if (flag == 2) cmd_pending = CMD_FORWARD;
        return CMD_FORWARD;
    }
    if (ch == 0x08 || k == 0x4B00) {
        m.kbd_read();
        if (flag == 2) cmd_pending = CMD_BACK;
        rewindFlag = 1;
        return CMD_BACK;
    }
    if (ch == 0x0D || ch == 0x20) {
        m.kbd_read();
        if (flag == 2) cmd_pending = CMD_FORWARD;
        return CMD_FORWARD;
    }
    if (ch == 0x1B || ch == 'q' || ch == 'Q') {
        m.kbd_read();
        abortFlag = 1;
        if (flag == 2) cmd_pending = CMD_QUIT;
        return CMD_QUIT;
    }
    return CMD_NONE;  // left for the movie players' own keys
}

// Only quit keys count here; other keys stay unread, and the mouse counts and cmd_pending are left
// alone.
int Kill() {
    auto& m = host::M();
    uint16_t k;
    if (!m.kbd_peek(k)) return 0;
    uint8_t ch = uint8_t(k);
    if (ch == 0x1B || ch == 'Q' || ch == 'q') {
        m.kbd_read();
        abortFlag = 1;
        return 1;
    }
    return 0;
}
