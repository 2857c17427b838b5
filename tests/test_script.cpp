// Script files and the driver's result protocol, run with small stand-in
// players that record every call and act out the user's commands.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "host/dos.h"
#include "test_support.h"
#include "test_pictures_writer.h"

namespace {

// One player call as the test saw it: the path plus the values ParseParam left in the globals
// Loop, Header and defaultLoop, so each script line's parameters can be checked after the run.
struct Call {
    std::string path;
    std::string params;   // the parameter text as the player saw it, after parsing
    int16_t loop;
    float header;
    int16_t default_loop;
};

// What the user does while a given call (counted from 0) is on the screen.
struct Act {
    // Key is pushed at the player's main poll, KeyBeforeShown only at a picture's first poll, and
    // KeyAfter in finish with no poll, so the key stays queued for the driver to read between
    // lines. Result replaces the player's return value.
    enum Kind { Key, KeyBeforeShown, KeyAfter, Result } kind;
    uint16_t key = 0;
    int result = 0;
};

// Calls in order. Its size minus one is the index user and finish look up in g_acts, so each
// player must push its call before calling either; SetUp empties it because it outlives each test.
std::vector<Call> g_calls;
// Keyed by call index counted from 0, so a call can carry at most one act.
std::map<size_t, Act> g_acts;
// A fault that loops for ever ends the run instead of hanging the test.
constexpr size_t kMaxCalls = 200;

// ParseParam rewrites pbuf in place and sets the globals, so params holds the parsed text. For
// example, the line "a.flc h2 # two seconds" reaches the player as " H2 ".
Call record(const char* path, char* pbuf, uint16_t mode) {
    ParseParam(pbuf, mode);
    return Call{path, pbuf, Loop, Header, defaultLoop};
}

// Pushes the key of this call (if its moment is `when`) and polls once.
int user(Act::Kind when) {
    // The call being played is the last one recorded.
    size_t i = g_calls.size() - 1;
    auto it = g_acts.find(i);
    // A key goes into the host keyboard queue only when the act's kind matches this moment, so one
    // act fires at exactly one of the call's polls.
    if (it != g_acts.end() && it->second.kind == when) host::M().kbd_push(it->second.key);
    // KeyAfter does not poll, which leaves the key queued for the driver. Otherwise one
    // Get_Runtime_Command(1) turns the queued key into a command, for example CMD_QUIT for Esc.
    return when == Act::KeyAfter ? 0 : Get_Runtime_Command(1);
}

// Works out the player's return value. It first queues any KeyAfter key, then stops a runaway run,
// then applies a Result act. Otherwise it gives quit_result when the command was CMD_QUIT and 0
// for anything else, so Backspace and no key both return 0.
int finish(int quit_result, int cmd) {
    size_t i = g_calls.size() - 1;
    user(Act::KeyAfter);
    // A run that reaches kMaxCalls returns 99, a value no test expects, so its path and result
    // checks fail instead of the test hanging.
    if (g_calls.size() >= kMaxCalls) return 99;
    auto it = g_acts.find(i);
    // A Result act wins even over a quit command from the same call.
    if (it != g_acts.end() && it->second.kind == Act::Result) return it->second.result;
    return cmd == CMD_QUIT ? quit_result : 0;
}

// A movie: rewindCount stays 3; Esc answers 1.
int test_movie(char* nam, char* pbuf) {
    g_calls.push_back(record(nam, pbuf, mode_640x480x8));
    int cmd = user(Act::Key);
    return finish(1, cmd);
}

// A picture: a command before it is shown, then rewindCount 2 once it is on
// the screen; Esc answers -1.
int test_picture(showImageStr* s) {
    // A picture polls twice. A Backspace at the first poll comes before rewindCount is set to 2,
    // so the driver steps back as it does for a movie. That is why PictureBeforeShown goes back to
    // A while PictureOfLine3 goes back only to B.
    g_calls.push_back(record(s->image_path, s->pbuf, mode_640x480x8));
    int cmd = user(Act::KeyBeforeShown);
    // rewindCount is set to 2 and the second poll taken only when the first poll brought no
    // command.
    if (cmd == CMD_NONE) {
        rewindCount = 2;
        cmd = user(Act::Key);
    }
    return finish(-1, cmd);
}

// Fixture for in-process runs: fx gives a fresh host, dir a temporary folder, and cd makes that
// folder the working directory, so the bare names in scripts resolve there.
class Script : public testing::Test {
protected:
    vt::Fixture fx;
    vt::TempDir dir;
    // Members are built in declaration order, so dir exists before cd changes into it, and cd is
    // destroyed before dir.
    vt::ChDir cd{dir.path};

    void SetUp() override {
        g_calls.clear();
        g_acts.clear();
        // Every movie type and the picture type are routed to the recording players, so no real
        // file is decoded and the files can be empty. The driver still looks for each file, as the
        // File not found cases show.
        players.rux = test_movie;
        players.fli = test_movie;
        players.flc = test_movie;
        players.image = test_picture;
        for (const char* f : {"A.FLC", "B.FLC", "C.FLC", "D.FLC", "E.FLI", "P.GIF", "Q.PCX", "LOOPY.FLC"})
            dir.write(f, "");
    }

    // Runs a command line through the driver as main would.
    int run(const std::string& line, int* status = nullptr, std::string* out = nullptr) {
        // DoCmdLn takes a writable buffer; snprintf cuts any command line at 127 characters.
        char buf[128];
        snprintf(buf, sizeof buf, "%s", line.c_str());
        int r = 0;
        std::string o = vt::stderr_of([&] {
            // The exit status is -1 when DoCmdLn returns. When the driver exits instead, r keeps
            // its 0 and only status tells the outcome.
            int st = vt::exit_status_of([&] { r = DoCmdLn(buf, 0); });
            if (status) *status = st;
        });
        if (out) *out = o;
        return r;
    }

    std::vector<std::string> paths() const {
        std::vector<std::string> v;
        for (auto& c : g_calls) v.push_back(c.path);
        return v;
    }
};

using Names = std::vector<std::string>;

// LOOP 2 plays the whole script twice: three lines twice gives six calls, and each line itself
// plays once.
TEST_F(Script, FinalLoopTwoShowsEveryLineTwice) {
    dir.write("SHOW.TXT", "A.FLC\nB.FLC\nC.FLC\nLOOP 2\n");
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC", "C.FLC", "A.FLC", "B.FLC", "C.FLC"}));
    for (auto& c : g_calls) {
        EXPECT_EQ(c.default_loop, 1);  // script lines play once
        EXPECT_EQ(c.loop, 1);
    }
    EXPECT_EQ(abortFlag, 0);
}

// A bare LOOP repeats without end. Call 6 is A on the fourth pass, its Esc makes test_movie return
// 1, and that value comes back from the run.
TEST_F(Script, LoopAloneRepeatsUntilEscDuringAMovie) {
    dir.write("SHOW.TXT", "A.FLC\nB.FLC\nLOOP\nC.FLC\n");
    g_acts[6] = {Act::Key, host::key::Esc};
    EXPECT_EQ(run("SHOW.TXT"), 1);  // the movie's quit answer comes back unchanged
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC", "A.FLC", "B.FLC", "A.FLC", "B.FLC", "A.FLC"}));
    EXPECT_EQ(abortFlag, 1);
}

// LOOP 0 also repeats without end, so C.FLC after it never plays. The Esc queued after call 3 is
// read by the driver between lines, which answers -1 and consumes the key.
TEST_F(Script, EscBetweenLinesEndsTheScriptWithMinusOne) {
    dir.write("SHOW.TXT", "A.FLC\nLOOP 0\nC.FLC\n");
    g_acts[3] = {Act::KeyAfter, host::key::Esc};
    EXPECT_EQ(run("SHOW.TXT"), -1);
    EXPECT_EQ(paths(), (Names{"A.FLC", "A.FLC", "A.FLC", "A.FLC"}));
    EXPECT_EQ(abortFlag, 1);
    EXPECT_EQ(host::M().kbd_count(), 0u);  // the Esc is used up
}

TEST_F(Script, PictureEscAnswersMinusOne) {
    dir.write("SHOW.TXT", "A.FLC\nP.GIF\nC.FLC\n");
    g_acts[1] = {Act::Key, host::key::Esc};
    EXPECT_EQ(run("SHOW.TXT"), -1);
    EXPECT_EQ(paths(), (Names{"A.FLC", "P.GIF"}));
}

// A nonzero result other than a quit passes out through the line and the loop unchanged and leaves
// abortFlag at 0, unlike Esc.
TEST_F(Script, OtherNonzeroResultStopsEveryLevel) {
    dir.write("SHOW.TXT", "A.FLC\nB.FLC\nLOOP\n");
    g_acts[1] = {Act::Result, 0, 25};  // a frame that could not be fetched
    EXPECT_EQ(run("SHOW.TXT"), 25);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC"}));
    EXPECT_EQ(abortFlag, 0);
}

// Only the first LOOP line counts. LOOP 2 after A replays A once, and LOOP 3 is passed over, so B
// and C play once each.
TEST_F(Script, SecondLoopLineIsIgnored) {
    dir.write("SHOW.TXT", "A.FLC\nLOOP 2\nB.FLC\nLOOP 3\nC.FLC\n");
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "A.FLC", "B.FLC", "C.FLC"}));
}

// The count is kept in 16 bits: 65537 minus 65536 is 1, and LOOP 1 means a single pass. The
// keyword is also accepted in lower case and after a tab.
TEST_F(Script, LoopOneAndLoopCountsWrapToSixteenBits) {
    dir.write("SHOW.TXT", "A.FLC\nloop\t65537\nB.FLC\n");  // 65537 is LOOP 1: once
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC"}));
}

TEST_F(Script, CommentsAndBlankLinesAreSkipped) {
    dir.write("SHOW.TXT", "# the show\n\n   \t \n\t# indented comment\na.flc h2 # two seconds\n");
    EXPECT_EQ(run("SHOW.TXT H5"), 0);  // parameters after a script name are ignored
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].path, "A.FLC");
    EXPECT_EQ(g_calls[0].params, " H2 ");
    EXPECT_FLOAT_EQ(g_calls[0].header, 2);
    EXPECT_EQ(actScrLn, 5);
}

// LINK replaces the running script, so C.FLC after it never plays. A name without extension gets
// .TXT, and NEXT's LOOP 2 completes before its own LINK is read. actScr and actScrLn end on the
// last script and its line.
TEST_F(Script, LinkContinuesWithTheOtherScriptAndNeverReturns) {
    dir.write("SHOW.TXT", "A.FLC\nlink next\nC.FLC\n");
    dir.write("NEXT.TXT", "B.FLC\nLOOP 2\nlink\tlast.txt   # the end\n");
    dir.write("LAST.TXT", "D.FLC\n");
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC", "B.FLC", "D.FLC"}));
    EXPECT_STREQ(actScr, "LAST.TXT");
    EXPECT_EQ(actScrLn, 1);
}

// SHOW's LOOP 2 does not count as NEXT's first LOOP line, because NEXT's LOOP 2 still doubles B.
TEST_F(Script, LinkStartsAFreshLoopState) {
    dir.write("SHOW.TXT", "A.FLC\nLOOP 2\nLINK NEXT\n");
    dir.write("NEXT.TXT", "B.FLC\nLOOP 2\n");
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "A.FLC", "B.FLC", "B.FLC"}));
}

TEST_F(Script, LongLineRunsAsTwoLines) {
    std::string line = "A.FLC";
    line.resize(127, ' ');
    line += "B.FLC H3";
    line.resize(200, ' ');
    dir.write("SHOW.TXT", line + "\n");
    EXPECT_EQ(run("SHOW.TXT"), 0);
    ASSERT_EQ(paths(), (Names{"A.FLC", "B.FLC"}));
    EXPECT_FLOAT_EQ(g_calls[0].header, 0);
    EXPECT_FLOAT_EQ(g_calls[1].header, 3);
    EXPECT_EQ(actScrLn, 2);
}

// ---- stepping back -------------------------------------------------------------

struct BackCase {
    // call is the index of the call that gets Backspace, when is the poll it comes at, and want is
    // the whole expected sequence of paths.
    const char* name;
    const char* script;
    size_t call;
    Act::Kind when;
    Names want;
};

// Lets gtest print a case by its name.
void PrintTo(const BackCase& c, std::ostream* os) { *os << c.name; }

class StepBack : public Script, public testing::WithParamInterface<BackCase> {};

TEST_P(StepBack, ContinuesWithTheRightLine) {
    const BackCase& c = GetParam();
    dir.write("SHOW.TXT", c.script);
    // The result stays 0 because test_movie and test_picture return 0 for a Backspace.
    g_acts[c.call] = {c.when, host::key::Backspace};
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), c.want);
    EXPECT_EQ(rewindFlag, 0);  // cleared for every later line
}

const BackCase kBackCases[] = {
    {"PictureOfLine3", "A.FLC\nB.FLC\nP.GIF\nD.FLC\n", 2, Act::Key,
     {"A.FLC", "B.FLC", "P.GIF", "B.FLC", "P.GIF", "D.FLC"}},
    {"MovieOfLine3", "A.FLC\nB.FLC\nC.FLC\nD.FLC\n", 2, Act::Key,
     {"A.FLC", "B.FLC", "C.FLC", "A.FLC", "B.FLC", "C.FLC", "D.FLC"}},
    {"PictureBeforeShown", "A.FLC\nB.FLC\nP.GIF\nD.FLC\n", 2, Act::KeyBeforeShown,
     {"A.FLC", "B.FLC", "P.GIF", "A.FLC", "B.FLC", "P.GIF", "D.FLC"}},
    {"MovieOfLine1", "A.FLC\nB.FLC\n", 0, Act::Key, {"A.FLC", "A.FLC", "B.FLC"}},
    {"PictureOfLine1", "P.GIF\nB.FLC\n", 0, Act::Key, {"P.GIF", "P.GIF", "B.FLC"}},
    {"PictureOfLine2", "A.FLC\nQ.PCX\n", 1, Act::Key, {"A.FLC", "Q.PCX", "A.FLC", "Q.PCX"}},
    // Empty lines are passed over; comment lines count, then are skipped.
    {"OverEmptyAndCommentLines", "A.FLC\n# note\nB.FLC\n\n\nC.FLC\n", 2, Act::Key,
     {"A.FLC", "B.FLC", "C.FLC", "B.FLC", "C.FLC"}},
    {"LastLineWithoutLineEnd", "A.FLC\nB.FLC\nC.FLC", 2, Act::Key,
     {"A.FLC", "B.FLC", "C.FLC", "A.FLC", "B.FLC", "C.FLC"}},
    // The driver plays the rest of the matches; then the script steps back
    // over lines, never past its start.
    {"WildcardLine", "A.FLC\n?.FLC\n", 2, Act::Key,
     {"A.FLC", "A.FLC", "B.FLC", "C.FLC", "D.FLC", "A.FLC", "A.FLC", "B.FLC", "C.FLC", "D.FLC"}},
};

INSTANTIATE_TEST_SUITE_P(Script, StepBack, testing::ValuesIn(kBackCases),
                         [](const auto& i) { return std::string(i.param.name); });

// ---- line ends ------------------------------------------------------------------

struct EndingCase {
    const char* name;
    std::string script;
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class LineEnds : public Script, public testing::WithParamInterface<EndingCase> {};

// The same script, stepped back over an empty line and looped, gives the same
// run whatever its line ends.
TEST_P(LineEnds, SameRunForEveryForm) {
    dir.write("SHOW.TXT", GetParam().script);
    g_acts[2] = {Act::Key, host::key::Backspace};
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC", "C.FLC", "A.FLC", "B.FLC", "C.FLC", "A.FLC", "B.FLC",
                              "C.FLC"}));
    for (auto& c : g_calls) {
        if (c.path == "B.FLC") {
            EXPECT_FLOAT_EQ(c.header, 1);
        }
    }
}

// Replaces every LF with CR LF and keeps every other character.
std::string with_crlf(std::string s) {
    std::string r;
    for (char c : s) r += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return r;
}

// The NoFinalEnd forms drop the final LF. The Ctrl-Z forms append D.FLC after the Ctrl-Z, and the
// expected paths never contain D, so Ctrl-Z ends the script.
const std::string kBase = "A.FLC\nB.FLC H1\n\nC.FLC\nLOOP 2\n";
const EndingCase kEndings[] = {
    {"LF", kBase},
    {"CRLF", with_crlf(kBase)},
    {"LFNoFinalEnd", kBase.substr(0, kBase.size() - 1)},
    {"CRLFNoFinalEnd", with_crlf(kBase.substr(0, kBase.size() - 1))},
    {"CtrlZ", with_crlf(kBase) + "\x1A" + "D.FLC\r\n"},
    {"CtrlZAfterLastLine", kBase.substr(0, kBase.size() - 1) + "\x1A" + "D.FLC\n"},
    {"MixedEnds", "A.FLC\r\nB.FLC H1\n\r\nC.FLC\nLOOP 2"},
};

INSTANTIATE_TEST_SUITE_P(Script, LineEnds, testing::ValuesIn(kEndings),
                         [](const auto& i) { return std::string(i.param.name); });

// With Ctrl-Z as the first byte, no line is read and the run returns 0.
TEST_F(Script, CtrlZAloneEndsBeforeAnyLine) {
    dir.write("SHOW.TXT", std::string("\x1A") + "A.FLC\n");
    EXPECT_EQ(run("SHOW.TXT"), 0);
    EXPECT_TRUE(g_calls.empty());
}

// ---- fatal errors -----------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::map<std::string, std::string> files;
    // The exit status the driver ends the process with, compared with the message it writes to
    // stderr.
    int status;
    std::string out;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ScriptErrors : public Script, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ScriptErrors, EndWithStatusAndPrefixedMessage) {
    for (auto& [n, d] : GetParam().files) dir.write(n, d);
    int status = 0;
    std::string out;
    // Only the status and stderr are checked: each case ends the process, so r stays 0.
    run("SHOW.TXT", &status, &out);
    EXPECT_EQ(status, GetParam().status);
    EXPECT_EQ(out, GetParam().out);
}

// The second line of the unsupported-type message.
const std::string kTypes4 = "Please enter a .RUX, .FLI, .TXT, .TGA, .GIF, .PCX, or .FLC file.\n";

// "LINKNEXT.TXT" has no separator, so it is read as a file name. LOOPY.FLC exists from SetUp but
// is still read as a LOOP line with a bad number. LOOP 40000 fails with status 9, while 65537
// passes as 1. The 120 Ns are cut to 79 before .TXT is added. A .TXT file on a script line is
// refused when it exists and not found when it does not.
const ErrorCase kErrorCases[] = {
    {"LinkToGif", {{"SHOW.TXT", "A.FLC\nLINK NEXT.GIF\n"}, {"NEXT.GIF", ""}}, 10,
     "SHOW.TXT at line 2 - Link command must specify a .TXT file.\n"},
    {"LinkGluedIsAFileLine", {{"SHOW.TXT", "LINKNEXT.TXT\n"}}, 5,
     "SHOW.TXT at line 1 - File not found: LINKNEXT.TXT\n"},
    {"LinkTargetMissing", {{"SHOW.TXT", "A.FLC\n\nlink nowhere\n"}}, 5,
     "SHOW.TXT at line 3 - File not found: NOWHERE.TXT\n"},
    {"LinkedScriptCountsItsOwnLines", {{"SHOW.TXT", "A.FLC\nLINK NEXT\n"}, {"NEXT.TXT", "# x\nMISSING.FLC\n"}}, 5,
     "NEXT.TXT at line 2 - File not found: MISSING.FLC\n"},
    {"LinkNameLongerThanAPath",
     {{"SHOW.TXT", "LINK " + std::string(120, 'N') + "\n"}}, 5,
     "SHOW.TXT at line 1 - File not found: " + std::string(79, 'N') + ".TXT\n"},
    {"LoopyIsALoopLine", {{"SHOW.TXT", "A.FLC\nLOOPY.FLC\n"}}, 8,
     "SHOW.TXT at line 2 - Invalid parameter value.  A number is out of range or missing.\n"},
    {"LoopGluedToNumber", {{"SHOW.TXT", "LOOP2\n"}}, 8,
     "SHOW.TXT at line 1 - Invalid parameter value.  A number is out of range or missing.\n"},
    {"NegativeLoop", {{"SHOW.TXT", "A.FLC\nLOOP 40000\n"}}, 9,
     "SHOW.TXT at line 2 - Invalid loop/repeat value.  Use a positive number less than 32768.\n"},
    {"ScriptOnAScriptLineExists", {{"SHOW.TXT", "A.FLC\nother.txt\n"}, {"OTHER.TXT", "A.FLC\n"}}, 4,
     "SHOW.TXT at line 2 - Unsupported file type: OTHER.TXT\n" + kTypes4},
    {"ScriptOnAScriptLineMissing", {{"SHOW.TXT", "A.FLC\nOTHER.TXT\n"}}, 5,
     "SHOW.TXT at line 2 - File not found: OTHER.TXT\n"},
    {"MissingFileOnLine4", {{"SHOW.TXT", "A.FLC\n# b\nB.FLC\nMISSING.FLC H2\n"}}, 5,
     "SHOW.TXT at line 4 - File not found: MISSING.FLC\n"},
    {"BadParameterOnLine4", {{"SHOW.TXT", "A.FLC\n\n\nB.FLC h2 z9 p1\n"}}, 7,
     "SHOW.TXT at line 4 - Unknown file parameter: Z9\nEnter VIMBREL for help screen.\n"},
};

INSTANTIATE_TEST_SUITE_P(Script, ScriptErrors, testing::ValuesIn(kErrorCases),
                         [](const auto& i) { return std::string(i.param.name); });

// The name given on the command line, full path included, becomes the message prefix, and the
// three lines before the bad one still play.
TEST_F(Script, MessagesNameTheScriptByItsFullPath) {
    std::filesystem::create_directories(dir / "DEMO");
    dir.write("DEMO/SHOW.TXT", "A.FLC\nB.FLC\nC.FLC\nNOPE.FLC\n");
    std::string full = (dir / "DEMO" / "SHOW.TXT").string();
    int status = 0;
    std::string out;
    run(full, &status, &out);
    EXPECT_EQ(status, 5);
    EXPECT_EQ(out, full + " at line 4 - File not found: NOPE.FLC\n");
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC", "C.FLC"}));
}

// DoScript is called directly, so the not-found message comes before any line is read and carries
// no script prefix.
TEST_F(Script, MissingScriptHasNoPrefix) {
    char name[] = "NOPE.TXT";
    std::string out;
    int status = 0;
    out = vt::stderr_of([&] { status = vt::exit_status_of([&] { DoScript(name); }); });
    EXPECT_EQ(status, 5);
    EXPECT_EQ(out, "File not found: NOPE.TXT\n");
}

// ---- the driver around the players -----------------------------------------------

TEST_F(Script, CommandLineDriverIgnoresStepBackAndStopsOnQuit) {
    // Back during the second of four wildcard matches: the third plays next.
    g_acts[1] = {Act::Key, host::key::Backspace};
    // Outside a script, Backspace during B has no effect on the order: all four matches play.
    // rewindFlag is left at 1, whereas after a script line it is cleared.
    EXPECT_EQ(run("?.FLC"), 0);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC", "C.FLC", "D.FLC"}));
    EXPECT_EQ(rewindFlag, 1);
    for (auto& c : g_calls) EXPECT_EQ(c.default_loop, 1);

    // SetUp runs once for the whole test, so each later run clears the records itself.
    g_calls.clear();
    g_acts.clear();
    g_acts[1] = {Act::Key, host::key::Esc};
    // Esc during B returns test_movie's 1 and ends the wildcard list, so C and D never play.
    EXPECT_EQ(run("*.FLC"), 1);
    EXPECT_EQ(paths(), (Names{"A.FLC", "B.FLC"}));

    // A single movie on the command line loops without end.
    g_calls.clear();
    g_acts.clear();
    // "e" finds E.FLI without an extension. A lone command-line movie gets defaultLoop and Loop 0,
    // where script lines get 1.
    EXPECT_EQ(run("e"), 0);
    ASSERT_EQ(paths(), (Names{"E.FLI"}));
    EXPECT_EQ(g_calls[0].default_loop, 0);
    EXPECT_EQ(g_calls[0].loop, 0);
}

}  // namespace

namespace {

// "D/" plus 90 letters plus ".TXT" is 96 characters, and the prefix keeps only the first 79.
TEST_F(Script, LongScriptPathIsCutInTheMessagePrefix) {
    // A wildcard can match a script whose full name is longer than the
    // position record holds.
    std::string longname = std::string(90, 'S') + ".TXT";
    std::filesystem::create_directories(dir / "D");
    dir.write("D/" + longname, "A.FLC\nNOPE.FLC\n");
    int status = 0;
    std::string out;
    run("D/*.TXT", &status, &out);
    EXPECT_EQ(status, 5);
    std::string full = "D/" + longname;
    EXPECT_EQ(out, full.substr(0, 79) + " at line 2 - File not found: NOPE.FLC\n");
}

// The real program on a small picture and a one-frame RUX movie: the
// script's own handling shows.
TEST(ScriptProgram, RunsAScriptAndStopsOnABadLink) {
    vt::TempDir dir;
    dir.write("P.GIF", vt::gif_file(vt::pattern(8, 8)));
    dir.write("M.RUX", std::string("\x0a\x00\x05\x00\x00\xfa", 6) + std::string(64000, '\x01'));
    // Lower-case names, CR LF line ends and a LINK without extension, run by the real program.
    dir.write("SHOW.TXT", "p.gif\r\nM.RUX H2\r\nLOOP 2\r\nlink next\r\n");
    dir.write("NEXT.TXT", "# next\r\nM.RUX\r\nLINK P.GIF\r\n");
    auto r = vt::run_binary({"--headless", "show.txt"}, dir.path);
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.err, "NEXT.TXT at line 3 - Link command must specify a .TXT file.\n");

    // With the bad link gone, NEXT ends and the run exits 0 with nothing on stdout. "SHOW" without
    // an extension still finds SHOW.TXT.
    dir.write("NEXT.TXT", "M.RUX\n");
    r = vt::run_binary({"--headless", "SHOW"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");

    // LOOPY.GIF is not among the files, yet the line fails as a LOOP line with status 8, as in
    // process.
    dir.write("SHOW.TXT", "P.GIF\nLOOPY.GIF\n");
    r = vt::run_binary({"--headless", "SHOW.TXT"}, dir.path);
    EXPECT_EQ(r.status, 8);
    EXPECT_EQ(r.err, "SHOW.TXT at line 2 - Invalid parameter value.  A number is out of range or missing.\n");
}

}  // namespace
