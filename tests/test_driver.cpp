// The command-line driver: file specifications, the types table, the result
// protocol, and the fatal messages of a bad specification.
#include <fstream>

#include "host/dos.h"
#include "test_support.h"

namespace {

// One recorded player call: a type code (1 rux, 2 fli, 3 txt, 4 to 6 picture by reader, 7 flc),
// the path and parameter text the player was handed, and the value of the global defaultLoop at
// the moment of the call.
struct Call {
    int type;
    std::string path, params;
    int16_t defaultLoop;
};
// Each fake player appends here in call order, and SetUp empties it, so a test sees only its own
// calls.
std::vector<Call> calls;
std::vector<int> results;  // what the next players answer (0 when empty)

// Pops from the front, so with results {0, 1} the first player call gets 0, the second 1, and
// every later one 0.
int answer() {
    if (results.empty()) return 0;
    int r = results.front();
    results.erase(results.begin());
    return r;
}
int rux(char* n, char* p) { calls.push_back({1, n, p, defaultLoop}); return answer(); }
int fli(char* n, char* p) { calls.push_back({2, n, p, defaultLoop}); return answer(); }
// The script player gets no parameter text, so its record holds an empty string.
int txt(char* n) { calls.push_back({3, n, "", defaultLoop}); return answer(); }
// The three reader pointers installed in SetUp are only tags compared here: reader 1 gives type 4
// (TGA), reader 2 type 5 (GIF), anything else type 6 (PCX).
int img(showImageStr* s) {
    int t = s->read_image == reinterpret_cast<ImageReader>(1) ? 4
            : s->read_image == reinterpret_cast<ImageReader>(2) ? 5 : 6;
    calls.push_back({t, s->image_path, s->pbuf, defaultLoop});
    return answer();
}
int flc(char* n, char* p) { calls.push_back({7, n, p, defaultLoop}); return answer(); }

struct Driver : ::testing::Test {
    vt::Fixture fx;
    vt::TempDir dir;
    // The records, the scripted answers and the players table are file-scope globals, so each test
    // starts by resetting them.
    void SetUp() override {
        calls.clear();
        results.clear();
        // The players table in the order rux, fli, txt, picture, the three picture readers, then
        // flc.
        players = {rux, fli, txt, img,
                   {reinterpret_cast<ImageReader>(1), reinterpret_cast<ImageReader>(2),
                    reinterpret_cast<ImageReader>(3)},
                   flc};
    }
    // Only a file's presence matters to the driver, so each one holds the single byte "x".
    void files(std::initializer_list<const char*> names) {
        for (auto n : names) dir.write(n, "x");
    }
    // Runs DoCmdLn on a copy of `line` in the temp dir; returns the exit
    // status (-1 when it returned) and the output.
    std::pair<int, std::string> run(const std::string& line, uint8_t inScript = 0, int* result = nullptr) {
        // Relative specifications resolve inside the temp dir.
        vt::ChDir cd(dir.path);
        // DoCmdLn takes a non-const char*, so it gets a private copy with a NUL terminator.
        std::vector<char> buf(line.begin(), line.end());
        buf.push_back(0);
        // Stays -1 unless the wrapped call exits.
        int st = -1;
        std::string out = vt::stderr_of([&] {
            st = vt::exit_status_of([&] {
                int r = DoCmdLn(buf.data(), inScript);
                if (result) *result = r;
            });
        });
        return {st, out};
    }
};

// The fixed list that follows every "Unsupported file type" message.
const char* kTypeList = "Please enter a .RUX, .FLI, .TXT, .TGA, .GIF, .PCX, or .FLC file.\n";

TEST_F(Driver, DefaultExtensionSearchOrderDecidesTheType) {
    files({"NAME.FLI", "NAME.FLC", "OTHER.FLC", "SHOW.TXT", "PIC.GIF", "PIC.PCX"});
    // NAME.FLI and NAME.FLC both exist; .FLI comes earlier in the search order and wins. The
    // parameters keep their leading space, and a single command-line file gets defaultLoop 0.
    auto r = run("NAME H2");
    EXPECT_EQ(r.first, -1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, 2);
    EXPECT_EQ(calls[0].path, "NAME.FLI");
    EXPECT_EQ(calls[0].params, " H2");
    EXPECT_EQ(calls[0].defaultLoop, 0);

    calls.clear();
    run("PIC");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, 5);  // .GIF comes before .PCX
}

TEST_F(Driver, FirstMatchingExtensionDecidesForEveryMatch) {
    files({"A.RUX", "B.FLC", "C.RUX", "D.FLI"});
    // "*" matches every file, but the first extension in the search order with any match (.RUX)
    // decides, so B.FLC and D.FLI are skipped. Wildcard plays get defaultLoop 1.
    run("*");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].path, "A.RUX");
    EXPECT_EQ(calls[1].path, "C.RUX");
    EXPECT_EQ(calls[0].defaultLoop, 1);
}

TEST_F(Driver, MatchesComeInNameOrderWhateverTheCase) {
    files({"c.fli", "a.FLI", "B.fli", "ab.fli", ".hidden.fli"});
    std::filesystem::create_directory(dir / "dir.fli");
    run("*.FLI");
    std::vector<std::string> got;
    for (auto& c : calls) got.push_back(c.path);
    // Sorted without regard to case; the dot file and the directory are left out, and each path
    // keeps its case on disk.
    EXPECT_EQ(got, (std::vector<std::string>{"a.FLI", "ab.fli", "B.fli", "c.fli"}));
}

TEST_F(Driver, WildcardsFollowDosRules) {
    files({"a.fli", "ab.fli", "abc.fli", "b.fli", "x.flc"});
    struct Case { const char* spec; std::vector<std::string> want; } cases[] = {
        {"?.fli", {"a.fli", "b.fli"}},
        {"a?.fli", {"a.fli", "ab.fli"}},
        {"a*z.fli", {"a.fli", "ab.fli", "abc.fli"}},  // nothing after * counts
        {"A??.FLI", {"a.fli", "ab.fli", "abc.fli"}},
        {"*.FLI", {"a.fli", "ab.fli", "abc.fli", "b.fli"}},
    };
    for (auto& c : cases) {
        calls.clear();
        run(c.spec);
        std::vector<std::string> got;
        for (auto& k : calls) got.push_back(k.path);
        EXPECT_EQ(got, c.want) << c.spec;
    }
}

TEST_F(Driver, ExtensionAndNameMatchWithoutRegardToCase) {
    files({"movie.flc"});
    std::filesystem::create_directories(dir / "Sub");
    dir.write("Sub/Clip.Fli", "x");
    run("MOVIE.FLC");
    run("sub\\CLIP.fli L2");
    run("SUB/clip");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].type, 7);
    EXPECT_EQ(calls[0].path, "movie.flc");
    EXPECT_EQ(calls[1].type, 2);
    // The directory part keeps the typed spelling, while the file name takes its spelling on disk.
    EXPECT_EQ(calls[1].path, "sub\\Clip.Fli");
    // With no extension given, the search order finds the .Fli file.
    EXPECT_EQ(calls[2].path, "SUB/Clip.Fli");
}

TEST_F(Driver, BadSpecificationsEndWithTheirMessage) {
    struct Case {
        std::initializer_list<const char*> present;
        const char* spec;
        int status;
        std::string out;
    } cases[] = {
        {{}, "NAME", 5, "File not found: NAME.*\n"},
        {{}, "sub\\NAME", 5, "File not found: sub\\NAME.*\n"},
        {{}, "*.*", 5, "File not found: *.*\n"},
        {{"X.FLI"}, "*.*", 4, std::string("Unsupported file type: .*\n") + kTypeList},
        {{}, "NAME.BMP", 5, "File not found: NAME.BMP\n"},
        {{"NAME.BMP"}, "NAME.BMP", 4, std::string("Unsupported file type: .BMP\n") + kTypeList},
        {{"NAME.FLI"}, "NAME.FL?", 4, std::string("Unsupported file type: .FL?\n") + kTypeList},
    };
    for (auto& c : cases) {
        vt::TempDir d;
        for (auto n : c.present) d.write(n, "x");
        // Each case runs in its own empty directory: the fixture's path is swapped out for the
        // run, then swapped back.
        dir.path.swap(d.path);
        auto r = run(c.spec);
        dir.path.swap(d.path);
        EXPECT_EQ(r.first, c.status) << c.spec;
        EXPECT_EQ(r.second, c.out) << c.spec;
        EXPECT_TRUE(calls.empty());
    }
}

TEST_F(Driver, ScriptNamedOnAScriptLineIsRefused) {
    files({"SHOW.TXT"});
    auto r = run("SHOW.TXT H5", 1);
    // On a script line a .TXT is refused with exit 4, and the message names the whole
    // specification.
    EXPECT_EQ(r.first, 4);
    EXPECT_EQ(r.second, std::string("Unsupported file type: SHOW.TXT\n") + kTypeList);
    // On the command line the script runs and its parameters are ignored.
    r = run("SHOW.TXT H5", 0);
    EXPECT_EQ(r.first, -1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].type, 3);
}

TEST_F(Driver, ScriptLinesAndWildcardsPlayOnceSingleFilesLoop) {
    files({"A.FLC", "B.FLC"});
    run("A.FLC");
    run("A.FLC", 1);
    run("?.FLC");
    // The runs play A, A, then A and B. Only the single command-line file gets defaultLoop 0.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].defaultLoop, 0);
    EXPECT_EQ(calls[1].defaultLoop, 1);
    EXPECT_EQ(calls[2].defaultLoop, 1);
}

TEST_F(Driver, NonzeroResultStopsTheWildcardLoop) {
    files({"A.FLI", "B.FLI", "C.FLI"});
    for (int code : {1, -1, 25}) {
        calls.clear();
        // A plays and answers 0, B answers the code, and C never plays. The code becomes DoCmdLn's
        // result and delayed_fade is set to 1.
        results = {0, code, 0};
        delayed_fade = 0;
        int res = 99;
        run("*.FLI", 0, &res);
        EXPECT_EQ(res, code);
        EXPECT_EQ(calls.size(), 2u);
        EXPECT_EQ(delayed_fade, 1);
    }
    // A step back on the command line simply goes on with the next match.
    calls.clear();
    results = {0};
    // With rewindFlag set and every answer 0, all three matches still play.
    rewindFlag = 1;
    int res = 99;
    run("*.FLI", 0, &res);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(Driver, PicturesGetTheirReaderAndParameters) {
    files({"P.TGA", "Q.GIF", "R.PCX"});
    run("P.TGA K");
    run("q.gif X640");
    // R has no extension; the search order resolves it to R.PCX, which gets reader type 6.
    run("R P3");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].type, 4);
    EXPECT_EQ(calls[1].type, 5);
    EXPECT_EQ(calls[2].type, 6);
    EXPECT_EQ(calls[1].params, " X640");
}

TEST_F(Driver, OverlongSpecificationIsCutCleanly) {
    std::string word(300, 'A');
    // The specification is cut to 79 characters, which drops ".FLI". The cut name is then treated
    // as having no extension, hence ".*" and exit 5.
    auto r = run(word + ".FLI H2");
    EXPECT_EQ(r.first, 5);
    EXPECT_EQ(r.second, "File not found: " + std::string(79, 'A') + ".*\n");

    // A name of exactly 79 characters still works.
    std::string name79 = std::string(75, 'b') + ".FLI";
    files({name79.c_str()});
    r = run(name79 + " L2");
    EXPECT_EQ(r.first, -1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params, " L2");
}

TEST_F(Driver, OddSpecificationsNeverCrash) {
    files({"A.FLI"});
    for (const char* spec : {"", "   ", "\\", "/", "C:", "C:A", "..", ".", "*.*.*", "a.b.c", "*.",
                             ".FLI", "??????????????.???", "A.FLI\\", "\t\t"}) {
        auto r = run(spec);
        // Each spec must either return or exit with 4 or 5.
        EXPECT_TRUE(r.first == -1 || r.first == 4 || r.first == 5) << "'" << spec << "' " << r.first;
    }
}

TEST(DosPaths, SplitAndMerge) {
    char drive[host::HMAXDRIVE], dir[host::HMAXDIR], name[host::HMAXFILE], ext[host::HMAXEXT],
        path[host::HMAXPATH];
    int f = host::fnsplit("C:\\ANIM\\WALK.FLC", drive, dir, name, ext);
    EXPECT_STREQ(drive, "C:");
    EXPECT_STREQ(dir, "\\ANIM\\");
    EXPECT_STREQ(name, "WALK");
    EXPECT_STREQ(ext, ".FLC");
    EXPECT_EQ(f & (host::DRIVE | host::DIRECTORY | host::FILENAME | host::EXTENSION | host::WILDCARDS),
              host::DRIVE | host::DIRECTORY | host::FILENAME | host::EXTENSION);
    f = host::fnsplit("*", drive, dir, name, ext);
    EXPECT_TRUE(f & host::WILDCARDS);
    EXPECT_FALSE(f & host::EXTENSION);
    // fnmerge adds a backslash after a directory that lacks a separator and a dot before an
    // extension that lacks one, and keeps a "/" or "." that is already there.
    host::fnmerge(path, "", "dir", "x", "FLI");
    EXPECT_STREQ(path, "dir\\x.FLI");
    host::fnmerge(path, "", "a/", "x", ".*");
    EXPECT_STREQ(path, "a/x.*");
}

}  // namespace
