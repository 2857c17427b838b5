#include "dos.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "machine.h"

namespace host {

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }

std::string upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

// Copies at most size-1 characters.
void copy_bounded(char* dst, const std::string& s, size_t size) {
    if (!dst) return;
    size_t n = std::min(s.size(), size - 1);
    memcpy(dst, s.data(), n);
    dst[n] = 0;
}
}  // namespace

// The path with each component that does not exist replaced by the entry of
// its folder that matches it regardless of case. `st` gets the lstat of the
// whole path when it exists as given, which is the usual case and costs one
// lookup instead of one a component.
static std::string resolve(const std::string& dospath, struct stat* st, bool& found) {
    std::string p = dospath;
    if (p.size() >= 2 && std::isalpha(uint8_t(p[0])) && p[1] == ':') p = p.substr(2);
    for (char& c : p)
        if (c == '\\') c = '/';
    auto join = [](const std::string& out, const std::string& comp) {
        std::string r = out;
        if (!r.empty() && r != "/") r += '/';
        return r += comp;
    };
    // The path as written, without empty components.
    std::string whole;
    if (!p.empty() && p[0] == '/') whole.push_back('/');
    for (size_t i = 0; i < p.size();) {
        size_t j = std::min(p.find('/', i), p.size());
        if (j > i) {
            if (!whole.empty() && whole != "/") whole.push_back('/');
            whole.append(p, i, j - i);
        }
        i = j + 1;
    }
    if (whole.empty()) whole.push_back('.');
    // When the whole path exists so does each part leading to it, and the
    // search below would keep every component as written.
    found = lstat(whole.c_str(), st) == 0;
    if (found) return whole;

    std::string out = (!p.empty() && p[0] == '/') ? "/" : "";
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string comp = p.substr(i, j - i);
        i = j + 1;
        if (comp.empty()) continue;
        std::string base = out.empty() ? "." : out;
        std::string cand = join(out, comp);
        struct stat cst;
        if (comp != "." && comp != ".." && lstat(cand.c_str(), &cst) != 0) {
            if (DIR* d = opendir(base.c_str())) {
                std::string want = upper(comp), name;
                while (dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    if (upper(n) == want && (name.empty() || n < name)) name = n;
                }
                closedir(d);
                if (!name.empty()) cand = join(out, name);
            }
        }
        out = cand;
    }
    if (out.empty()) return std::string(1, '.');
    return out;
}

std::string resolve_path(const std::string& dospath) {
    struct stat st;
    bool found;
    return resolve(dospath, &st, found);
}

bool is_folder(const char* dospath) {
    if (!dospath || !*dospath || strpbrk(dospath, "*?")) return false;
    struct stat st;
    return stat(resolve_path(dospath).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string file_identity(const char* dospath) {
    struct stat st;
    if (!dospath || stat(resolve_path(dospath).c_str(), &st) != 0) return {};
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

int dos_error_from_errno(int e) {
    switch (e) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE: case ENFILE: return 4;
    case EACCES: case EPERM: case EISDIR: case EROFS: return 5;
    case EBADF: return 6;
    case EINVAL: return 1;
    default: return 31;  // general failure
    }
}

// The handles DOS gave out. A handle it did not give is refused (error 6)
// rather than reaching a descriptor of the host; what the program leaves open
// is closed when the machine goes, as DOS closes a process's files at exit.
namespace {
std::set<int> g_handles;
bool handle_ok(int fd, int& err) {
    if (g_handles.count(fd)) return true;
    err = 6;
    return false;
}

// Handles opened for reading read ahead: a movie read a record at a time
// would otherwise cost a system call per frame. The buffer holds the file's
// bytes [base, base + len); the program's position is base + at, the
// descriptor's base + len. A seek inside the buffer only moves `at`; any
// other seek, and every write or create (which may change a file some
// handle has read ahead), first puts the descriptor back at the program's
// position and empties the buffer, so that the host sees the same offsets
// and gives the same errors as without it.
//
// Reads a little ahead while the program reads on: large reads go straight
// to the program's memory. Once it goes back to read again (a movie's next
// pass), the next fill takes the whole file, up to 8 MB: the host's copies
// out of a file are slower than the program's own, and page faults on a
// buffer that large would cost more than a single pass gains. A file of up
// to 256 KB read on past its first fill is taken whole at the second: a
// look at its header costs no more than before, and a movie that fits is
// not read again for its next pass.
// A buffer for a whole file is mapped with its pages in place: one call
// costs less than a page fault each as the file is read into it.
struct FreeBuffer {
    size_t mapped = 0;  // 0: from new[]
    void operator()(uint8_t* p) const {
        if (mapped)
            munmap(p, mapped);
        else
            delete[] p;
    }
};
using Buffer = std::unique_ptr<uint8_t, FreeBuffer>;

Buffer new_buffer(size_t n, bool whole) {
    if (whole) {
        void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p != MAP_FAILED) return Buffer(static_cast<uint8_t*>(p), FreeBuffer{n});
    }
    return Buffer(new uint8_t[n], FreeBuffer{});
}

struct ReadAhead {
    Buffer buf;
    uint32_t size = 0;  // of buf
    int64_t base = 0;
    uint32_t len = 0, at = 0;
    uint32_t next = 0;   // bytes the next fill asks for
    bool whole = false;  // the file is read again: fills take all of it
    uint32_t small = 0;  // the size of a short file, until it is held whole
};
constexpr uint32_t kSmallWhole = 262144;
constexpr uint32_t kFirstFill = 16384, kStreamFill = 65536, kDirectRead = 16384, kMostFill = 8 << 20;
std::map<int, ReadAhead> g_ahead;

// The descriptor at the program's position, the buffer empty.
void settle(int fd, ReadAhead& a) {
    if (a.at != a.len) ::lseek(fd, off_t(a.base + a.at), SEEK_SET);
    a.base += a.at;
    a.len = a.at = 0;
}
void settle_all() {
    for (auto& [fd, a] : g_ahead) settle(fd, a);
}

// Reads of the descriptor into d until count bytes or the file's end: the
// count read; `failed` with errno set when a read failed after `got` bytes.
size_t read_fully(int fd, uint8_t* d, size_t count, bool& failed) {
    size_t got = 0;
    failed = false;
    while (got < count) {
        ssize_t n = ::read(fd, d + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed = true;
            break;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return got;
}

unsigned read_ahead(int fd, ReadAhead& a, uint8_t* d, unsigned count, int& err) {
    unsigned got = 0;
    bool failed = false;
    while (got < count) {
        if (a.at < a.len) {
            uint32_t k = std::min(a.len - a.at, count - got);
            // A read is at most 64 KB, mostly a movie record of a few KB:
            // the library's copy is the faster there.
            memcpy(d + got, a.buf.get() + a.at, k);
            a.at += k;
            got += k;
            continue;
        }
        if (!a.whole && count - got >= kDirectRead) {
            a.base += a.len;
            a.len = a.at = 0;
            size_t n = read_fully(fd, d + got, count - got, failed);
            a.base += int64_t(n);
            if (failed) break;
            return got + unsigned(n);
        }
        // A short file read on past what the buffer holds from its start:
        // the rest joins it, so that the next pass reads nothing.
        if (a.small > a.len && a.base == 0 && a.len > 0) {
            Buffer all = new_buffer(a.small, true);
            memcpy(all.get(), a.buf.get(), a.len);
            size_t n = read_fully(fd, all.get() + a.len, a.small - a.len, failed);
            a.buf = std::move(all);
            a.size = a.next = a.small;
            a.whole = true;
            a.small = 0;
            if (failed) {
                a.base += a.len + int64_t(n);  // as a failed fill below
                a.len = a.at = 0;
                break;
            }
            if (n == 0) break;
            a.len += uint32_t(n);
            continue;
        }
        // At the file's end the buffer keeps what it holds, so that a movie
        // that fits is read once for all its passes.
        Buffer larger;
        if (a.size < a.next) larger = new_buffer(a.next, a.whole);
        size_t n = read_fully(fd, larger ? larger.get() : a.buf.get(), a.next, failed);
        if (n == 0 && !failed) break;
        if (larger) {
            a.buf = std::move(larger);
            a.size = a.next;
        }
        a.base += a.len;
        a.len = a.at = 0;
        if (failed) {
            a.base += int64_t(n);  // read, but not the program's any more
            break;
        }
        a.len = uint32_t(n);
        if (!a.whole) a.next = std::min(a.next * 2, kStreamFill);
    }
    if (failed) {
        err = dos_error_from_errno(errno);
        return 0xFFFF;
    }
    return got;
}
}  // namespace

void dos_close_all() {
    for (int fd : g_handles) ::close(fd);
    g_handles.clear();
    g_ahead.clear();
}

int dos_open(const char* name, int access, int& err) {
    int flags = (access & 3) == 0 ? O_RDONLY : (access & 3) == 1 ? O_WRONLY : O_RDWR;
    struct stat st;
    bool found;
    std::string p = resolve(name, &st, found);
    // A link is judged by what it leads to.
    if (!found || S_ISLNK(st.st_mode)) found = stat(p.c_str(), &st) == 0;
    if (found && !S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? 5 : 2;
        return -1;
    }
    int fd = ::open(p.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        err = dos_error_from_errno(errno);
    } else {
        g_handles.insert(fd);
        if (flags == O_RDONLY) {
            ReadAhead& ra = g_ahead[fd];
            ra.next = kFirstFill;
            struct stat now;
            if (fstat(fd, &now) == 0 && now.st_size <= off_t(kSmallWhole)) ra.small = uint32_t(now.st_size);
        }
    }
    return fd;
}

int dos_create(const char* name, int& err) {
    settle_all();
    std::string p = resolve_path(name);
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        err = dos_error_from_errno(errno);
    else
        g_handles.insert(fd);
    return fd;
}

unsigned dos_read(int fd, void* data, unsigned count, int& err) {
    if (!handle_ok(fd, err)) return 0xFFFF;
    count &= 0xFFFF;
    auto* d = static_cast<uint8_t*>(data);
    if (auto a = g_ahead.find(fd); a != g_ahead.end()) return read_ahead(fd, a->second, d, count, err);
    bool failed;
    size_t n = read_fully(fd, d, count, failed);
    if (failed) {
        err = dos_error_from_errno(errno);
        return 0xFFFF;
    }
    return unsigned(n);
}

unsigned dos_write(int fd, const void* data, unsigned count, int& err) {
    if (!handle_ok(fd, err)) return 0xFFFF;
    settle_all();
    count &= 0xFFFF;
    size_t put = 0;
    while (put < count) {
        ssize_t n = ::write(fd, static_cast<const char*>(data) + put, count - put);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = dos_error_from_errno(errno);
            return 0xFFFF;
        }
        put += size_t(n);
    }
    return unsigned(put);
}

long dos_seek(int fd, long offset, int whence, int& err) {
    if (!handle_ok(fd, err)) return -1;
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (w < 0) {
        err = 1;
        return -1;
    }
    auto a = g_ahead.find(fd);
    if (a != g_ahead.end()) {
        ReadAhead& ra = a->second;
        int64_t to = int64_t(int32_t(offset)) + (w == SEEK_CUR ? ra.base + ra.at : 0);
        if (w != SEEK_END && to >= ra.base && to <= ra.base + ra.len && to <= 0xFFFFFFFFLL) {
            ra.at = uint32_t(to - ra.base);
            return long(to);
        }
        settle(fd, ra);
    }
    off_t r = ::lseek(fd, off_t(int32_t(offset)), w);
    if (a != g_ahead.end() && r >= 0) {
        ReadAhead& ra = a->second;
        struct stat st;
        if (!ra.whole && r < ra.base && fstat(fd, &st) == 0) {
            ra.whole = true;
            ra.next = uint32_t(std::clamp<off_t>(st.st_size, kFirstFill, kMostFill));
        }
        ra.base = r;
    }
    if (r < 0 || r > 0xFFFFFFFFLL) {
        err = r < 0 ? dos_error_from_errno(errno) : 25;
        return -1;
    }
    return long(uint32_t(r));
}

int dos_close(int fd, int& err) {
    if (!handle_ok(fd, err)) return -1;
    g_handles.erase(fd);
    g_ahead.erase(fd);
    if (::close(fd) != 0) {
        err = dos_error_from_errno(errno);
        return -1;
    }
    return 0;
}

// DOS rules, name and extension apart: '?' is one character or nothing at the
// end, '*' the rest of the part.
static bool match_part(const std::string& pat, const std::string& s) {
    size_t i = 0, j = 0;
    for (; i < pat.size(); i++) {
        char c = pat[i];
        if (c == '*') return true;
        if (c == '?') {
            if (j < s.size()) j++;
            continue;
        }
        if (j >= s.size() || std::toupper(uint8_t(c)) != std::toupper(uint8_t(s[j]))) return false;
        j++;
    }
    return j == s.size();
}

static void split_ext(const std::string& s, std::string& name, std::string& ext) {
    size_t d = s.rfind('.');
    if (d == std::string::npos || d == 0) {
        name = s;
        ext.clear();
    } else {
        name = s.substr(0, d);
        ext = s.substr(d + 1);
    }
}

bool dos_wildmatch(const std::string& pattern, const std::string& fname) {
    std::string pn, pe, fn, fe;
    split_ext(pattern, pn, pe);
    split_ext(fname, fn, fe);
    return match_part(pn, fn) && match_part(pe, fe);
}

int findfirst(const char* spec, ffblk* fb, int /*attrib*/) {
    fb->matches.clear();
    fb->next = 0;
    std::string s = spec;
    size_t cut = s.find_last_of("/\\");
    std::string dirpart, pat;
    if (cut == std::string::npos) {
        if (s.size() >= 2 && s[1] == ':') {
            dirpart = s.substr(0, 2);
            pat = s.substr(2);
        } else {
            pat = s;
        }
    } else {
        dirpart = s.substr(0, cut + 1);
        pat = s.substr(cut + 1);
    }
    if (pat.empty()) return -1;
    std::string dir = dirpart.empty() ? "." : resolve_path(dirpart);
    DIR* d = opendir(dir.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.empty() || n[0] == '.') continue;
        if (!dos_wildmatch(pat, n)) continue;
        struct stat st;
        if (stat((dir + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        fb->matches.push_back(n);
    }
    closedir(d);
    std::sort(fb->matches.begin(), fb->matches.end(), [](const std::string& a, const std::string& b) {
        std::string ua = upper(a), ub = upper(b);
        return ua != ub ? ua < ub : a < b;
    });
    return findnext(fb);
}

int findnext(ffblk* fb) {
    if (fb->next >= fb->matches.size()) return -1;
    copy_bounded(fb->ff_name, fb->matches[fb->next++], sizeof fb->ff_name);
    return 0;
}

int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext) {
    std::string p = path ? path : "";
    int flags = 0;
    std::string dr, di, na, ex;
    if (p.size() >= 2 && std::isalpha(uint8_t(p[0])) && p[1] == ':') {
        dr = p.substr(0, 2);
        p = p.substr(2);
        flags |= DRIVE;
    }
    size_t cut = p.find_last_of("/\\");
    if (cut != std::string::npos) {
        di = p.substr(0, cut + 1);
        p = p.substr(cut + 1);
        flags |= DIRECTORY;
    }
    size_t dot = p.rfind('.');
    if (dot != std::string::npos && p != "." && p != "..") {
        na = p.substr(0, dot);
        ex = p.substr(dot);
        flags |= EXTENSION;
    } else {
        na = p;
    }
    if (!na.empty()) flags |= FILENAME;
    if ((na + ex).find_first_of("*?") != std::string::npos) flags |= WILDCARDS;
    copy_bounded(drive, dr, HMAXDRIVE);
    copy_bounded(dir, di, HMAXDIR);
    copy_bounded(name, na, HMAXFILE);
    copy_bounded(ext, ex, HMAXEXT);
    return flags;
}

void fnmerge(char* path, const char* drive, const char* dir, const char* name, const char* ext) {
    std::string p;
    if (drive && *drive) p += drive;
    if (dir && *dir) {
        p += dir;
        if (!is_sep(p.back())) p += '\\';
    }
    if (name) p += name;
    if (ext && *ext) {
        if (*ext != '.') p += '.';
        p += ext;
    }
    copy_bounded(path, p, HMAXPATH);
}

// ---- text-mode stream ---------------------------------------------------

namespace {
uint64_t g_text_lines = 0;
}  // namespace

uint64_t text_lines_read() { return g_text_lines; }

void disk_access(int64_t ns) {
    if (Machine* m = current_machine()) m->wait(ns);
}

bool TextFile::open(const char* name) {
    close();
    std::string p = resolve_path(name);
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    f_ = fopen(p.c_str(), "rb");
    z_ = false;
    return f_ != nullptr;
}

void TextFile::close() {
    if (f_) fclose(f_);
    f_ = nullptr;
}

int TextFile::getc_text() {
    if (z_) return EOF;
    int c = fgetc(f_);
    if (c == 0x1A) {
        z_ = true;
        return EOF;
    }
    if (c == '\r') {
        int d = fgetc(f_);
        if (d == '\n') return '\n';
        if (d != EOF) ungetc(d, f_);
    }
    return c;
}

char* TextFile::gets(char* buf, int n) {
    if (!f_ || n <= 0) return nullptr;
    int i = 0;
    while (i < n - 1) {
        int c = getc_text();
        if (c == EOF) break;
        buf[i++] = char(c);
        if (c == '\n') break;
    }
    buf[i] = 0;
    if (i) g_text_lines++;
    return i ? buf : nullptr;
}

long TextFile::tell() { return f_ ? ftell(f_) : -1; }

bool TextFile::seek(long off) {
    if (!f_) return false;
    z_ = false;
    return fseek(f_, off, SEEK_SET) == 0;
}

int TextFile::getc_raw() { return f_ ? fgetc(f_) : EOF; }

}  // namespace host
