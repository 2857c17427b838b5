#include "capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

#include "deflate.h"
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
    png.insert(png.end(), data, data + n);
    uint8_t tail[4];
    put32(tail, uint32_t(crc32(crc32(0, head + 4, 4), data, uInt(n))));
    png.insert(png.end(), tail, tail + 4);
}

// A PNG file in three parts, the compressed rows in the middle written as
// they are: everything up to the IDAT chunk's data, the data, and the rest.
struct Png {
    std::vector<uint8_t> head, z;
    size_t zlen = 0;  // of z, which keeps its size from picture to picture
    uint8_t tail[16];

    void frame(int w, int h, const uint8_t* rgb) {
        static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        head.assign(sig, sig + 8);
        uint8_t ihdr[13] = {};
        put32(ihdr, uint32_t(w));
        put32(ihdr + 4, uint32_t(h));
        ihdr[8] = 8;  // bits per index
        ihdr[9] = 3;  // indexed colour
        put_chunk(head, "IHDR", ihdr, 13);
        put_chunk(head, "PLTE", rgb, 768);
        uint8_t idat[8];
        put32(idat, uint32_t(zlen));
        memcpy(idat + 4, "IDAT", 4);
        head.insert(head.end(), idat, idat + 8);
        put32(tail, uint32_t(crc32(crc32(0, idat + 4, 4), z.data(), uInt(zlen))));
        static const uint8_t iend[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
        memcpy(tail + 4, iend, 12);
    }
};

// One per thread, its buffers kept from picture to picture.
class Encoder {
public:
    void encode(const uint8_t* px, int w, int h, const uint8_t* rgb, Png& png) {
        size_t stride = size_t(w) + 1;
        rows_.resize(stride * size_t(h));
        for (int y = 0; y < h; y++) {
            uint8_t* r = rows_.data() + size_t(y) * stride;
            r[0] = 0;  // filter type none
            memcpy(r + 1, px + size_t(y) * size_t(w), size_t(w));
        }
        png.zlen = deflater_.compress(rows_.data(), rows_.size(), stride, png.z);
        png.frame(w, h, rgb);
    }

private:
    RowDeflater deflater_;
    std::vector<uint8_t> rows_;
};

bool write_all(const std::string& path, const Png& png) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    iovec v[3] = {{const_cast<uint8_t*>(png.head.data()), png.head.size()},
                  {const_cast<uint8_t*>(png.z.data()), png.zlen},
                  {const_cast<uint8_t*>(png.tail), sizeof png.tail}};
    for (int i = 0; i < 3;) {
        ssize_t w = writev(fd, v + i, 3 - i);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int e = w < 0 ? errno : ENOSPC;
            close(fd);
            errno = e;
            return false;
        }
        size_t done = size_t(w);
        for (; i < 3 && done >= v[i].iov_len; i++) done -= v[i].iov_len;
        if (i < 3) {
            v[i].iov_base = static_cast<uint8_t*>(v[i].iov_base) + done;
            v[i].iov_len -= done;
        }
    }
    return close(fd) == 0;
}

}  // namespace

std::vector<uint8_t> indexed_png(const uint8_t* pixels, int width, int height, const uint8_t* rgb) {
    Encoder enc;
    Png png;
    enc.encode(pixels, width, height, rgb, png);
    std::vector<uint8_t> out = png.head;
    out.insert(out.end(), png.z.begin(), png.z.begin() + ptrdiff_t(png.zlen));
    out.insert(out.end(), png.tail, png.tail + sizeof png.tail);
    return out;
}

bool write_indexed_png(const std::string& path, const uint8_t* pixels, int width, int height,
                       const uint8_t* rgb) {
    Png png;
    try {
        Encoder enc;
        enc.encode(pixels, width, height, rgb, png);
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
        std::shared_ptr<Job> same;  // the picture before, with the same pixels
        Png png;
        bool ok = false;
        bool done = false;  // under mu
    };

    Capture& cap;
    int want_workers;
    std::vector<std::thread> workers;
    bool started = false;
    std::unique_ptr<Encoder> own;  // without threads

    std::mutex mu;
    std::condition_variable wake, finished;
    // Under mu: pictures shown and not yet written, in order; those waiting
    // for a thread.
    std::deque<std::shared_ptr<Job>> pending;
    std::deque<Job*> queue;
    bool writing = false;  // a thread writes the files
    bool stopping = false;
    bool broken = false;   // a write failed: what and why
    std::string broken_file;
    int broken_errno = 0;

    // The program's thread alone.
    std::vector<std::shared_ptr<Job>> jobs;  // all, for reuse
    std::shared_ptr<Job> last;
    std::shared_ptr<const std::vector<uint8_t>> last_held;  // its pixels, while held

    Impl(Capture& c, int n) : cap(c), want_workers(n) {}
    ~Impl() { stop(); }

    void compress(Encoder& enc, Job& j) {
        try {
            enc.encode(j.px, j.w, j.h, j.rgb, j.png);
            j.ok = true;
        } catch (const std::bad_alloc&) {
            j.ok = false;
        }
        std::unique_lock<std::mutex> l(mu);
        j.done = true;
        write_ready(l);
    }

    void work() {
        Encoder enc;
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
            j->held.reset();  // the pixels go back to their owner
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
            const Png& was = j.same->png;
            try {
                if (j.png.z.size() < was.zlen) j.png.z.resize(was.zlen);
                std::copy(was.z.begin(), was.z.begin() + ptrdiff_t(was.zlen), j.png.z.begin());
                j.png.zlen = was.zlen;
                j.png.frame(j.w, j.h, j.rgb);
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

    // A palette change alone keeps the compressed rows of the picture before.
    // Under the same palette the pixels are not compared: the screen shows
    // a new picture, whose first difference may lie far down.
    void plan(Job& j) {
        j.same.reset();
        if (last && last->w == j.w && last->h == j.h && memcmp(j.rgb, last->rgb, 768) != 0 &&
            (j.px == last->px || memcmp(j.px, last->px, size_t(j.w) * size_t(j.h)) == 0))
            j.same = last;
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
    d.last_held = j->held;
    bool now = j->same || d.workers.empty();
    {
        std::unique_lock<std::mutex> l(d.mu);
        j->done = bool(j->same);
        d.pending.push_back(j);
        if (!now) d.queue.push_back(j.get());
    }
    if (now) {
        if (!j->same) {
            if (!d.own) d.own = std::make_unique<Encoder>();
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
