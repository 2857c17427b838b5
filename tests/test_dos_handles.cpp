// DOS file handles: a run that ends in an error leaves its files open, as
// the program may (DOS closes them at exit); the stand-in closes them when
// the machine goes. A handle DOS never gave out reaches no host descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
