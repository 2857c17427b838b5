// The capture never fails silently: a picture or frames.tsv that cannot be
// written ends the run naming the file, and a folder never mixes two runs.
#include <random>
#include <set>

#include "test_display_support.h"
#include "test_movies_writer.h"

namespace {

using vt::slurp;

using vt::fs::path;

// Pictures that do not compress: eight of them make some 500 KB of PNG.
std::string noisy_movie() {
    vt::MovieSpec m = vt::simple_movie(true, 8, 320, 200, 70);
    std::mt19937 rng(7);
    for (auto& f : m.frames)
        for (auto& px : f) px = uint8_t(rng());
    return vt::write_movie(m);
}

TEST(CaptureFolder, AFolderHoldingACaptureIsRefused) {
    vt::TempDir d;
    d.write("MOVIE.FLI", vt::write_movie(vt::simple_movie(false, 3)));
    d.write("cap/notes.txt", "mine");
    auto first = vt::run_binary({"--headless", "--capture", "cap", "MOVIE.FLI", "L1"}, d.path);
    ASSERT_EQ(first.status, 0) << first.err;
    std::string tsv = slurp(d / "cap" / "frames.tsv");
    // The mode's black, black under the palette, then frames 1 and 2; the
    // mode is left before frame 3 reaches the screen.
    ASSERT_EQ(vt::read_frames(d / "cap").size(), 4u);
    auto listing = [&] {
        std::set<std::string> names;
        for (auto& e : vt::fs::directory_iterator(d / "cap")) names.insert(e.path().filename().string());
        return names;
    };
    auto before = listing();

    d.write("OTHER.FLI", vt::write_movie(vt::simple_movie(false, 5)));
    auto second = vt::run_binary({"--headless", "--capture", "cap", "OTHER.FLI", "L1"}, d.path);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("cap already holds a capture"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");
    // The first run's capture and the user's own file are as they were.
    EXPECT_EQ(slurp(d / "cap" / "frames.tsv"), tsv);
    EXPECT_EQ(listing(), before);
    EXPECT_FALSE(vt::fs::exists(d / "cap" / "000005.png"));
    EXPECT_EQ(slurp(d / "cap" / "notes.txt"), "mine");

    // Pictures alone, without frames.tsv, are a capture too.
    vt::fs::remove(d / "cap" / "frames.tsv");
    EXPECT_EQ(vt::run_binary({"--headless", "--capture", "cap", "OTHER.FLI", "L1"}, d.path).status, 2);
}

// Checks a run that filled its disk: status 74, one line naming the file,
// and every picture frames.tsv lists is whole.
void expect_failed_cleanly(const path& dir, int status, const std::string& err) {
    EXPECT_EQ(status, 74) << err;
    EXPECT_NE(err.find("vimbrel: cannot write cap/"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find("libpng"), std::string::npos) << err;
    auto frames = vt::read_frames(dir / "cap");
    EXPECT_LT(frames.size(), 8u);
    for (auto& f : frames) {
        vt::Png p;
        EXPECT_TRUE(vt::read_png(dir / "cap" / f.file, p)) << f.file;
    }
}

// A file size limit (each picture is some 64 KB) stands in for a full disk
// anywhere. The limit counts the EMS stand-in's memory file too, so the movie
// plays from disk.
TEST(CaptureFailure, AFullDiskEndsTheRunNamingTheFile) {
    vt::TempDir d;
    d.write("NOISE.FLC", noisy_movie());
    std::string cmd = "cd '" + d.path.string() + "' && bash -c 'trap \"\" XFSZ; ulimit -f 40; exec \"$0\" \"$@\"' " +
                      VIMBREL_BIN + " --headless --ems 0 --capture cap NOISE.FLC L1 >out 2>err";
    int status = vt::sh(cmd);
    expect_failed_cleanly(d.path, status, slurp(d / "err"));
}

// The case as met: a 200 KB tmpfs, mounted in a namespace of the test's own.
TEST(CaptureFailure, ASmallTmpfsEndsTheRunNamingTheFile) {
    if (vt::sh("unshare -rm true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no user namespaces here";
    vt::TempDir d;
    d.write("NOISE.FLC", noisy_movie());
    vt::fs::create_directory(d / "cap");
    std::string cmd = "cd '" + d.path.string() + "' && unshare -rm sh -c 'mount -t tmpfs -o size=200k none cap && " +
                      "\"$0\" --headless --capture cap NOISE.FLC L1 >out 2>err; rc=$?; " +
                      "ls cap > listed; cp cap/frames.tsv frames.tsv 2>/dev/null; exit $rc' " + VIMBREL_BIN;
    int status = vt::sh(cmd);
    std::string err = slurp(d / "err");
    EXPECT_EQ(status, 74) << err;
    EXPECT_NE(err.find("vimbrel: cannot write cap/"), std::string::npos) << err;
    EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(slurp(d / "listed").find("000001.png"), std::string::npos);
}

}  // namespace
