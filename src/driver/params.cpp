// Playback parameters: the per-file text after a file specification (holds,
// fades, keep, loops, speed, resolution), parsed afresh for every file.
#include <cstring>
#include <initializer_list>

#include "../base/base.h"
#include "../base/display_state.h"
#include "../base/playback.h"
#include "../display/display.h"
#include "driver.h"

int8_t Keep = 0;
float Speed = 1.0f, Header = 0, Pause = 0, Fadein = 0, Fadeout = 0;
int16_t Loop = 0;
uint8_t repeat = 0;
int8_t errflag = 0;

// The value H and P store when no number follows: hold until a command.
static constexpr float kHoldForever = 1000.0f;
// Typed holds are capped below it so they stay timed holds.
static constexpr float kHoldCap = 999.0f;

void reset_params_state() {
    Keep = 0;
    Speed = 1.0f;
    Header = Pause = Fadein = Fadeout = 0;
    Loop = 0;
    repeat = 0;
    errflag = 0;
}

static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static bool is_digit(char c) { return c >= '0' && c <= '9'; }

int16_t ParseInt(char** pp) {
    char* p = *pp;
    while (is_blank(*p)) p++;
    // 32-bit arithmetic wraps; only the low 16 bits are kept anyway.
    uint32_t n = 0;
    while (is_digit(*p)) n = n * 10u + uint32_t(*p++ - '0');
    *pp = p;
    return int16_t(uint16_t(n));
}

void ParseFloat(char** pp, float* result) {
    char* p = *pp;
    while (is_blank(*p)) p++;
    if (!is_digit(*p) && *p != '.') return;

    char* q = p;
    int points = 0;
    for (; is_digit(*q) || *q == '.'; q++)
        if (*q == '.') points++;
    if (points > 1) {
        errflag = 8;
        *result = 0.0f;
        return;
    }

    // Only the scanned run counts: a letter after it is the next parameter.
    double v = 0, scale = 1;
    bool frac = false;
    for (char* s = p; s < q; s++) {
        if (*s == '.') {
            frac = true;
            continue;
        }
        if (frac) {
            scale /= 10;
            v += (*s - '0') * scale;
        } else {
            v = v * 10 + (*s - '0');
        }
    }
    // The cap looks at the value as stored: a number that rounds to 1000.0
    // in a float would otherwise read as a hold until a command.
    float f = float(v);
    *result = f >= kHoldForever ? kHoldCap : f;
    *pp = q;
}

// Consumes the first keyword that the text at p spells out in full, or else
// the letter alone. The text itself is never changed, so the same line parses
// the same way for every file a specification matches.
static char* skip_keyword(char* p, std::initializer_list<const char*> words, int* which = nullptr) {
    int i = 0;
    for (const char* w : words) {
        size_t n = strlen(w);
        if (strncmp(p, w, n) == 0) {
            if (which) *which = i;
            return p + n;
        }
        i++;
    }
    if (which) *which = -1;
    return p + 1;
}

// A fade time: a number, or one second when none follows. A malformed number
// also gives one second; parsing goes on at it, so it is then reported as an
// unknown parameter.
static void parse_fade(char** pp, float* result) {
    *result = 1.0f;
    ParseFloat(pp, result);
    if (errflag == 8) {
        errflag = 0;
        *result = 1.0f;
    }
}

static void parse_loop(char** pp) {
    Loop = ParseInt(pp);
    if (Loop < 0) Error(9, nullptr);
}

void ParseParam(char* pbuf, uint16_t default_mode) {
    Keep = 0;
    Speed = 1.0f;
    Header = 0;
    Pause = 0;
    Loop = defaultLoop;
    Fadein = 0;
    Fadeout = 0;
    repeat = 0;
    int16_t desired_xres = -1, desired_yres = -1;
    errflag = 0;

    for (char* s = pbuf; *s; s++)
        if (*s >= 'a' && *s <= 'z') *s = char(*s - 'a' + 'A');

    char* p = pbuf;
    for (;;) {
        while (is_blank(*p)) p++;
        if (!*p) break;
        if (*p == '-') p++;

        switch (*p) {
        case 'K':
            p = skip_keyword(p, {"KEEP"});
            Keep = 1;
            break;
        case 'S':
            p = skip_keyword(p, {"SPEED"});
            Speed = 1.0f;
            ParseFloat(&p, &Speed);
            break;
        case 'H':
            p = skip_keyword(p, {"HEADER", "HEAD"});
            Header = kHoldForever;
            ParseFloat(&p, &Header);
            break;
        case 'P':
            p = skip_keyword(p, {"PAUSE"});
            Pause = kHoldForever;
            ParseFloat(&p, &Pause);
            break;
        case 'R':
            repeat = 1;
            [[fallthrough]];
        case 'L':
            p = skip_keyword(p, {"LOOP", "REPEAT"});
            parse_loop(&p);
            break;
        case 'I':
            p = skip_keyword(p, {"FADEIN"});
            parse_fade(&p, &Fadein);
            break;
        case 'O':
            p = skip_keyword(p, {"FADEOUT"});
            parse_fade(&p, &Fadeout);
            break;
        case 'F': {
            int which;
            p = skip_keyword(p, {"FADEIN", "FADEOUT"}, &which);
            parse_fade(&p, which == 0 ? &Fadein : &Fadeout);
            break;
        }
        case 'X':
            p++;
            desired_xres = ParseInt(&p);
            break;
        case 'Y':
            p++;
            desired_yres = ParseInt(&p);
            break;
        default:
            errflag = 7;
            break;
        }

        if (errflag) {
            char* e = p;
            while (*e && !is_blank(*e)) e++;
            *e = 0;
            Error(errflag, p);
        }
    }

    if (default_mode != 0) videoMode = Select_Resolution(desired_xres, desired_yres, default_mode);
}

uint16_t Select_Resolution(int16_t desired_xres, int16_t desired_yres, uint16_t default_mode) {
    const int n = vesa_modes < 0 ? 0 : (vesa_modes > 32 ? 32 : vesa_modes);
    int best = -1;

    if (desired_xres == -1 && desired_yres == -1) return default_mode;
    if (desired_xres != -1 && desired_yres != -1) {
        for (int i = 0; i < n; i++)
            if (mode_xres[i] == desired_xres && mode_yres[i] == desired_yres) return mode_number[i];
        return default_mode;
    }
    if (desired_xres != -1) {
        // The tallest mode of that width; the first of equally tall ones.
        for (int i = 0; i < n; i++)
            if (mode_xres[i] == desired_xres && (best < 0 || mode_yres[i] > mode_yres[best])) best = i;
    } else {
        // The widest mode of that height; the first of equally wide ones.
        for (int i = 0; i < n; i++)
            if (mode_yres[i] == desired_yres && (best < 0 || mode_xres[i] > mode_xres[best])) best = i;
    }
    return best < 0 ? default_mode : mode_number[best];
}
