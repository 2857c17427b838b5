// Run-time commands, timed holds and the frame timer on the virtual clock.
#include "test_support.h"

namespace {

using host::M;
namespace key = host::key;

// gtest builds a new fixture for each test, and tests with several cases call fx.reset between
// them, so queued keys, mouse presses, rewindFlag and abortFlag from one case never reach the
// next.
struct Commands : ::testing::Test {
    vt::Fixture fx;
};

// One step of input followed by one call of Get_Runtime_Command.
struct Step {
    std::vector<uint16_t> keys;
    // Counts of presses on mouse button 0 and button 1, made after the step's keys are pushed.
    int left = 0, right = 0;
    // The argument to Get_Runtime_Command. In "look and leave, then take", Esc is returned twice
    // under 2 and stays queued, then once under 1, which takes it, and the next call gives 0.
    int flag;
    int want;
};

TEST_F(Commands, RuntimeCommandTable) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        // Read only after the last step, so they gather what every step took: "pending blocks new
        // input" ends with both at 1.
        int16_t rewind, abort;
        // Keys still queued at the end: a letter such as S is left for the player, and it also
        // keeps the keys behind it, as "a waiting letter hides later keys" leaves 2.
        size_t keys_left;
    } cases[] = {
        {"right arrow", {{{key::Right}, 0, 0, 1, CMD_FORWARD}}, 0, 0, 0},
        {"keypad 6 without Num Lock", {{{0x4D00}, 0, 0, 1, CMD_FORWARD}}, 0, 0, 0},
        {"enter and space", {{{key::Enter, key::Space}, 0, 0, 1, 2}, {{}, 0, 0, 1, 2}, {{}, 0, 0, 1, 0}}, 0, 0, 0},
        {"enter with another scan code", {{{0x720D}, 0, 0, 1, 2}}, 0, 0, 0},
        {"backspace", {{{key::Backspace}, 0, 0, 1, CMD_BACK}}, 1, 0, 0},
        {"left arrow", {{{key::Left}, 0, 0, 1, CMD_BACK}}, 1, 0, 0},
        {"esc", {{{key::Esc}, 0, 0, 1, CMD_QUIT}}, 0, 1, 0},
        {"q and Q", {{{key::from_char('q')}, 0, 0, 1, 4}, {{key::from_char('Q')}, 0, 0, 1, 4}}, 0, 1, 0},
        {"letter stays for the player", {{{key::from_char('S')}, 0, 0, 1, 0}, {{}, 0, 0, 1, 0}}, 0, 0, 1},
        {"up arrow is no command", {{{key::Up}, 0, 0, 1, 0}}, 0, 0, 1},
        {"a waiting letter hides later keys", {{{key::from_char('S'), key::Enter}, 0, 0, 1, 0}}, 0, 0, 2},
        {"three right presses", {{{}, 0, 3, 1, 2}, {{}, 0, 0, 1, 2}, {{}, 0, 0, 1, 2}, {{}, 0, 0, 1, 0}}, 0, 0, 0},
        {"left then right: back first", {{{}, 1, 1, 1, 1}, {{}, 0, 0, 1, 2}, {{}, 0, 0, 1, 0}}, 1, 0, 0},
        {"mouse before keys", {{{key::Esc}, 0, 1, 1, 2}, {{}, 0, 0, 1, 4}}, 0, 1, 0},
        {"look and leave, then take",
         {{{key::Esc}, 0, 0, 2, 4}, {{}, 0, 0, 2, 4}, {{}, 0, 0, 1, 4}, {{}, 0, 0, 1, 0}}, 0, 1, 0},
        {"pending blocks new input",
         {{{}, 0, 1, 2, 2}, {{key::Esc}, 1, 0, 1, 2}, {{}, 0, 0, 1, 1}, {{}, 0, 0, 1, 4}}, 1, 1, 0},
        {"pending back from the mouse", {{{}, 1, 0, 2, 1}, {{}, 0, 0, 1, 1}, {{}, 0, 0, 1, 0}}, 1, 0, 0},
    };
    for (auto& c : cases) {
        fx.reset(vt::Fixture::headless());
        for (size_t i = 0; i < c.steps.size(); i++) {
            auto& s = c.steps[i];
            // Keys go in before the mouse presses, yet "mouse before keys" expects the mouse
            // answered first: with Esc queued and one right press, the calls return 2 and then 4.
            for (auto k : s.keys) M().kbd_push(k);
            for (int j = 0; j < s.left; j++) M().mouse_press(0);
            for (int j = 0; j < s.right; j++) M().mouse_press(1);
            EXPECT_EQ(Get_Runtime_Command(s.flag), s.want) << c.name << " step " << i;
        }
        EXPECT_EQ(rewindFlag, c.rewind) << c.name;
        EXPECT_EQ(abortFlag, c.abort) << c.name;
        EXPECT_EQ(M().kbd_count(), c.keys_left) << c.name;
    }
}

// Kill looks only at the keyboard and takes only quit keys: Space stays queued with 0, a right
// press is ignored, and q gives 1, sets abortFlag and empties the queue.
TEST_F(Commands, KillTakesOnlyQuitKeys) {
    M().kbd_push(key::Space);
    EXPECT_EQ(Kill(), 0);
    EXPECT_EQ(M().kbd_count(), 1u);
    M().kbd_read();
    M().mouse_press(1);
    EXPECT_EQ(Kill(), 0);  // the mouse is not looked at
    M().kbd_push(key::from_char('q'));
    EXPECT_EQ(Kill(), 1);
    EXPECT_EQ(abortFlag, 1);
    EXPECT_EQ(M().kbd_count(), 0u);
    // The right press Kill passed over is still pending, so the next command call answers it.
    EXPECT_EQ(Get_Runtime_Command(1), CMD_FORWARD);
}

TEST_F(Commands, MouseDriverPresence) {
    EXPECT_EQ(Init_Mouse(), 0);
    auto cfg = vt::Fixture::headless();
    cfg.no_mouse = true;
    fx.reset(cfg);
    // 26 is also the status the command-line tests expect with "Cannot initialize mouse".
    EXPECT_EQ(Init_Mouse(), 26);
}

// ---- holds --------------------------------------------------------------

struct Holds : ::testing::Test {
    vt::Fixture fx;
    // now() counts nanoseconds of the virtual clock, so a reading of 2e9 is 2.0 s.
    double secs() { return M().now() / 1e9; }
};

TEST_F(Holds, ShortHoldReturnsAtOnce) {
    EXPECT_EQ(DelaySec(0.05f, 0), 0);
    // A 0.05 s hold ends without waiting, before 1 ms of virtual time has passed.
    EXPECT_LT(M().now(), 1000000);
}

TEST_F(Holds, TimedHoldPollsTenTimesASecond) {
    EXPECT_EQ(DelaySec(2.0f, 0), 0);
    EXPECT_NEAR(secs(), 2.0, 0.001);

    // The 20th and last poll comes at 2.0 s: a press at 1.95 s is seen then,
    // one at 2.05 s is not.
    vt::TempDir d;
    // Both runs end at 2.0 s, because the poll that sees the 1.95 s press is the last poll anyway.
    for (const char* t : {"1.95", "2.05"}) {
        d.write("in.txt", std::string(t) + " mouse right\n");
        auto cfg = vt::Fixture::headless();
        cfg.input_file = (d / "in.txt").string();
        fx.reset(cfg);
        int r = DelaySec(2.0f, 0);
        EXPECT_NEAR(secs(), 2.0, 0.001) << t;
        EXPECT_EQ(r, std::string(t) == "1.95" ? CMD_FORWARD : 0) << t;
    }
}

TEST_F(Holds, CommandsEndAHold) {
    struct Case { int left, right; uint16_t key; int want; int16_t rewind, abort; } cases[] = {
        {0, 1, 0, CMD_FORWARD, 0, 0},
        {1, 0, 0, CMD_BACK, 1, 0},
        {0, 0, key::Backspace, CMD_BACK, 1, 0},
        {0, 0, key::Esc, CMD_QUIT, 0, 1},
    };
    for (auto& c : cases) {
        fx.reset(vt::Fixture::headless());
        for (int i = 0; i < c.left; i++) M().mouse_press(0);
        for (int i = 0; i < c.right; i++) M().mouse_press(1);
        if (c.key) M().kbd_push(c.key);
        // A 999 s hold can end early only through a command, so each row's result must come from
        // its queued input.
        EXPECT_EQ(DelaySec(999.0f, 0), c.want);
        EXPECT_NEAR(secs(), 0.1, 0.001);  // seen by the first poll
        EXPECT_EQ(rewindFlag, c.rewind);
        EXPECT_EQ(abortFlag, c.abort);
    }
}

// Scripted input arrives on the clock: a hold until a command ends at the
// first poll after the press.
TEST_F(Holds, HoldUntilCommandEndsAtTheNextPoll) {
    vt::TempDir d;
    // The comment line and the blank line are skipped, and the 3.45 s press waits for the 3.5 s
    // poll.
    d.write("in.txt", "# a comment\n\n3.45 mouse right\n");
    auto cfg = vt::Fixture::headless();
    cfg.input_file = (d / "in.txt").string();
    fx.reset(cfg);
    EXPECT_EQ(DelaySec(1000.0f, 0), CMD_FORWARD);
    EXPECT_NEAR(secs(), 3.5, 0.001);
}

TEST_F(Holds, MovieHoldLeavesOtherKeysForThePlayer) {
    vt::TempDir d;
    d.write("in.txt", "1.25 key S\n");
    auto cfg = vt::Fixture::headless();
    cfg.input_file = (d / "in.txt").string();
    fx.reset(cfg);
    // Under flag 0 the waiting S ends the hold at the first poll after 1.25 s, returning 0 and
    // leaving S queued.
    EXPECT_EQ(DelaySec(1000.0f, 0), 0);
    EXPECT_NEAR(secs(), 1.3, 0.001);
    uint16_t k = 0;
    ASSERT_TRUE(M().kbd_peek(k));
    EXPECT_EQ(uint8_t(k), 'S');
}

TEST_F(Holds, PictureHoldDiscardsOtherKeysAndEndsOnEnter) {
    vt::TempDir d;
    d.write("in.txt", "0.5 key X\n0.55 key 7\n2.0 key Enter\n");
    auto cfg = vt::Fixture::headless();
    cfg.input_file = (d / "in.txt").string();
    fx.reset(cfg);
    // Enter is a command itself: Get_Runtime_Command takes it first.
    EXPECT_EQ(DelaySec(999.0f, 1), CMD_FORWARD);
    EXPECT_NEAR(secs(), 2.0, 0.001);
    EXPECT_EQ(M().kbd_count(), 0u);

    d.write("in2.txt", "0.5 key X\n");
    cfg.input_file = (d / "in2.txt").string();
    fx.reset(cfg);
    EXPECT_EQ(DelaySec(3.0f, 1), 0);
    EXPECT_NEAR(secs(), 3.0, 0.001);  // X removed, the hold went on
    EXPECT_EQ(M().kbd_count(), 0u);
}

// ---- frame timer --------------------------------------------------------

TEST_F(Holds, TimerCountsPitClocks) {
    // Get_Timer counts at 1193182 per second, the PIT input rate, so one virtual second adds that
    // many counts, give or take 20.
    uint32_t a = Get_Timer();
    M().wait(1000000000);
    uint32_t b = Get_Timer();
    EXPECT_NEAR(double(b - a), 1193182.0, 20.0);
    // One BIOS tick is 65536 counts; the high word is the tick count.
    M().wait(int64_t(65536.0 / 1193182.0 * 1e9) + 1);
    uint32_t c = Get_Timer();
    EXPECT_NEAR(double(c - b), 65536.0, 20.0);
    EXPECT_EQ(c >> 16, M().bios_ticks() & 0xFFFF);
}

TEST_F(Holds, TimerDifferencesSurviveTheWrap) {
    auto cfg = vt::Fixture::headless();
    cfg.bios_tick_start = 0xFFFF;  // the high word wraps after one tick
    fx.reset(cfg);
    uint32_t a = Get_Timer();
    EXPECT_EQ(a >> 16, 0xFFFFu);
    M().wait(200000000);
    uint32_t b = Get_Timer();
    // After 0.2 s, about 3.6 ticks, the high word has wrapped to a small value, but the unsigned
    // difference is still about 238636 counts.
    EXPECT_LT(b, a);
    EXPECT_NEAR(double(uint32_t(b - a)), 0.2 * 1193182, 20.0);
}

TEST_F(Holds, TimerIsMonotonicBetweenWraps) {
    uint32_t prev = Get_Timer();
    // 20000 waits of 37 µs cover 0.74 s, about 13 ticks, so the low word rolls into the high word
    // many times and no reading may go backwards.
    for (int i = 0; i < 20000; i++) {
        M().wait(37000);
        uint32_t t = Get_Timer();
        ASSERT_GE(t, prev) << i;
        prev = t;
    }
}

}  // namespace

namespace {

// Keypad 6 with Num Lock off is Right Arrow; scripted as KP6 it goes on.
TEST(ScriptedInput, KeypadSixActsAsRightArrow) {
    vt::TempDir d;
    // Both keys arrive at 0.35 s: KP6 ends the hold at the 0.4 s poll, and Up, which is no
    // command, stays queued behind it.
    d.write("in.txt", "0.35 key KP6\n0.35 key Up\n");
    auto cfg = vt::Fixture::headless();
    cfg.input_file = (d / "in.txt").string();
    vt::Fixture fx(cfg);
    EXPECT_EQ(DelaySec(1000.0f, 0), CMD_FORWARD);
    EXPECT_NEAR(host::M().now() / 1e9, 0.4, 0.001);
    uint16_t k = 0;
    ASSERT_TRUE(host::M().kbd_peek(k));
    EXPECT_EQ(k, host::key::Up);
}

}  // namespace
