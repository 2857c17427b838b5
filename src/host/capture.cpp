#include "capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "machine.h"

namespace host {

void dac_to_rgb(const uint8_t* dac, uint8_t* rgb) {
    for (int i = 0; i < 768; i++) {
        uint8_t v = dac[i] & 63;
        rgb[i] = uint8_t((v << 2) | (v >> 4));
    }
}

namespace {

bool is_capture_file(const std::string& name) {
    if (name == "frames.tsv") return true;
    if (name.size() != 10 || name.compare(6, 4, ".png") != 0) return false;
    for (int i = 0; i < 6; i++)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// What zlib allocates for one picture is the same for the next: freed blocks
// wait on a list and come back at the next ask of their size, so a run of
// pictures costs no allocation and glibc never hands the memory back to the
// system between them. Shared by the compressing threads.
class ZPool {
public:
    ZPool() = default;
    ZPool(const ZPool&) = delete;
    ZPool& operator=(const ZPool&) = delete;
    ~ZPool() {
        for (auto& b : spare_) free(b.p);
    }
    static voidpf take(voidpf self, uInt items, uInt size) {
        return static_cast<ZPool*>(self)->take(size_t(items) * size);
    }
    static void give(voidpf self, voidpf p) { static_cast<ZPool*>(self)->give(p); }

private:
    // Each block carries its size in front.
    static constexpr size_t kHead = alignof(std::max_align_t);
    struct Block {
        size_t n;
        void* p;
    };
    void* take(size_t n) {
        {
            std::lock_guard<std::mutex> l(mu_);
            for (size_t i = 0; i < spare_.size(); i++) {
                if (spare_[i].n != n) continue;
                void* p = spare_[i].p;
                spare_[i] = spare_.back();
                spare_.pop_back();
                return static_cast<uint8_t*>(p) + kHead;
            }
        }
        void* p = malloc(n + kHead);
        if (!p) return nullptr;
        *static_cast<size_t*>(p) = n;
        return static_cast<uint8_t*>(p) + kHead;
    }
    void give(void* user) {
        if (!user) return;
        void* p = static_cast<uint8_t*>(user) - kHead;
        std::lock_guard<std::mutex> l(mu_);
        try {
            spare_.push_back({*static_cast<size_t*>(p), p});
        } catch (const std::bad_alloc&) {
            free(p);
        }
    }
    std::mutex mu_;
    std::vector<Block> spare_;
};

// The compressor as it stood after the first rows of a picture, for the
// pictures after it that begin with the same rows: a movie drawn in the
// middle of a larger screen begins every picture with the same border.
struct Snapshot {
    int w = 0, h = 0, rows = 0;
    std::vector<uint8_t> prefix;  // those rows
    std::vector<uint8_t> out;     // what the compressor had given for them
    z_stream z{};
    bool live = false;
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;
    Snapshot& operator=(const Snapshot&) = delete;
    ~Snapshot() {
        if (live) deflateEnd(&z);
    }
    bool matches(const uint8_t* px, int pw, int ph) const {
        return live && pw == w && ph == h && memcmp(px, prefix.data(), prefix.size()) == 0;
    }
};

void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void put_chunk(std::vector<uint8_t>& png, const char* type, const uint8_t* data, size_t n) {
    uint8_t head[8];
    put32(head, uint32_t(n));
    memcpy(head + 4, type, 4);
    png.insert(png.end(), head, head + 8);
    if (n) png.insert(png.end(), data, data + n);
    uLong crc = crc32(0, head + 4, 4);
    if (n) crc = crc32(crc, data, uInt(n));  // crc32() of no buffer is 0
    uint8_t tail[4];
    put32(tail, uint32_t(crc));
    png.insert(png.end(), tail, tail + 4);
}

// Signature, IHDR and PLTE: the bytes before the first IDAT.
constexpr size_t kPngHead = 8 + 12 + 13 + 12 + 768;

void png_head(std::vector<uint8_t>& png, int w, int h, const uint8_t* rgb) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.assign(sig, sig + 8);
    uint8_t ihdr[13] = {};
    put32(ihdr, uint32_t(w));
    put32(ihdr + 4, uint32_t(h));
    ihdr[8] = 8;  // bits per index
    ihdr[9] = 3;  // indexed colour
    put_chunk(png, "IHDR", ihdr, 13);
    put_chunk(png, "PLTE", rgb, 768);
}

// One compressor per thread, kept from picture to picture. The stream is the
// one libpng made for these settings (level 1, no filter, 32 KB window, IDAT
// chunks of 8192 bytes), byte for byte, for every picture of more than 16 KB
// of rows; the smallest screen has 63 KB.
class Encoder {
public:
    explicit Encoder(ZPool& pool) : pool_(pool) {}
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder() {
        if (live_) deflateEnd(&z_);
    }
    // The PNG of a picture into `png`; false when memory ran out. from: a
    // snapshot whose rows this picture begins with; snap: where to keep the
    // state at snap->rows rows.
    bool encode(const uint8_t* px, int w, int h, const uint8_t* rgb, const Snapshot* from, Snapshot* snap,
                std::vector<uint8_t>& png) {
        if (!start(from)) return false;
        int y = from ? from->rows : 0;
        row_.resize(size_t(w) + 1);
        row_[0] = 0;  // filter type none
        for (; y < h; y++) {
            if (snap && y == snap->rows) keep(*snap, px, w, h);
            memcpy(row_.data() + 1, px + size_t(y) * size_t(w), size_t(w));
            if (!feed(row_.data(), row_.size(), Z_NO_FLUSH)) return false;
        }
        if (!feed(nullptr, 0, Z_FINISH)) return false;
        png_head(png, w, h, rgb);
        for (size_t i = 0; i < zlen_; i += kIdat) put_chunk(png, "IDAT", zout_.data() + i, std::min(kIdat, zlen_ - i));
        put_chunk(png, "IEND", nullptr, 0);
        return true;
    }

private:
    static constexpr size_t kIdat = 8192;
    bool start(const Snapshot* from) {
        if (from) {
            if (live_) deflateEnd(&z_);
            live_ = deflateCopy(&z_, const_cast<z_stream*>(&from->z)) == Z_OK;
            if (!live_) return false;
            if (zout_.size() < from->out.size()) zout_.resize(from->out.size());
            std::copy(from->out.begin(), from->out.end(), zout_.begin());
            zlen_ = from->out.size();
            return true;
        }
        zlen_ = 0;
        if (live_) return deflateReset(&z_) == Z_OK;
        z_ = z_stream{};
        z_.zalloc = ZPool::take;
        z_.zfree = ZPool::give;
        z_.opaque = &pool_;
        live_ = deflateInit2(&z_, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        return live_;
    }
    bool feed(const uint8_t* data, size_t n, int flush) {
        z_.next_in = const_cast<Bytef*>(data);
        z_.avail_in = uInt(n);
        for (;;) {
            if (zlen_ == zout_.size()) zout_.resize(std::max<size_t>(2 * zout_.size(), 65536));
            z_.next_out = zout_.data() + zlen_;
            z_.avail_out = uInt(zout_.size() - zlen_);
            int r = deflate(&z_, flush);
            zlen_ = zout_.size() - z_.avail_out;
            if (r == Z_STREAM_END) return true;
            if (r != Z_OK && r != Z_BUF_ERROR) return false;
            if (flush == Z_NO_FLUSH && z_.avail_in == 0) return true;
        }
    }
    // A snapshot that cannot be made is no snapshot; the picture goes on.
    void keep(Snapshot& s, const uint8_t* px, int w, int h) {
        try {
            s.out.assign(zout_.begin(), zout_.begin() + ptrdiff_t(zlen_));
            s.prefix.assign(px, px + size_t(s.rows) * size_t(w));
        } catch (const std::bad_alloc&) {
            return;
        }
        s.w = w;
        s.h = h;
        s.live = deflateCopy(&s.z, &z_) == Z_OK;
    }
    ZPool& pool_;
    z_stream z_{};
    bool live_ = false;
    std::vector<uint8_t> row_, zout_;
    size_t zlen_ = 0;
};

bool write_all(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            close(fd);
            errno = e;
            return false;
        }
        done += size_t(w);
    }
    return close(fd) == 0;
}

// Rows at the top that two pictures of one size share.
int shared_rows(const uint8_t* a, const uint8_t* b, int w, int h) {
    int y = 0;
    while (y < h && memcmp(a + size_t(y) * size_t(w), b + size_t(y) * size_t(w), size_t(w)) == 0) y++;
    return y;
}

}  // namespace

std::vector<uint8_t> indexed_png(const uint8_t* pixels, int width, int height, const uint8_t* rgb) {
    ZPool pool;
    Encoder enc(pool);
    std::vector<uint8_t> png;
    if (!enc.encode(pixels, width, height, rgb, nullptr, nullptr, png)) throw std::bad_alloc();
    return png;
}

bool write_indexed_png(const std::string& path, const uint8_t* pixels, int width, int height,
                       const uint8_t* rgb) {
    std::vector<uint8_t> png;
    try {
        png = indexed_png(pixels, width, height, rgb);
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
    return write_all(path, png);
}

// ---- the capture ----------------------------------------------------------------

struct Capture::Impl {
    struct Job {
        int frame = 0;
        int64_t t = 0;
        int w = 0, h = 0;
        uint16_t mode = 0;
        const uint8_t* px = nullptr;                    // the picture: held, or a copy
        std::shared_ptr<const std::vector<uint8_t>> held;
        std::vector<uint8_t> copy;
        uint8_t rgb[768];
        std::shared_ptr<Job> same;             // the picture before, with the same pixels
        std::shared_ptr<const Snapshot> from;  // where the compressor starts
        std::shared_ptr<Snapshot> snap;        // where it keeps its state for the next pictures
        std::vector<uint8_t> png;
        bool ok = false;
        bool done = false;  // under mu
    };

    // Declared first: the compressors' memory goes last.
    ZPool pool;
    Capture& cap;
    int want_workers;
    std::vector<std::thread> workers;
    bool started = false;
    std::unique_ptr<Encoder> own;  // without threads

    std::mutex mu;
    std::condition_variable wake, finished;
    // Under mu: pictures shown and not yet written, in order; those waiting
    // for a thread; the state kept for the next pictures.
    std::deque<std::shared_ptr<Job>> pending;
    std::deque<Job*> queue;
    std::shared_ptr<const Snapshot> snap;
    bool snap_coming = false;
    bool writing = false;  // a thread writes the files
    bool stopping = false;
    bool broken = false;   // a write failed: what and why
    std::string broken_file;
    int broken_errno = 0;

    // The program's thread alone.
    std::vector<std::shared_ptr<Job>> jobs;  // all, for reuse
    std::shared_ptr<Job> last;

    Impl(Capture& c, int n) : cap(c), want_workers(n) {}
    ~Impl() { stop(); }

    void compress(Encoder& enc, Job& j) {
        try {
            j.ok = enc.encode(j.px, j.w, j.h, j.rgb, j.from.get(), j.snap.get(), j.png);
        } catch (const std::bad_alloc&) {
            j.ok = false;
        }
        std::unique_lock<std::mutex> l(mu);
        j.done = true;
        if (j.snap) {
            if (j.ok && j.snap->live) snap = j.snap;
            snap_coming = false;
        }
        write_ready(l);
    }

    void work() {
        Encoder enc(pool);
        std::unique_lock<std::mutex> l(mu);
        for (;;) {
            wake.wait(l, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            Job* j = queue.front();
            queue.pop_front();
            l.unlock();
            compress(enc, *j);
            l.lock();
        }
    }

    // Writes the pictures compressed at the front of the line, one thread
    // at a time, so that files and lines come in the order shown.
    void write_ready(std::unique_lock<std::mutex>& l) {
        if (writing) return;
        writing = true;
        while (!broken && !pending.empty() && pending.front()->done) {
            std::shared_ptr<Job> j = pending.front();
            l.unlock();
            std::string file;
            bool ok = put(*j, file);
            int e = errno;
            l.lock();
            if (!ok) {
                broken = true;
                broken_file = file;
                broken_errno = e;
                queue.clear();
                break;
            }
            pending.pop_front();
        }
        writing = false;
        finished.notify_all();
    }

    // One picture and its line; on failure, what could not be written
    // (errno says why), and nothing of it left.
    bool put(Job& j, std::string& file) {
        char name[32];
        snprintf(name, sizeof name, "%06d.png", j.frame);
        file = name;
        std::string path = cap.dir_ + "/" + name;
        if (j.same) {
            // The picture before, under another palette.
            const std::vector<uint8_t>& was = j.same->png;
            try {
                png_head(j.png, j.w, j.h, j.rgb);
                j.png.insert(j.png.end(), was.begin() + ptrdiff_t(kPngHead), was.end());
                j.ok = true;
            } catch (const std::bad_alloc&) {
                j.ok = false;
            }
            j.same.reset();
        }
        if (!j.ok) {
            errno = ENOMEM;
            return false;
        }
        errno = 0;
        if (!write_all(path, j.png)) {
            int e = errno;
            unlink(path.c_str());  // a cut-off picture is no picture
            errno = e;
            return false;
        }
        FILE* tsv = cap.tsv_;
        long long us = (long long)(j.t / 1000);
        long listed = ftell(tsv);
        errno = 0;
        fprintf(tsv, "%d\t%lld.%03lld\t%d\t%d\t%X\t%s\n", j.frame, us / 1000, us % 1000, j.w, j.h,
                unsigned(j.mode), name);
        if (fflush(tsv) != 0 || ferror(tsv)) {
            // frames.tsv lists exactly the pictures left: without a whole line
            // the picture goes, and so does the part of the line written.
            int e = errno;
            __fpurge(tsv);
            if (listed >= 0) (void)!ftruncate(fileno(tsv), listed);
            unlink(path.c_str());
            errno = e;
            file = "frames.tsv";
            return false;
        }
        return true;
    }

    void start() {
        started = true;
        int n = want_workers;
        if (n < 0) n = std::clamp(int(std::thread::hardware_concurrency()) - 1, 0, 4);
        // Signals are the program thread's to take.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        for (int i = 0; i < n; i++) {
            try {
                workers.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // as many as the system gives
            }
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    void stop() {
        {
            std::lock_guard<std::mutex> l(mu);
            stopping = true;
        }
        wake.notify_all();
        for (auto& t : workers) t.join();
        workers.clear();
    }

    // Waits until every picture shown is written, or a write failed.
    void wait_written() {
        std::unique_lock<std::mutex> l(mu);
        finished.wait(l, [&] { return broken || (pending.empty() && !writing); });
    }

    std::shared_ptr<Job> free_job() {
        for (auto& j : jobs)
            if (j.use_count() == 1) {
                // The other threads' last use of it happened before.
                std::atomic_thread_fence(std::memory_order_acquire);
                return j;
            }
        auto j = std::make_shared<Job>();
        jobs.push_back(j);
        return j;
    }

    // What the compressor can skip: everything for a palette change alone,
    // the rows a kept state holds otherwise.
    void plan(Job& j) {
        j.same.reset();
        j.from.reset();
        j.snap.reset();
        const uint8_t* px = j.px;
        int rows = 0;
        if (last && last->w == j.w && last->h == j.h) rows = shared_rows(px, last->px, j.w, j.h);
        if (rows == j.h) {
            j.same = last;
            return;
        }
        std::shared_ptr<const Snapshot> s;
        bool coming;
        {
            std::lock_guard<std::mutex> l(mu);
            s = snap;
            coming = snap_coming;
        }
        if (s && s->matches(px, j.w, j.h)) {
            j.from = s;
            return;
        }
        // Rows shared with the picture before are likely to be shared with
        // the next ones too; fewer than 16 KB are not worth the copy.
        if (!coming && size_t(rows) * size_t(j.w + 1) >= 16384) {
            j.snap = std::make_shared<Snapshot>();
            j.snap->rows = rows;
            std::lock_guard<std::mutex> l(mu);
            snap_coming = true;
        }
    }
};

Capture::Capture(const std::string& dir, int workers) : dir_(dir), d_(std::make_unique<Impl>(*this, workers)) {
    bool created = mkdir(dir.c_str(), 0777) == 0;
    if (!created && errno != EEXIST)
        throw std::runtime_error("cannot create capture folder " + dir + ": " + strerror(errno));
    // One folder, one run: pictures of two runs side by side would pass for
    // one capture.
    if (DIR* d = opendir(dir.c_str())) {
        std::string found;
        while (dirent* e = readdir(d))
            if (is_capture_file(e->d_name)) {
                found = e->d_name;
                break;
            }
        closedir(d);
        if (!found.empty())
            throw std::runtime_error(dir + " already holds a capture (" + found +
                                     "); give a new or empty folder");
    }
    std::string tsv = dir + "/frames.tsv";
    tsv_ = fopen(tsv.c_str(), "w");
    if (!tsv_) throw std::runtime_error("cannot write " + tsv + ": " + strerror(errno));
    fputs("frame\ttime_ms\twidth\theight\tmode\tfile\n", tsv_);
    if (fflush(tsv_) != 0) {
        std::string why = strerror(errno);
        __fpurge(tsv_);
        fclose(tsv_);
        tsv_ = nullptr;
        unlink(tsv.c_str());  // no capture begun, none left behind
        if (created) rmdir(dir.c_str());
        throw std::runtime_error("cannot write " + tsv + ": " + why);
    }
}

Capture::~Capture() {
    // Pictures shown before an end that skipped flush() still go to disk; a
    // failure says so and changes nothing more.
    if (!failed_) {
        d_->wait_written();
        try {
            check();
        } catch (const ProgramExit&) {
        }
    }
    d_->stop();
    if (tsv_) fclose(tsv_);
}

void Capture::fail(const std::string& file) {
    int e = errno;
    failed_ = true;
    fprintf(stderr, "vimbrel: cannot write %s/%s: %s; capture stopped\n", dir_.c_str(),
            file.c_str(), strerror(e ? e : EIO));
    throw ProgramExit{kCaptureFailed};
}

void Capture::check() {
    std::string file;
    {
        std::lock_guard<std::mutex> l(d_->mu);
        if (!d_->broken) return;
        file = d_->broken_file;
        errno = d_->broken_errno;
    }
    fail(file);
}

void Capture::write(int64_t t, int w, int h, uint16_t mode, const uint8_t* pixels,
                    const uint8_t* dac) {
    write(t, w, h, mode, pixels, nullptr, dac);
}

void Capture::write(int64_t t, int w, int h, uint16_t mode, std::shared_ptr<const std::vector<uint8_t>> pixels,
                    const uint8_t* dac) {
    const uint8_t* px = pixels->data();
    write(t, w, h, mode, px, std::move(pixels), dac);
}

void Capture::write(int64_t t, int w, int h, uint16_t mode, const uint8_t* pixels,
                    std::shared_ptr<const std::vector<uint8_t>> held, const uint8_t* dac) {
    if (failed_) return;
    check();
    Impl& d = *d_;
    if (!d.started) d.start();
    std::shared_ptr<Impl::Job> j = d.free_job();
    j->frame = ++count_;
    j->t = t;
    j->w = w;
    j->h = h;
    j->mode = mode;
    if (held) {
        j->held = std::move(held);
        j->px = pixels;
    } else {
        j->held.reset();
        j->copy.assign(pixels, pixels + size_t(w) * size_t(h));
        j->px = j->copy.data();
    }
    dac_to_rgb(dac, j->rgb);
    d.plan(*j);
    d.last = j;
    bool now = j->same || d.workers.empty();
    {
        std::unique_lock<std::mutex> l(d.mu);
        j->done = bool(j->same);
        d.pending.push_back(j);
        if (!now) d.queue.push_back(j.get());
    }
    if (now) {
        if (!j->same) {
            if (!d.own) d.own = std::make_unique<Encoder>(d.pool);
            d.compress(*d.own, *j);
        } else {
            std::unique_lock<std::mutex> l(d.mu);
            d.write_ready(l);
        }
    } else {
        d.wake.notify_one();
        // So many waiting: the program waits for the oldest.
        std::unique_lock<std::mutex> l(d.mu);
        size_t most = 2 * d.workers.size() + 2;
        d.finished.wait(l, [&] { return d.broken || d.pending.size() <= most; });
    }
    check();
}

void Capture::flush() {
    if (!tsv_ || failed_) return;
    d_->wait_written();
    check();
    errno = 0;
    if (fflush(tsv_) != 0 || ferror(tsv_)) {
        __fpurge(tsv_);
        fail("frames.tsv");
    }
}

}  // namespace host
