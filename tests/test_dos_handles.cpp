// DOS file handles: a run that ends in an error leaves its files open, as
// the program may (DOS closes them at exit); the stand-in closes them when
// the machine goes. A handle DOS never gave out reaches no host descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "host/dos.h"
#include "test_support.h"

namespace {

int open_descriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

// Found by fuzzing the GIF reader in process: every damaged picture left
// its handle open, and after about a thousand runs nothing could be opened.
TEST(DosHandles, ErrorRunsLeaveNoDescriptorsBehind) {
    vt::TempDir d;
    d.write("CUT.GIF", std::string("GIF89a\x08\x00\x08\x00\xF2\x00\x00", 13) + std::string(24, '\x7F') +
                           std::string(",\0\0\0\0\x08\0\x08\0\0\x03", 11));
    std::string path = (d / "CUT.GIF").string();
    int before = open_descriptors();
    for (int i = 0; i < 40; i++) {
        vt::Fixture f;
        std::vector<std::string> args = {"VIMBREL", path};
        std::vector<char*> av;
        for (auto& a : args) av.push_back(a.data());
        av.push_back(nullptr);
        testing::internal::CaptureStdout();
        int st = vt::exit_status_of([&] { vimbrel_main(2, av.data()); });
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(st, 13);  // Unexpected End of File
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(DosHandles, AHandleDosDidNotGiveIsRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int err = 0;
    char c = 'x';
    EXPECT_EQ(host::dos_write(fds[1], &c, 1, err), 0xFFFFu);
    EXPECT_EQ(err, 6);
    err = 0;
    EXPECT_EQ(host::dos_close(fds[0], err), -1);
    EXPECT_EQ(err, 6);
    EXPECT_EQ(fcntl(fds[0], F_GETFD), FD_CLOEXEC & 0);  // still the test's own
    close(fds[0]);
    close(fds[1]);
}

// Names as the program gives them: written as they are (either slash, a
// drive, doubled slashes) or in another case; only regular files open, a
// link judged by what it leads to.
TEST(DosHandles, OpenFindsNamesAndRefusesWhatIsNotAFile) {
    vt::TempDir d;
    vt::fs::create_directories(d / "Sub");
    d.write("Sub/Pic.gif", "data");
    vt::fs::create_symlink(d / "Sub" / "Pic.gif", d / "link.gif");
    vt::fs::create_symlink(d / "Sub", d / "dirlink");
    vt::fs::create_symlink(d / "none", d / "dangling");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    std::string root = d.path.string();
    struct Case {
        std::string name;
        int err;  // 0: opens and reads the file
    } cases[] = {
        {root + "/Sub/Pic.gif", 0},        {"C:" + root + "\\Sub\\Pic.gif", 0},
        {root + "//Sub/./Pic.gif", 0},     {root + "/SUB/PIC.GIF", 0},
        {root + "/sub/pic.GIF", 0},        {root + "/link.gif", 0},
        {root + "/LINK.GIF", 0},           {root + "/Sub", 5},
        {root + "/dirlink", 5},            {root + "/dangling", 2},
        {root + "/fifo", 2},               {root + "/Sub/none.gif", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int err = 0;
        int fd = host::dos_open(c.name.c_str(), 0, err);
        if (c.err) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, c.err);
            continue;
        }
        ASSERT_GE(fd, 0) << err;
        char buf[8] = {};
        EXPECT_EQ(host::dos_read(fd, buf, sizeof buf, err), 4u);
        EXPECT_STREQ(buf, "data");
        EXPECT_EQ(host::dos_close(fd, err), 0);
    }
    EXPECT_EQ(host::resolve_path(root + "//sub\\PIC.gif"), root + "/Sub/Pic.gif");
    EXPECT_EQ(host::resolve_path("C:" + root + "/Sub//Pic.gif"), root + "/Sub/Pic.gif");
}

// A handle opened for reading reads ahead of the program. Whatever it is
// asked, it must answer as a handle that does not (one opened for reading
// and writing): the same bytes, counts, positions and errors, reads across
// its buffer and the file's end, seeks inside and outside it and past the
// end, failed seeks. A large file is read a piece at a time, a small one
// whole at its first read.
TEST(DosHandles, ReadingAheadChangesNoAnswer) {
    for (long size : {700000L, 100000L}) {
        SCOPED_TRACE(size);
        vt::TempDir d;
        std::mt19937 rng(7);
        std::string data(size_t(size), 0);
        for (char& c : data) c = char(rng());
        d.write("m.rux", data);
        std::string name = (d / "m.rux").string();
        int err = 0, ahead = host::dos_open(name.c_str(), 0, err), plain = host::dos_open(name.c_str(), 2, err);
        ASSERT_GE(ahead, 0);
        ASSERT_GE(plain, 0);
        auto draw = [&](uint32_t below) { return uint32_t(rng() % below); };
        std::vector<uint8_t> a(65536), b(65536);
        for (int i = 0; i < 3000; i++) {
            SCOPED_TRACE(i);
            int ea = 0, eb = 0;
            uint32_t what = draw(10);
            if (what < 6) {
                // Mostly small reads, as a movie's records; some of any size.
                unsigned n = what < 4 ? draw(4000) : what == 4 ? draw(65536) : 6;
                unsigned ra = host::dos_read(ahead, a.data(), n, ea), rb = host::dos_read(plain, b.data(), n, eb);
                ASSERT_EQ(ra, rb);
                ASSERT_EQ(ea, eb);
                if (ra != 0xFFFF) {
                    ASSERT_EQ(memcmp(a.data(), b.data(), ra), 0);
                }
            } else {
                int whence = what == 6 ? 0 : what == 7 ? 1 : what == 8 ? 2 : int(draw(4));
                long off = whence == 0   ? long(draw(uint32_t(size + 40000))) - 20000
                           : whence == 1 ? long(draw(300000)) - 150000
                           : whence == 2 ? -long(draw(uint32_t(size + 10000))) + 5000
                                         : long(draw(100));
                if (draw(8) == 0) whence = 7;  // no such way to seek
                long ra = host::dos_seek(ahead, off, whence, ea), rb = host::dos_seek(plain, off, whence, eb);
                ASSERT_EQ(ra, rb) << whence << " " << off;
                ASSERT_EQ(ea, eb);
            }
            if (draw(50) == 0) {
                // The program goes back to the start, as a movie's next pass.
                ASSERT_EQ(host::dos_seek(ahead, 0, 0, ea), 0);
                ASSERT_EQ(host::dos_seek(plain, 0, 0, eb), 0);
            }
        }
        EXPECT_EQ(host::dos_close(ahead, err), 0);
        EXPECT_EQ(host::dos_close(plain, err), 0);
    }
}

// What the program writes to a file, through another handle or by making
// it anew, is what a handle that read ahead reads next; so is what was
// added behind the end it had reached.
TEST(DosHandles, AHandleThatReadAheadSeesWhatWasWrittenSince) {
    vt::TempDir d;
    d.write("f.bin", std::string(5000, 'a'));
    std::string name = (d / "f.bin").string();
    int err = 0;
    int r = host::dos_open(name.c_str(), 0, err), w = host::dos_open(name.c_str(), 2, err);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    char buf[16] = {};
    ASSERT_EQ(host::dos_read(r, buf, 4, err), 4u);
    ASSERT_EQ(host::dos_seek(w, 4, 0, err), 4);
    ASSERT_EQ(host::dos_write(w, "bbbb", 4, err), 4u);
    ASSERT_EQ(host::dos_read(r, buf, 6, err), 6u);
    EXPECT_EQ(std::string(buf, 6), "bbbbaa");
    ASSERT_EQ(host::dos_seek(r, 0, 2, err), 5000);
    ASSERT_EQ(host::dos_read(r, buf, 4, err), 0u);
    ASSERT_EQ(host::dos_seek(w, 0, 2, err), 5000);
    ASSERT_EQ(host::dos_write(w, "cc", 2, err), 2u);
    ASSERT_EQ(host::dos_read(r, buf, 4, err), 2u);
    EXPECT_EQ(std::string(buf, 2), "cc");
    // Made anew: shorter, other bytes.
    ASSERT_EQ(host::dos_seek(r, 0, 0, err), 0);
    int c = host::dos_create(name.c_str(), err);
    ASSERT_GE(c, 0);
    ASSERT_EQ(host::dos_write(c, "xyz", 3, err), 3u);
    EXPECT_EQ(host::dos_close(c, err), 0);
    ASSERT_EQ(host::dos_read(r, buf, 16, err), 3u);
    EXPECT_EQ(std::string(buf, 3), "xyz");
    EXPECT_EQ(host::dos_close(r, err), 0);
    EXPECT_EQ(host::dos_close(w, err), 0);
}

}  // namespace
