// Timed holds: tenths of a second, polling the commands ten times a second.
#include "../base/base.h"
#include "../host/machine.h"
#include "input.h"

int DelaySec(float seconds, uint8_t imageflag) {
    auto& m = host::M();
    bool foreverFlag = seconds == 1000.0f;
    int32_t count = int32_t(seconds * 10.0f);
    if (foreverFlag) m.only_a_key_can_end();
    while (foreverFlag || count-- != 0) {
        m.delay_ms(100);
        int event = Get_Runtime_Command(1);
        if (event == CMD_BACK || event == CMD_FORWARD || event == CMD_QUIT) return event;
        uint16_t k;
        if (m.kbd_peek(k)) {
            if (!imageflag) return 0;  // the movie player reads the key next
            m.kbd_read();
            uint8_t ch = uint8_t(k);
            if (ch == 0x0D || ch == 0x20) return 0;
        }
    }
    return 0;
}
