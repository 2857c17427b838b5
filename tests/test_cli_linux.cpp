// The command line as a Linux user meets it: names with spaces, -h, the
// misplaced-option hint, folders, which stream says what, and the help lines
// that tell what the program really does.
#include <algorithm>

#include "test_display_support.h"
#include "test_movies_writer.h"
#include "test_pictures_writer.h"

namespace {

namespace fs = vt::fs;

// ---- names with spaces --------------------------------------------------------------------

struct SpaceCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // besides the picture "my pic.gif"
    std::vector<std::string> args;                           // after --headless --capture
    int status;
    const char* says;  // on stderr ("" for nothing)
};

void PrintTo(const SpaceCase& c, std::ostream* os) { *os << c.name; }

struct NamesWithSpaces : testing::TestWithParam<SpaceCase> {};

TEST_P(NamesWithSpaces, StayOneName) {
    const SpaceCase& c = GetParam();
    vt::TempDir d;
    std::string gif = vt::gif_file(vt::pattern(8, 8));
    d.write("my pic.gif", gif);
    d.write("sp dir/x.gif", gif);
    d.write("plain.gif", gif);
    // What the words would name if the blanks split them.
    d.write("my.txt", "plain.gif P1\n");
    d.write("sp.txt", "plain.gif P1\n");
    for (auto& [n, text] : c.files) d.write(n, text);
    std::vector<std::string> args = {"--headless", "--capture", (d / "cap").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = vt::run_binary(args, d.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (*c.says)
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    else
        EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    if (c.status == 0) {
        // The picture was shown: black, then its colours.
        EXPECT_GE(vt::read_frames(d / "cap").size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamesWithSpaces,
    testing::Values(
        SpaceCase{"Argument", {}, {"my pic.gif", "P1"}, 0, ""},
        SpaceCase{"ArgumentInAFolder", {}, {"sp dir/x.gif", "P1"}, 0, ""},
        SpaceCase{"ArgumentWithoutExtension", {}, {"my pic", "P1"}, 0, ""},
        SpaceCase{"ArgumentThatIsMissing", {}, {"my pics.gif", "P1"}, 5, "File not found: my pics.gif\n"},
        SpaceCase{"NameWithoutSpacesAsBefore", {}, {"plain.gif", "P1"}, 0, ""},
        SpaceCase{"ParametersInOneArgumentAsBefore", {}, {"plain.gif", "P1 I1"}, 0, ""},
        SpaceCase{"ScriptLineQuoted", {{"show.txt", "\"my pic.gif\" P1\n"}}, {"show.txt"}, 0, ""},
        SpaceCase{"ScriptLineQuotedWithParametersTouching", {{"show.txt", "\"MY PIC\"P1 # x\n"}}, {"show.txt"}, 0, ""},
        SpaceCase{"ScriptLineInAFolder", {{"show.txt", "\"sp dir\\x.gif\" P1\n"}}, {"show.txt"}, 0, ""},
        SpaceCase{"ScriptLineUnquotedSplitsAsBefore", {{"show.txt", "my pic.gif P1\n"}}, {"show.txt"}, 4,
                  "show.txt at line 1 - Unsupported file type: MY.TXT\n"},
        SpaceCase{"ScriptLinkQuoted", {{"show.txt", "LINK \"next one\"\n"}, {"next one.txt", "\"my pic.gif\" P1\n"}},
                  {"show.txt"}, 0, ""},
        SpaceCase{"ScriptLinkMissing", {{"show.txt", "LINK \"next two\"\n"}}, {"show.txt"}, 5,
                  "File not found: NEXT TWO.TXT\n"}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- -h, the misplaced-option hint, folders --------------------------------------------------

TEST(CliLinux, DashHIsHelp) {
    auto help = vt::run_binary({"--help"});
    for (auto args : std::vector<std::vector<std::string>>{{"-h"}, {"--headless", "-h"}, {"-h", "x.fli"}}) {
        auto r = vt::run_binary(args);
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, help.out);
        EXPECT_EQ(r.err, "");
    }
    // What it says of the options the brief usage line cannot.
    for (const char* says : {"-h, --help", "a window always\n                             runs on it; there the option changes nothing",
                             "mouse left, mouse right,\n                             close"})
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
}

TEST(CliLinux, MisplacedOptionsAreMovedBeforeTheFile) {
    vt::TempDir d;
    const std::string bin = VIMBREL_BIN;
    struct Case {
        std::vector<std::string> args;
        const char* first;    // the first option out of place
        std::string command;  // the suggestion, after the binary's name
    } cases[] = {
        {{"--headless", "porsche.gif", "--capture", "x"}, "--capture", " --headless --capture x porsche.gif"},
        {{"porsche.gif", "--headless"}, "--headless", " --headless porsche.gif"},
        {{"--ems", "0", "a.fli", "L1", "--capture", "my cap", "H2", "--no-mouse"}, "--capture",
         " --ems 0 --capture 'my cap' --no-mouse a.fli L1 H2"},
        {{"my film.fli", "--time-limit", "3", "--headless"}, "--time-limit", " --time-limit 3 --headless 'my film.fli'"},
        {{"a.fli", "--input"}, "--input", " --input a.fli"},
    };
    for (auto& c : cases) {
        auto r = vt::run_binary(c.args, d.path);
        EXPECT_EQ(r.status, 2) << c.command;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("vimbrel: host options such as ") + c.first +
                             " go before the file specification: " + bin + c.command +
                             " (vimbrel --help lists them)\n");
    }
}

TEST(CliLinux, AFolderIsReportedAsAFolder) {
    vt::TempDir d;
    fs::create_directories(d / "demo");
    fs::create_directories(d / "pics.gif");
    d.write("show.txt", "DEMO H1\n");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"demo"}, "vimbrel: demo is a folder; name the files in it, such as demo/*\nFile not found: demo.*\n"},
        {{"pics.gif"}, "vimbrel: pics.gif is a folder; name the files in it, such as pics.gif/*\nFile not found: pics.gif\n"},
        {{"show.txt"}, "vimbrel: DEMO is a folder; name the files in it, such as DEMO/*\nshow.txt at line 1 - File not found: DEMO.*\n"},
    };
    for (auto& c : cases) {
        std::vector<std::string> args = {"--headless"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = vt::run_binary(args, d.path);
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // A file beside a folder of the same stem is found as before.
    d.write("demo.gif", vt::gif_file(vt::pattern(8, 8)));
    auto r = vt::run_binary({"--headless", "demo", "P1"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// ---- streams --------------------------------------------------------------------------------

// Messages on stderr, so that 2>log keeps them all; the help pages on stdout.
TEST(CliLinux, FatalMessagesOnStderrHelpOnStdout) {
    vt::TempDir d;
    d.write("show.txt", "nothing.gif\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--headless", "missing.fli"}, 5, "File not found: missing.fli\n"},
        {{"--headless", "show.txt"}, 5, "show.txt at line 1 - File not found: NOTHING.GIF\n"},
        {{"--headless", "--no-mouse", "show.txt"}, 26, "Cannot initialize mouse\n"},
        {{"--headless", "--dos-memory", "100", "show.txt"}, 1, "Requires at least 200K of DOS memory for operation.\n"},
    };
    for (auto& c : cases) {
        auto r = vt::run_binary(c.args, d.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    auto help = vt::run_binary({"--headless"}, d.path);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // Not waited for, each prompt ends its line.
    size_t at = 0, prompts = 0;
    while ((at = help.out.find("(PRESS ANY KEY TO CONTINUE)", at)) != std::string::npos) {
        at += 27;
        prompts++;
        EXPECT_EQ(help.out[at], '\n');
    }
    EXPECT_EQ(prompts, 3u);
}

// ---- the help lines that were wrong about the program -------------------------------------

TEST(CliLinux, HelpLinesSayWhatTheProgramDoes) {
    std::string pages;
    for (auto p : usage) pages += p;
    struct Line {
        const char* was;
        const char* now;
    } lines[] = {
        // S multiplies the frame delay: S.5 plays twice as fast.
        {"     speed is .5,  double speed is 2. However, Vimbrel will not skip frames\n",
         "     speed is 2,  double speed is .5. However, Vimbrel will not skip frames\n"},
        // Snapshot names carry the frame number as it is (WALK7.GIF, TEST261.GIF).
        {"of the current movie with a 4 digit frame number appended. If the name is too\n",
         "of the current movie with the frame number appended. If the name is too\n"},
        // Q quits as Esc does.
        {"\nEsc  Quits Vimbrel.\n", "\nEsc or Q  Quits Vimbrel.\n"},
    };
    for (auto& l : lines) {
        EXPECT_EQ(pages.find(l.was), std::string::npos) << l.was;
        EXPECT_NE(pages.find(l.now), std::string::npos) << l.now;
    }
}

}  // namespace

namespace {

// ---- what the run says of itself ----------------------------------------------------------------

// A snapshot key says in one line which file it wrote, FLC and RUX alike.
TEST(CliLinux, SnapshotKeysNameTheirFile) {
    vt::TempDir d;
    d.write("m.flc", vt::write_movie(vt::simple_movie(true, 8, 320, 200, 100)));
    d.write("in.txt", "0.25 key S\n0.30 key G\n0.35 key t\n0.40 key P\n0.50 key Esc\n");
    auto r = vt::run_binary({"--headless", "--input", "in.txt", "m.flc", "L1"}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string want;
    for (const char* ext : {".GIF", ".TGA", ".PCX"}) {
        // The frame the movie stopped at, as the name says.
        std::string name;
        for (auto& e : fs::directory_iterator(d.path))
            if (e.path().extension() == ext) name = e.path().filename().string();
        ASSERT_FALSE(name.empty()) << ext;
        std::string frame = name.substr(1, name.size() - 5);
        want += "vimbrel: frame " + frame + " saved as " + name + "\n";
    }
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.out, "");
}

// An unknown event names the ones there are.
TEST(CliLinux, UnknownInputEventListsTheValidOnes) {
    vt::TempDir d;
    d.write("in.txt", "1.0 press Enter\n");
    auto r = vt::run_binary({"--headless", "--input", "in.txt", "x.fli"}, d.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "vimbrel: --input line 1: unknown event 'press'; events are key NAME, text STRING, "
                     "mouse left, mouse right, close\n");
}

}  // namespace

namespace {

// The README's table of exit statuses has a row for every status, and each
// message as the program prints it.
TEST(CliLinux, ReadmeListsEveryExitStatus) {
    std::string readme = vt::slurp(fs::path(VIMBREL_SOURCE_DIR) / "README.md");
    auto row = [&](int n) {
        std::string key = "\n| " + std::to_string(n) + " |";
        size_t at = readme.find(key);
        return at == std::string::npos ? std::string() : readme.substr(at + 1, readme.find('\n', at + 1) - at - 1);
    };
    for (int n : {0, 74, 124, 129, 130, 143}) EXPECT_FALSE(row(n).empty()) << n;
    for (int n = 1; n <= 26; n++) {
        vt::Fixture fx;
        const char* arg = n == 4 ? "EXT" : n == 7 ? "WORD" : "NAME";
        std::string err = vt::stderr_of([&] { vt::exit_status_of([&] { Error(n, arg); }); });
        std::string first = err.substr(0, err.find('\n'));
        std::string r = row(n);
        ASSERT_FALSE(r.empty()) << n;
        if (!first.empty()) {
            EXPECT_NE(r.find("`" + first + "`"), std::string::npos) << n << ": " << first;
        }
    }
}

}  // namespace
