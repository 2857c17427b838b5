// Snapshots that cannot be saved, end to end: a folder the program may not
// write to, and a disk that fills up while the file is written.
#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "test_movies_writer.h"
#include "test_support.h"

namespace {

using vt::slurp;

namespace fs = vt::fs;

std::map<std::string, std::string> folder(const fs::path& d) {
    std::map<std::string, std::string> m;
    for (auto& e : fs::directory_iterator(d))
        if (e.is_regular_file()) m[e.path().filename().string()] = slurp(e.path());
    return m;
}

struct Limits {
    bool unprivileged = false;  // folder modes hold, also when the tests run as root
    long fsize = 0;             // bytes a file may grow to; 0: no limit
};

// Runs the binary with `limits` applied in the child.
vt::RunResult run_limited(const std::vector<std::string>& args, const fs::path& cwd, Limits lim) {
    vt::TempDir t;
    fs::path out = t / "out", err = t / "err";
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(127);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        if (!freopen("/dev/null", "r", stdin)) _exit(127);
        if (lim.unprivileged && geteuid() == 0) {
            // Root without the right to override file modes, for the program
            // it starts; failing that, nobody.
            bool dropped = prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0 &&
                           prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) == 0;
            if (!dropped && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(126);
        }
        if (lim.fsize) {
            // A write past the limit then fails as on a full disk instead of
            // ending the process.
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{rlim_t(lim.fsize), rlim_t(lim.fsize)};
            if (setrlimit(RLIMIT_FSIZE, &r) != 0) _exit(126);
        }
        vt::exec_binary(args);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(out), slurp(err)};
}

// Capture times from frames.tsv, ms.
std::vector<double> capture_times(const fs::path& cap) {
    std::ifstream tsv(cap / "frames.tsv");
    std::string line;
    std::getline(tsv, line);
    std::vector<double> t;
    while (std::getline(tsv, line)) {
        std::istringstream ss(line);
        int n;
        double ms;
        ss >> n >> ms;
        t.push_back(ms);
    }
    return t;
}

// A 640 x 480 movie of noise: no format compresses its frames much.
std::string noisy_movie(int frames) {
    vt::MovieSpec m = vt::simple_movie(true, frames, 640, 480, 100);
    uint32_t s = 99;
    for (auto& f : m.frames)
        for (size_t i = 0; i < f.size(); i++) {
            s = s * 1103515245u + 12345u;
            if (i % 640 > 320) f[i] = uint8_t(s >> 16);
        }
    return vt::write_movie(m);
}

TEST(SnapshotFailures, ReadOnlyFolderLeavesTheMoviePlaying) {
    vt::TempDir d;
    fs::permissions(d.path, fs::perms(0755));
    fs::path movies = d / "movies", cap = d / "cap";
    fs::create_directories(cap);
    fs::permissions(cap, fs::perms(0777));
    d.write("movies/m.flc", vt::write_movie(vt::simple_movie(true, 8, 320, 200, 100)));
    d.write("input.txt", "0.25 key S\n0.30 key T\n0.35 key P\n0.50 key Enter\n");
    fs::permissions(movies / "m.flc", fs::perms(0644));
    fs::permissions(d / "input.txt", fs::perms(0644));
    fs::permissions(movies, fs::perms(0555));
    auto before = folder(movies);
    auto r = run_limited({"--headless", "--capture", cap.string(), "--input", (d / "input.txt").string(),
                          "m.flc", "L1", "X320", "Y200"},
                         movies, {true, 0});
    fs::permissions(movies, fs::perms(0755));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(folder(movies), before);
    // The movie played on after the two snapshots that could not be saved.
    auto t = capture_times(cap);
    ASSERT_FALSE(t.empty());
    EXPECT_GT(t.back(), 500);

    // The GIF writer has no such answer: it ends the program with its message.
    fs::remove_all(cap);
    fs::create_directories(cap);
    fs::permissions(cap, fs::perms(0777));
    d.write("input.txt", "0.25 key S\n0.30 key G\n0.50 key Enter\n");
    fs::permissions(d / "input.txt", fs::perms(0644));
    fs::permissions(movies, fs::perms(0555));
    r = run_limited({"--headless", "--capture", cap.string(), "--input", (d / "input.txt").string(), "m.flc",
                     "L1", "X320", "Y200"},
                    movies, {true, 0});
    fs::permissions(movies, fs::perms(0755));
    EXPECT_EQ(r.status, 13);
    EXPECT_TRUE(r.err.rfind("Unexpected End of File: m", 0) == 0) << r.err;
    EXPECT_TRUE(r.err.size() > 5 && r.err.substr(r.err.size() - 5) == ".GIF\n") << r.err;
    EXPECT_EQ(folder(movies), before);
}

TEST(SnapshotFailures, FullDiskEndsWithTheWritersMessage) {
    const std::string movie = noisy_movie(8);
    struct Case {
        char key;
        const char* ext;
        int status;
    } cases[] = {{'T', ".TGA", 11}, {'G', ".GIF", 13}, {'P', ".PCX", 15}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.ext);
        vt::TempDir d;
        d.write("m.flc", movie);
        d.write("M1.PCX", "an earlier snapshot");
        d.write("notes.txt", "keep me");
        d.write("input.txt", std::string("0.25 key S\n0.30 key ") + c.key + "\n0.50 key Esc\n");
        auto before = folder(d.path);
        // The limit lets the movie be read and the header be written, not
        // the picture.
        const long limit = 60000;
        auto r = run_limited({"--headless", "--ems", "0", "--input", "input.txt", "m.flc", "L1"}, d.path, {false, limit});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        auto after = folder(d.path);
        std::string snap;
        for (auto& [name, data] : after)
            if (!before.count(name)) snap = name;
        ASSERT_FALSE(snap.empty());
        EXPECT_EQ(r.err, "Unexpected End of File: " + snap + "\n");
        EXPECT_EQ(snap.substr(snap.size() - 4), c.ext);
        EXPECT_EQ(after.size(), before.size() + 1);
        after.erase(snap);
        EXPECT_EQ(after, before);
    }
}

}  // namespace
