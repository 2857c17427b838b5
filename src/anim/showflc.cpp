// FLC player: checks and preloads the movie, completes the previous file's
// end, and plays frame by frame with holds, fades, loops, speed keys, single
// steps and snapshots.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../base/playback.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "../memory/memory.h"
#include "anim.h"
#include "decode.h"
#include "movie_play.h"

static constexpr uint16_t kMaxDim = 0x7FFF;

int ShowFLC(char* nam, char* pbuf) {
    auto& m = host::M();
    float Old_Pause = Pause;
    int Old_Fadeout = int(Fadeout);
    int8_t Old_Keep = Keep;

    ParseParam(pbuf, mode_640x480x8);

    int f = faropen(nam, 0);
    if (f < 0) Error(5, nam);
    flc_header header;
    if (farread(f, &header, sizeof header) != sizeof header) {
        farclose(f);
        Error(23, nam);
    }
    // A header that was never filled in (no frames, no size) is not a movie
    // the player can place on the screen.
    if (header.magic != FLC_MAGIC || header.frames == 0 || header.width == 0 || header.height == 0 ||
        header.width > kMaxDim || header.height > kMaxDim) {
        farclose(f);
        Error(24, nam);
    }

    auto finish = [&](int r) {
        farclose(f);
        Free_EMS(int(EMS_handle));
        return r;
    };

    uint32_t start = m.bios_ticks();
    int result = load_EMS_pages(f);
    if (result == ANS_BACK) return finish(0);
    if (result == ANS_QUIT) return finish(1);
    if (result != 0) {
        farclose(f);
        Error(result, nam);
    }
    uint32_t end = m.bios_ticks();

    if (delayed_fade == 1) {
        // Loading took part of the pause already.
        float rest = Old_Pause != 0 ? std::max(0.0f, Old_Pause - float(end - start) / 18.2f) : 0.0f;
        int r = previous_file_ends(rest, Old_Fadeout);
        if (r != kPlayOn) return finish(r);
    }
    if (Old_Keep == 0) VGASetMode(videoMode);

    LoadFLCStr rec{};
    place_movie(rec, header.width, header.height);
    rec.flag = 1;
    rec.curpos = 0;
    rec.next_EMS_page = next_EMS_page;
    rec.goto_EMS_address = goto_EMS_address;

    // Where the movie goes on after its ring frame: frame 2, right behind
    // frame 1. It is taken from frame 1 itself rather than from the header's
    // offset, which some writers leave unset.
    uint32_t frame1_size = 0;
    // Cleared when the file turns out to end where the ring frame would
    // begin: every pass then starts again at frame 1.
    bool ring = true;

    int16_t delay = int16_t(scaled_delay(float(header.speed), Speed));
    int done = 0;
    uint8_t runMode = 1, slideType = 0, restart = 0, flag1 = 1;
    uint16_t frameno = 0;
    optlut = 0;
    int16_t loop = Loop;
    fadein = Fadein != 0 ? 1 : 0;

    if (Old_Keep == 0) Fill_Screen();

    MovieKeys keys{float(header.speed), header.speed, &delay, &runMode, &slideType};
    uint8_t* frame = nullptr;

    while (done == 0) {
        if (single_frame) frame_offset = rec.curpos;
        frame = goto_EMS_address(rec.curpos);
        rec.buf1 = frame;

        if (runMode != 0) {
            uint32_t frame_size = rd32(frame);
            if (rd16(frame + 4) != FRAME_MAGIC || int32_t(frame_size) < 16) {
                finish(0);
                Error(25, nam);
            }
            frameno++;
            if (frameno > header.frames) {
                frameno = 1;
                restart = ring ? 1 : 0;
            }
            rec.delay = delay;
            LoadFLC(&rec);
            rec.flag &= ~1;
            rec.curpos += frame_size;
            if (rec.result == 0) {
                finish(0);
                Error(25, nam);
            }
            if (frame1_size == 0) frame1_size = frame_size;

            bool last = false;
            int r = after_frame_shown(flag1, frameno == header.frames, loop, last);
            if (r != kPlayOn) return finish(r);
            if (last) {
                done = 1;
                break;
            }

            bool pass_ended = frameno == header.frames && restart == 0;
            if (pass_ended && ring) ring = ring_frame_follows(f);
            if (restart == 1 || (pass_ended && !ring)) {
                // On at frame 2 behind the ring frame, or at frame 1 itself.
                uint32_t to = restart == 1 ? frame1_size : 0;
                rec.curpos = to;
                if (single_frame) {
                    if (use_XMS_flag) {
                        XMS_Play_Offset = to;
                    } else if (farseek(f, long(FLC_header_size + to), SEEK_SET) == -1) {
                        finish(0);
                        Error(23, nam);
                    }
                }
                restart = 0;
            }
            if (single_frame) {
                int errcode = load_movie_frame(f);
                if (errcode != 0) return finish(errcode);
            }
            runMode = runMode == 1 ? 1 : 0;
        }

        // Commands between frames, then the player's own keys.
        if (uint16_t k = movie_poll(runMode, done, false)) {
            if (single_frame) frame_offset = rec.curpos;
            frame = goto_EMS_address(rec.curpos);
            keys.act(k, false, nam, frameno, frame);
        }
    }
    return finish(done == -1 ? 1 : 0);
}
