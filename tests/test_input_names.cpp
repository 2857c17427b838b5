// --input: what is refused, and the key names a newcomer types.
#include <sys/stat.h>
#include <unistd.h>

#include "host/input.h"
#include "test_display_support.h"
#include "test_movies_writer.h"

namespace {

TEST(InputFile, FoldersAndUnreadableFilesAreRefused) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 2)));
    // Writing keys/x creates the keys folder, so --input is given a path that exists but is a
    // directory.
    d.write("keys/x", "");
    d.write("locked.txt", "0.5 key Esc\n");
    // Mode 0 removes every permission bit, so an ordinary user's open of locked.txt fails with
    // "Permission denied".
    chmod((d / "locked.txt").c_str(), 0);
    struct Case {
        std::string file;
        const char* says;
        bool as_root;  // root reads a file whatever its mode
    } cases[] = {
        {(d / "keys").string(), "is a folder, not a file of events", true},
        {(d / "none.txt").string(), "No such file or directory", true},
        {(d / "locked.txt").string(), "Permission denied", false},
    };
    for (auto& c : cases) {
        // Root can open locked.txt whatever its mode, so that case is skipped for root. The folder
        // and missing-file cases fail for root too and always run.
        if (!c.as_root && geteuid() == 0) continue;
        // A refused input file must end the run before anything is shown. The checks below expect
        // status 2, an empty stdout, and a stderr that names --input, the path and the reason.
        auto r = vt::run_binary({"--headless", "--input", c.file, "MOVIE.FLI", "L1"}, d.path);
        EXPECT_EQ(r.status, 2) << c.file;
        EXPECT_NE(r.err.find("--input"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(InputFile, AnUnknownKeyListsTheNames) {
    vt::TempDir d;
    d.write("in.txt", "0.5 key PageDown\n");
    auto r = vt::run_binary({"--headless", "--input", (d / "in.txt").string(), "x"});
    EXPECT_EQ(r.status, 2);
    // The message gives the line number, quotes the rejected name, and lists every accepted key
    // name.
    EXPECT_NE(r.err.find("line 1: unknown key 'PageDown'; keys are Enter, Space, Esc, Backspace, Left, Right, "
                         "Up, Down, Tab, KP6, or one printable character"),
              std::string::npos)
        << r.err;
}

TEST(InputFile, CommonSpellingsOfTheKeys) {
    struct Case {
        const char* name;
        uint16_t code;
    } cases[] = {
        {"Escape", host::key::Esc},       {"ESC", host::key::Esc},     {"Return", host::key::Enter},
        {"enter", host::key::Enter},      {"BackSpace", host::key::Backspace},
        {"backspace", host::key::Backspace}, {"LEFT", host::key::Left}, {"right", host::key::Right},
        {"Up", host::key::Up},            {"down", host::key::Down},   {"TAB", host::key::Tab},
        {"kp6", host::key::Right},        {"space", host::key::Space},
        // One character is itself: the case is the character's.
        {"S", 0x1F53},                    {"s", 0x1F73},               {"+", 0x0D2B},
    };
    for (auto& c : cases) {
        // k starts at 0, so a call that returned true without writing k would be caught by the
        // next check.
        uint16_t k = 0;
        EXPECT_TRUE(host::key::from_name(c.name, k)) << c.name;
        EXPECT_EQ(k, c.code) << c.name;
    }
    uint16_t k;
    // An empty name, a known name with extra characters, and a control character are all rejected.
    // Only the return value is checked here, so k is not read.
    for (const char* bad : {"", "Esc2", "Enterr", "\x01"}) EXPECT_FALSE(host::key::from_name(bad, k)) << bad;
}

// Through the real binary: Escape and Return end a movie that would loop.
TEST(InputFile, SpellingsReachTheProgram) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 2)));
    for (const char* key : {"Escape", "Return", "RIGHT"}) {
        // in.txt is rewritten each round, so each run has exactly one key event, at 1.0 s.
        d.write("in.txt", std::string("1.0 key ") + key + "\n");
        auto r = vt::run_binary({"--headless", "--input", (d / "in.txt").string(), "MOVIE.FLI"}, d.path);
        // Each spelling must reach the program as a key that ends the run normally, with status 0
        // and nothing on stderr.
        EXPECT_EQ(r.status, 0) << key << ": " << r.err;
        EXPECT_EQ(r.err, "") << key;
    }
}

}  // namespace
