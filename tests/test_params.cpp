// Playback parameters: the per-file text after a file specification.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "anim/movie_play.h"
#include "test_support.h"

namespace {

struct Want {
    int8_t keep = 0;
    float speed = 1.0f, header = 0, pause = 0, fadein = 0, fadeout = 0;
    int16_t loop = 0;
    uint8_t repeat = 0;
};

constexpr const char* kHelpLine = "Enter VIMBREL for help screen.\n";
std::string unknown(const std::string& w) { return "Unknown file parameter: " + w + "\n" + kHelpLine; }
const std::string kMsg8 = "Invalid parameter value.  A number is out of range or missing.\n";
const std::string kMsg9 = "Invalid loop/repeat value.  Use a positive number less than 32768.\n";

struct ParamCase {
    const char* text;
    int16_t default_loop;
    Want want;            // the globals after the parse (also before an error)
    int status;           // -1: the parse returns
    std::string out;      // the message of an error
    const char* left;     // the text afterwards (upper-cased, cut at an error)
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// A case's name: its number (texts repeat in the tables), then its text with
// anything but letters and digits as '_'.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& i) {
    std::string n = (i.index < 10 ? "0" : "") + std::to_string(i.index);
    n += *i.param.text ? "_" : "_empty";
    for (const char* p = i.param.text; *p; p++) n += isalnum(uint8_t(*p)) ? *p : '_';
    return n;
}

struct Outcome {
    int status;
    std::string out;
};

Outcome parse(char* buf, uint16_t mode) {
    Outcome o{};
    o.out = vt::stderr_of([&] { o.status = vt::exit_status_of([&] { ParseParam(buf, mode); }); });
    return o;
}

void expect_globals(const Want& w) {
    EXPECT_EQ(Keep, w.keep);
    EXPECT_FLOAT_EQ(Speed, w.speed);
    EXPECT_FLOAT_EQ(Header, w.header);
    EXPECT_FLOAT_EQ(Pause, w.pause);
    EXPECT_FLOAT_EQ(Fadein, w.fadein);
    EXPECT_FLOAT_EQ(Fadeout, w.fadeout);
    EXPECT_EQ(Loop, w.loop);
    EXPECT_EQ(repeat, w.repeat);
}

class ParamTable : public testing::TestWithParam<ParamCase> {
protected:
    vt::Fixture fx;
};

TEST_P(ParamTable, ParsesEveryCase) {
    const ParamCase& c = GetParam();
    defaultLoop = c.default_loop;
    // Leftovers of an earlier file must not survive the reset.
    Keep = 1; Speed = 3; Header = Pause = Fadein = Fadeout = 7; Loop = 99; repeat = 1;

    char buf[128];
    strcpy(buf, c.text);
    Outcome o = parse(buf, 0);
    expect_globals(c.want);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_STREQ(buf, c.left);

    if (c.status == -1) {
        // The next file matched by the same specification parses the same
        // text again and must get the same values.
        Outcome again = parse(buf, 0);
        EXPECT_EQ(again.status, -1);
        expect_globals(c.want);
        EXPECT_STREQ(buf, c.left);
    }
}

const ParamCase kParamCases[] = {
    {"", 1, {.loop = 1}, -1, "", ""},
    {"", 0, {}, -1, "", ""},
    {"h5 p3", 0, {.header = 5, .pause = 3}, -1, "", "H5 P3"},
    {"HEADER5PAUSE3", 0, {.header = 5, .pause = 3}, -1, "", "HEADER5PAUSE3"},
    {"head2.5 -pause", 0, {.header = 2.5f, .pause = 1000}, -1, "", "HEAD2.5 -PAUSE"},
    {"H 4\tP", 0, {.header = 4, .pause = 1000}, -1, "", "H 4\tP"},
    {"H", 0, {.header = 1000}, -1, "", "H"},
    {"H1000", 0, {.header = 999}, -1, "", "H1000"},
    {"P5000.5", 0, {.pause = 999}, -1, "", "P5000.5"},
    // Typed values that round to 1000.0 as a float are capped too; the
    // largest below it stays.
    {"P999.99997", 0, {.pause = 999}, -1, "", "P999.99997"},
    {"H999.99999999", 0, {.header = 999}, -1, "", "H999.99999999"},
    {"P999.9999", 0, {.pause = 999.9999f}, -1, "", "P999.9999"},
    {"S.5", 0, {.speed = 0.5f}, -1, "", "S.5"},
    {"S2", 0, {.speed = 2}, -1, "", "S2"},
    {"SPEED", 0, {}, -1, "", "SPEED"},
    {"I", 0, {.fadein = 1}, -1, "", "I"},
    {"I.25", 0, {.fadein = 0.25f}, -1, "", "I.25"},
    {"O", 0, {.fadeout = 1}, -1, "", "O"},
    {"F2", 0, {.fadeout = 2}, -1, "", "F2"},
    {"FADEIN2", 0, {.fadein = 2}, -1, "", "FADEIN2"},
    {"fadeout3 fadein", 0, {.fadein = 1, .fadeout = 3}, -1, "", "FADEOUT3 FADEIN"},
    {"L0", 1, {.loop = 0}, -1, "", "L0"},
    {"L", 1, {.loop = 0}, -1, "", "L"},
    {"L 7", 0, {.loop = 7}, -1, "", "L 7"},
    {"LOOP3", 0, {.loop = 3}, -1, "", "LOOP3"},
    {"L65536", 1, {.loop = 0}, -1, "", "L65536"},
    {"L32767", 0, {.loop = 32767}, -1, "", "L32767"},
    {"R2", 0, {.loop = 2, .repeat = 1}, -1, "", "R2"},
    {"REPEAT4", 0, {.loop = 4, .repeat = 1}, -1, "", "REPEAT4"},
    {"-K", 0, {.keep = 1}, -1, "", "-K"},
    {"KEEPS.5", 0, {.keep = 1, .speed = 0.5f}, -1, "", "KEEPS.5"},
    {"k x640 y480", 0, {.keep = 1}, -1, "", "K X640 Y480"},
    // Errors: the globals hold what was parsed before the bad word.
    {"L40000", 0, {.loop = -25536}, 9, kMsg9, "L40000"},
    {"R32768", 0, {.loop = -32768, .repeat = 1}, 9, kMsg9, "R32768"},
    {"S1.2.3", 0, {.speed = 0}, 8, kMsg8, "S1.2.3"},
    {"H1..", 0, {.header = 0}, 8, kMsg8, "H1.."},
    {"I1.2.3", 0, {.fadein = 1}, 7, unknown("1.2.3"), "I1.2.3"},
    {"K -", 0, {.keep = 1}, 7, unknown(""), "K -"},
    {"K5", 0, {.keep = 1}, 7, unknown("5"), "K5"},
    {"h2 z9 p3", 0, {.header = 2}, 7, unknown("Z9"), "H2 Z9"},
    {"-Q", 0, {}, 7, unknown("Q"), "-Q"},
    {"G", 0, {}, 7, unknown("G"), "G"},
};

INSTANTIATE_TEST_SUITE_P(Params, ParamTable, testing::ValuesIn(kParamCases), case_name<ParamCase>);

// ---- the number readers ----------------------------------------------------

TEST(ParseNumbers, IntTakesLowSixteenBitsAndStopsAfterDigits) {
    struct {
        const char* text;
        int16_t value;
        size_t stop;
    } cases[] = {
        {"  70000Z", 4464, 7},
        {"\t12 3", 12, 3},
        {"4294967297", 1, 10},   // 2^32 + 1: the 32-bit conversion wraps first
        {"X5", 0, 0},
        {"  ", 0, 2},
        {"65535", -1, 5},
    };
    for (auto& c : cases) {
        char buf[32];
        strcpy(buf, c.text);
        char* p = buf;
        EXPECT_EQ(ParseInt(&p), c.value) << c.text;
        EXPECT_EQ(size_t(p - buf), c.stop) << c.text;
    }
}

TEST(ParseNumbers, FloatStoresOnlyWhenANumberFollows) {
    vt::Fixture fx;
    char buf[32];

    strcpy(buf, " 2.5X");
    char* p = buf;
    float f = 9;
    ParseFloat(&p, &f);
    EXPECT_FLOAT_EQ(f, 2.5f);
    EXPECT_EQ(*p, 'X');
    EXPECT_EQ(errflag, 0);

    strcpy(buf, "X");
    p = buf;
    f = 9;
    ParseFloat(&p, &f);
    EXPECT_FLOAT_EQ(f, 9);
    EXPECT_EQ(p, buf);

    strcpy(buf, "1.2.3 K");
    p = buf;
    ParseFloat(&p, &f);
    EXPECT_FLOAT_EQ(f, 0);
    EXPECT_EQ(p, buf);  // not advanced past a malformed number
    EXPECT_EQ(errflag, 8);

    // Long runs of digits still come out capped, and fractions keep float
    // precision.
    strcpy(buf, "123456789012345678901");
    p = buf;
    errflag = 0;
    ParseFloat(&p, &f);
    EXPECT_FLOAT_EQ(f, 999);
    EXPECT_EQ(*p, 0);
    // The cap is tested on the float: 999.99997 is stored as 1000.0 and
    // capped, 999.9999 stays just below.
    strcpy(buf, "999.99997");
    p = buf;
    ParseFloat(&p, &f);
    EXPECT_EQ(f, 999.0f);
    strcpy(buf, "999.9999");
    p = buf;
    ParseFloat(&p, &f);
    EXPECT_LT(f, 1000.0f);
    EXPECT_GT(f, 999.999f);
    strcpy(buf, "0.0625");
    p = buf;
    ParseFloat(&p, &f);
    EXPECT_EQ(f, 0.0625f);
}

// Decimal fractions come out as the nearest float, so the truncations that
// use them give the tenths a user typed: S.7 on a 10/70 s frame is 7/70 s,
// P.7 is seven 0.1 s steps, and "+" after S.05 finds the floor already
// reached. (Adding up digit by digit in single precision would give 6/70 s,
// 0.6 s and one more speed-up.)
TEST(ParseNumbers, DecimalFractionsGiveTheTenthsTyped) {
    vt::Fixture fx;
    char buf[32];
    strcpy(buf, "S.7 P.7");
    ParseParam(buf, 0);
    EXPECT_EQ(Speed, 0.7f);
    EXPECT_EQ(int32_t(float(10) * Speed), 7);
    EXPECT_EQ(Pause, 0.7f);
    EXPECT_EQ(int32_t(Pause * 10.0f), 7);

    strcpy(buf, "S.05");
    ParseParam(buf, 0);
    EXPECT_EQ(Speed, 0.05f);
    int16_t delay = 0;
    uint8_t runMode = 1, slideType = 0;
    MovieKeys keys{2000.0f, 2000, &delay, &runMode, &slideType};
    keys.act('+', false, "m.flc", 1, nullptr);
    EXPECT_EQ(Speed, 0.05f);
    EXPECT_EQ(delay, 100);
    Speed = 1.0f;
}

// ---- resolution --------------------------------------------------------------

struct Mode {
    int x, y;
    uint16_t number;
};

struct ResCase {
    const char* text;
    std::vector<Mode> modes;
    uint16_t default_mode;
    uint16_t want;
};

void PrintTo(const ResCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ResolutionTable : public testing::TestWithParam<ResCase> {
protected:
    vt::Fixture fx;
};

TEST_P(ResolutionTable, PicksTheMode) {
    const ResCase& c = GetParam();
    vesa_modes = int(c.modes.size());
    for (size_t i = 0; i < c.modes.size(); i++) {
        mode_xres[i] = c.modes[i].x;
        mode_yres[i] = c.modes[i].y;
        mode_number[i] = c.modes[i].number;
    }
    videoMode = 0x1234;
    char buf[64];
    strcpy(buf, c.text);
    ParseParam(buf, c.default_mode);
    EXPECT_EQ(videoMode, c.want);

    // Players without a default mode read X and Y and leave the mode alone.
    videoMode = 0x1234;
    strcpy(buf, c.text);
    ParseParam(buf, 0);
    EXPECT_EQ(videoMode, 0x1234);
}

// The usual adapter: 13h, then VESA modes as the BIOS lists them.
const std::vector<Mode> kWide = {
    {320, 200, 0x13}, {640, 480, 0x4101}, {800, 480, 0x4150}, {640, 400, 0x4100}, {800, 600, 0x4103}};
const std::vector<Mode> kTies = {
    {320, 200, 0x13}, {640, 480, 0x4101}, {640, 480, 0x4111}, {800, 480, 0x4150}, {800, 480, 0x4151}};

const ResCase kResCases[] = {
    {"", kWide, 0x4101, 0x4101},
    {"Y480", kWide, 0x13, 0x4150},           // widest of that height
    {"Y999", kWide, 0x4101, 0x4101},
    {"X640", kWide, 0x13, 0x4101},           // tallest of that width
    {"X640 Y350", kWide, 0x4101, 0x4101},
    {"X640 Y400", kWide, 0x4101, 0x4100},    // exact pair
    {"x320y200", kWide, 0x4101, 0x13},
    {"X", kWide, 0x4101, 0x4101},            // width 0: no such mode
    {"Y480", kTies, 0x13, 0x4150},           // first of the equally wide
    {"X640", kTies, 0x13, 0x4101},           // first of the equally tall
    {"X640 Y480", kTies, 0x13, 0x4101},
    {"Y480", {{320, 200, 0x13}}, 0x13, 0x13},
};

INSTANTIATE_TEST_SUITE_P(Params, ResolutionTable, testing::ValuesIn(kResCases), case_name<ResCase>);

TEST(Resolution, OnlyTheListedModesAreSearched) {
    vt::Fixture fx;
    // A stale entry beyond the count must not be chosen.
    mode_xres[0] = 320, mode_yres[0] = 200, mode_number[0] = 0x13;
    mode_xres[1] = 640, mode_yres[1] = 480, mode_number[1] = 0x4101;
    vesa_modes = 1;
    EXPECT_EQ(Select_Resolution(640, 480, 0x13), 0x13);
    EXPECT_EQ(Select_Resolution(640, -1, 0x13), 0x13);
    vesa_modes = 2;
    EXPECT_EQ(Select_Resolution(640, -1, 0x13), 0x4101);
    EXPECT_EQ(Select_Resolution(-1, -1, 0x4444), 0x4444);
}

}  // namespace
