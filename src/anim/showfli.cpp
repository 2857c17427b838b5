// FLI player: 320 x 200 movies in mode 13h, read from disk frame by frame
// into the work buffer, with the same holds, loops and keys as FLC movies.
#include <cstdio>
#include <cstring>

#include "../base/base.h"
#include "../base/playback.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../memory/memory.h"
#include "anim.h"
#include "decode.h"
#include "movie_play.h"

// A frame and the header of the next one must fit behind the 16 bytes of the
// frame's own header in the 64 KB work buffer.
static constexpr uint32_t kMaxFliFrame = 65536 - 16;

// Whether the file holds FLC data (most FLC writers name their files .FLI).
// Anything that cannot be read here is left to the FLI checks to report.
static bool holds_flc(const char* nam) {
    int f = faropen(nam, 0);
    if (f < 0) return false;
    uint8_t head[6];
    bool flc = farread(f, head, sizeof head) == sizeof head && rd16(head + 4) == FLC_MAGIC;
    farclose(f);
    return flc;
}

int ShowFLI(char* nam, char* pbuf) {
    // FLC data under an .FLI name is played as what it is, with the FLC
    // player's own defaults; decided before this file's parameters are read.
    if (holds_flc(nam)) return ShowFLC(nam, pbuf);

    float FLI_Pause = Pause;
    int FLI_Fadeout = int(Fadeout);

    ParseParam(pbuf, 0);

    saverec rec{};
    rec.buf1 = tbuf;
    int f = faropen(nam, 0);
    if (f < 0) Error(5, nam);
    auto fail = [&](int code) {
        farclose(f);
        Error(code, nam);
    };
    auto finish = [&](int r) {
        farclose(f);
        return r;
    };

    fli_header header;
    if (farread(f, &header, sizeof header) != sizeof header) fail(20);
    if (header.magic != FLI_MAGIC || header.width != 320 || header.height != 200) fail(21);
    // Nothing to show, and no frame count to end a pass on.
    if (header.frames == 0) fail(21);
    if (farread(f, tbuf, 16) != 16) fail(20);
    uint32_t restart_pos = 128 + rd32(tbuf);

    if (delayed_fade == 1) {
        int r = previous_file_ends(FLI_Pause, FLI_Fadeout);
        if (r != kPlayOn) return finish(r);
    }

    VGASetMode(0x13);
    int16_t delay = int16_t(scaled_delay(float(header.speed), Speed));
    int done = 0;
    uint8_t runMode = 1, slideType = 0, restart = 0, flag1 = 1;
    uint16_t frameno = 0;
    optlut = 0;
    int16_t loop = Loop;
    fadein = Fadein != 0 ? 1 : 0;
    StoSW(video_window(), 32000, 0);

    MovieKeys keys{float(header.speed), header.speed, &delay, &runMode, &slideType};
    uint8_t* frame = tbuf;
    // Cleared when the file ends right behind the last frame of a pass: it
    // has no ring frame, and every pass starts again at frame 1.
    bool ring = true;

    while (done == 0) {
        if (runMode != 0) {
            uint32_t size = rd32(frame);
            if (rd16(frame + 4) != FRAME_MAGIC || int32_t(size) < 16 || size > kMaxFliFrame) fail(22);
            frameno++;
            if (frameno > header.frames) {
                frameno = 1;
                restart = ring ? 1 : 0;
            }
            unsigned bytes_read = farread(f, tbuf + 16, size);
            if (bytes_read == 0xFFFF || size - 16 > bytes_read) fail(20);
            bool pass_ended = frameno == header.frames && restart == 0;
            if (pass_ended && bytes_read == size - 16) ring = false;
            rec.delay = uint16_t(delay);
            rec.length = size;
            LoadFLI(&rec);
            if (rec.result == 0) fail(22);

            bool last = false;
            int r = after_frame_shown(flag1, frameno == header.frames, loop, last);
            if (r != kPlayOn) return finish(r);
            if (last) {
                done = 1;
                break;
            }

            if (restart == 1 || (pass_ended && !ring)) {
                // On at frame 2 behind the ring frame, or at frame 1 itself.
                if (farseek(f, restart == 1 ? long(restart_pos) : 128, SEEK_SET) == -1) fail(20);
                if (farread(f, tbuf, 16) != 16) fail(20);
                restart = 0;
            } else {
                // The next frame's header was read behind this frame; it is
                // all the next cycle needs from the buffer.
                memmove(tbuf, tbuf + size, 16);
            }
            runMode = runMode == 1 ? 1 : 0;
        }

        // Commands between frames; the keyboard is looked at after every
        // poll, also after a command was handled.
        if (uint16_t k = movie_poll(runMode, done, true)) keys.act(k, true, nam, frameno, frame);
    }
    return finish(done == -1 ? 1 : 0);
}
