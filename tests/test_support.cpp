#include "test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vt {

void TempDir::write(const std::string& name, const std::string& data) const {
    fs::create_directories((path / name).parent_path());
    std::ofstream(path / name, std::ios::binary) << data;
}

static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

RunResult run_binary(const std::vector<std::string>& args, const fs::path& cwd) {
    TempDir t;
    fs::path out = t / "out", err = t / "err";
    pid_t pid = fork();
    if (pid == 0) {
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
        if (!freopen("/dev/null", "r", stdin)) _exit(127);
        std::vector<char*> av;
        std::string bin = VIMBREL_BIN;
        av.push_back(bin.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) av.push_back(a.data());
        av.push_back(nullptr);
        execv(bin.c_str(), av.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp(out), slurp(err)};
}

fs::path corpus_dir() {
    std::vector<fs::path> cands;
    if (const char* e = getenv("VIMBREL_CORPUS")) cands.push_back(e);
    cands.push_back(VIMBREL_CORPUS);
    cands.push_back("/work/shared/corpus");
    for (auto& c : cands)
        if (fs::exists(c / "README.md")) return c;
    return {};
}

}  // namespace vt
