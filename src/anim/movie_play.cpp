// What both movie players share: snapshot names, the keys read between
// frames, the holds inside a movie and the end of a pass.
#include <cstdio>
#include <cstring>

#include "../base/base.h"
#include "../base/playback.h"
#include "../display/display.h"
#include "../host/dos.h"
#include "../host/machine.h"
#include "../image/image.h"
#include "../input/input.h"
#include "../memory/memory.h"
#include "movie_play.h"

void NameSlide(const char* mPath, uint16_t fr, const char* sExt, char* sPath) {
    char mDrive[host::HMAXDRIVE], mDir[host::HMAXDIR], mName[host::HMAXFILE], mExt[host::HMAXEXT];
    host::fnsplit(mPath, mDrive, mDir, mName, mExt);
    char frName[8];
    snprintf(frName, sizeof frName, "%u", unsigned(fr));
    size_t keep = 8 - strlen(frName);
    char sName[16];
    snprintf(sName, sizeof sName, "%.*s%s", int(keep), mName, frName);
    // The result goes into an 80-character buffer; the movie's own path was
    // short enough to open, so only a pathological directory is cut.
    char merged[host::HMAXPATH];
    host::fnmerge(merged, mDrive, mDir, sName, sExt);
    size_t n = strlen(merged);
    if (n > 79) n = 79;
    memcpy(sPath, merged, n);
    sPath[n] = 0;
}

void SaveSlide(int slideType, const char* sPath, uint16_t fr, uint32_t bufSize) {
    int r = slideType == 0   ? SnapTGA(sPath, video_window(), tbuf, bufSize)
            : slideType == 1 ? SnapGIF(sPath, video_window(), tbuf, bufSize)
                             : SnapPCX(sPath, video_window(), tbuf, bufSize);
    if (r == 0)
        host::M().err_printf("vimbrel: frame %u saved as %s\n", unsigned(fr), sPath);
    else
        host::M().err_printf("vimbrel: frame %u not saved: cannot create %s\n", unsigned(fr), sPath);
}

uint32_t scaled_delay(float delay, float speed) {
    float v = delay * speed;
    if (!(v > -2147483904.0f && v < 2147483648.0f)) return 0x80000000u;
    return uint32_t(int32_t(v));
}

void MovieKeys::act(uint16_t k, bool /*fli*/, const char* nam, uint16_t frameno, uint8_t* frame) {
    char ch = char(k);
    switch (ch) {
    case 'S': case 's':
        *runMode = 0;
        break;
    case 'A': case 'a':
        if (*runMode == 0) *runMode = 2;
        break;
    case '+':
        if (Speed > 0.05f) Speed = Speed / 1.5f;
        *delay = int16_t(scaled_delay(speed_unit, Speed));
        break;
    case '-':
        if (Speed < 20.0f) Speed = Speed * 1.5f;
        *delay = int16_t(scaled_delay(speed_unit, Speed));
        break;
    case '0':
        Speed = 1.0f;
        *delay = int16_t(speed_raw);
        break;
    case 'T': case 't': case 'G': case 'g': case 'P': case 'p': {
        if (*runMode != 0) break;  // only a stopped frame is saved
        static const char* const ext[3] = {".TGA", ".GIF", ".PCX"};
        *slideType = (ch == 'T' || ch == 't') ? 0 : (ch == 'G' || ch == 'g') ? 1 : 2;
        uint8_t save_frame[16];
        memcpy(save_frame, frame, 16);
        char slideName[80];
        NameSlide(nam, frameno, ext[*slideType], slideName);
        SaveSlide(*slideType, slideName, frameno, 65552);
        memcpy(frame, save_frame, 16);
        *slideType = 0;
        break;
    }
    default:
        break;
    }
}

int movie_hold(float seconds) {
    int r = DelaySec(seconds, 0);
    if (r == CMD_BACK) {
        Pause = 0;
        return 0;
    }
    if (r == CMD_QUIT) return 1;
    return kPlayOn;
}

int previous_file_ends(float pause, int fadeout) {
    if (pause != 0) {
        int r = movie_hold(pause);
        if (r != kPlayOn) return r;
    }
    if (fadeout != 0) {
        DoFadeOut(fadeout);
        Clear_Screen();
    }
    return kPlayOn;
}

// After the last frame of a pass: the pause and fade-out between passes and
// the start of the next pass. Sets `last` when the final pass has ended.
static int end_of_pass(int16_t& loop, uint8_t& flag1, bool& last) {
    if (Loop == 0) host::M().only_a_key_can_end();
    loop--;
    if (loop != 0 && repeat == 0) {
        if (Pause != 0) {
            int r = DelaySec(Pause, 0);
            if (r == CMD_BACK || r == CMD_FORWARD) {
                Pause = 0;
                return 0;
            }
            if (r == CMD_QUIT) return 1;
        }
        if (Fadeout != 0) DoFadeOut(int(Fadeout));
    }
    if (loop == 0 && Loop != 0) {
        last = true;
        return kPlayOn;
    }
    if (repeat == 0) {
        // The next pass starts from the black of the fade-out and must bring
        // its palette back.
        if (Fadeout != 0 && Fadein == 0) Fadein = 0.01f;
        fadein = Fadein != 0 ? 1 : 0;
        flag1 = 1;
    }
    return kPlayOn;
}

int after_frame_shown(uint8_t& flag1, bool pass_ends, int16_t& loop, bool& last) {
    if (flag1 == 1) {
        if (Header != 0) {
            int r = movie_hold(Header);
            if (r != kPlayOn) return r;
        }
        fadein = 0;
        flag1 = 0;
    }
    return pass_ends ? end_of_pass(loop, flag1, last) : kPlayOn;
}

uint16_t movie_poll(uint8_t& runMode, int& done, bool keys_always) {
    auto& m = host::M();
    if (runMode == 0) m.only_a_key_can_end();  // stopped
    for (;;) {
        int event = Get_Runtime_Command(1);
        // A quit taken earlier in this poll stays a quit.
        if (event == CMD_BACK && done != -1) {
            Pause = 0;
            done = 1;
        } else if (event == CMD_FORWARD && done != -1) {
            if (runMode == 0) {
                runMode = 1;
            } else {
                Pause = 0;
                done = 1;
            }
        } else if (event == CMD_QUIT) {
            done = -1;
        }
        if (event != CMD_NONE && !keys_always) return 0;
        uint16_t k;
        if (!m.kbd_peek(k)) return 0;
        // A command behind the key: the poll starts again and takes it, also
        // after a command (the FLI player looks at the keyboard then too).
        if (Get_Runtime_Command(2) != 0) continue;
        return m.kbd_read();
    }
}
