// RUX player: reads the movie record by record, one read a frame (the
// record's data and the next record's header), turns each record's time
// into milliseconds, and plays with the same holds, loops and keys as the
// other movie players. Snapshots switch the planar picture into the linear
// layout for the writers and back.
#include <cstdio>
#include <cstring>
#include <vector>

#include "../base/base.h"
#include "../base/playback.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../image/image.h"
#include "../memory/memory.h"
#include "anim.h"
#include "movie_play.h"
#include "rux.h"

namespace {

// What the writers may use of tbuf: in conventional memory tbuf1, the
// linear frame buffer, starts right behind its 64 KB.
constexpr uint32_t kSnapBuf = 65536;

void snapshot(char kind, const char* nam, uint16_t frameno, uint8_t* hp) {
    static const char* const ext[3] = {".TGA", ".GIF", ".PCX"};
    int slideType = (kind == 'T' || kind == 't') ? 0 : (kind == 'G' || kind == 'g') ? 1 : 2;
    uint8_t save_hdr[sizeof(frameheader)];
    memcpy(save_hdr, hp, sizeof save_hdr);
    // The video memory the linear picture displaces is kept apart from
    // tbuf1, which must still hold the reference of the next linear delta.
    std::vector<uint8_t> displaced(RUX_IMAGE);
    saverec rec{};
    rec.buf1 = tbuf;
    rec.buf2 = displaced.data();
    RemapPlane1(&rec);
    char slideName[80];
    NameSlide(nam, frameno, ext[slideType], slideName);
    SaveSlide(slideType, slideName, frameno, kSnapBuf);
    RemapPlane4(&rec);
    memcpy(hp, save_hdr, sizeof save_hdr);
}

bool is_snapshot_key(char c) {
    return c == 'T' || c == 't' || c == 'G' || c == 'g' || c == 'P' || c == 'p';
}

}  // namespace

int ShowRUX(char* nam, char* pbuf) {
    uint8_t* hp = tbuf;
    float RUX_Pause = Pause;
    int RUX_Fadeout = int(Fadeout);

    ParseParam(pbuf, 0);

    int f = faropen(nam, 0);
    if (f < 0) Error(5, nam);
    auto fail = [&]() {
        farclose(f);
        Error(18, nam);
    };
    auto finish = [&](int r) {
        farclose(f);
        return r;
    };
    saverec rec{};
    rec.buf1 = tbuf;
    rec.buf2 = tbuf1;

    if (delayed_fade == 1) {
        int r = previous_file_ends(RUX_Pause, RUX_Fadeout);
        if (r != kPlayOn) return finish(r);
    }

    VGASetMode(0x13);

    int done = 0;
    uint8_t runMode = 1, restart = 1, slideType = 0, flag1 = 1;
    optlut = 0;
    int16_t loop = Loop;
    fadein = Fadein != 0 ? 1 : 0;
    uint16_t frameno = 0;
    bool header_cut = false;  // the file ends inside the next record's header
    int16_t no_delay = 0;     // RUX times are converted per record
    MovieKeys keys{0, 0, &no_delay, &runMode, &slideType};

    while (done == 0) {
        if (runMode != 0) {
            if (restart == 1) {
                if (farseek(f, 0, SEEK_SET) == -1 || farread(f, hp, 6) != 6) fail();
                frameno = 0;
            } else if (header_cut) {
                fail();
            }
            uint16_t len = rd16(hp + 4);
            // The record and the header behind it must fit the 64 KB buffer.
            if (len > RUX_MAX_LEN) fail();
            unsigned bytes_read = farread(f, tbuf + 6, len + 6u);
            if (bytes_read == 0xFFFF || bytes_read < len) fail();
            restart = bytes_read == len ? 1 : 0;
            header_cut = bytes_read > len && bytes_read < len + 6u;
            uint8_t* next_hp = tbuf + 6 + len;

            uint16_t time = rd16(hp);
            if ((rd16(hp + 2) & 0xFF) < 4)
                time = (restart || header_cut) ? 0 : uint16_t((rd16(next_hp) - rd16(hp)) * 30);
            time = uint16_t(scaled_delay(float(time), Speed));
            hp[0] = uint8_t(time);
            hp[1] = uint8_t(time >> 8);

            frameno++;
            rec.flag = 0;
            LoadRUX(&rec);
            if (rec.result == 0) fail();

            bool last = false;
            int r = after_frame_shown(flag1, restart == 1, loop, last);
            if (r != kPlayOn) return finish(r);
            if (last) {
                done = 1;
                break;
            }
            memmove(hp, next_hp, 6);
            runMode = runMode == 1 ? 1 : 0;
        }

        if (uint16_t k = movie_poll(runMode, done, true)) {
            char ch = char(k);
            if (!is_snapshot_key(ch)) keys.act(k, false, nam, frameno, nullptr);
            else if (runMode == 0) snapshot(ch, nam, frameno, hp);
        }
    }
    return finish(done == -1 ? 1 : 0);
}
