#include "machine.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <time.h>

#include "dos.h"
#include "framelog.h"
#include "frontend.h"
#include "input.h"
#include "memdev.h"
#include "vga.h"

namespace host {

namespace {
Machine* g_machine = nullptr;
// The signal that asked for a break (SIGINT for Ctrl-C), 0 for none.
std::atomic<int> g_break{0};
}  // namespace

Machine& M() { return *g_machine; }
void set_machine(Machine* m) { g_machine = m; }
Machine* current_machine() { return g_machine; }

Machine::Machine(Config cfg) : cfg_(std::move(cfg)) {
    real_ = !cfg_.headless || cfg_.realtime;
    if (cfg_.time_limit > 0) limit_ns_ = int64_t(cfg_.time_limit * 1e9);
    real_start_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    g_break = 0;
    // What can refuse to start comes before the capture folder is begun,
    // so that a refused run leaves no capture behind.
    input_ = std::make_unique<InputScript>();
    if (!cfg_.input_file.empty()) {
        struct stat st {};
        if (stat(cfg_.input_file.c_str(), &st) != 0)
            throw std::runtime_error("--input: cannot read " + cfg_.input_file + ": " + strerror(errno));
        if (S_ISDIR(st.st_mode))
            throw std::runtime_error("--input: " + cfg_.input_file + " is a folder, not a file of events");
        if (access(cfg_.input_file.c_str(), R_OK) != 0)
            throw std::runtime_error("--input: cannot read " + cfg_.input_file + ": " + strerror(errno));
        std::ifstream in(cfg_.input_file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::string err;
        if (!in || !input_->load(ss.str(), err)) {
            if (err.empty()) err = "--input: cannot read " + cfg_.input_file;
            throw std::runtime_error(err);
        }
    }
    ems_ = std::make_unique<Ems>(*this, cfg_);
    xms_ = std::make_unique<Xms>(*this, cfg_);
    heap_ = std::make_unique<FarHeap>(*this, cfg_);
    if (!cfg_.frame_log.empty()) flog_ = std::make_unique<FrameLog>(cfg_.frame_log);
    vga_ = std::make_unique<Vga>(*this, cfg_);
}

Machine::~Machine() {
    dos_close_all();
    if (g_machine == this) g_machine = nullptr;
}

int64_t Machine::real_now() const {
    int64_t t = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
    return t - real_start_;
}

int64_t Machine::next_retrace_after(int64_t t) const { return vga_->next_retrace_start(t); }

void Machine::start_clock() { lag_ = real_now() - now_; }

// The real clock: the program's time must not run ahead of wall time, so
// the host sleeps until wall time catches up; behind, it lets the program
// run on without sleeping until it has caught up, so a late wake-up delays
// what comes next but never moves the schedule. Held where a frame's display
// starts, once a period: that is what a viewer sees, and keys from the
// window come in there too.
void Machine::pace() {
    int64_t wall = real_now();
    int64_t ahead = now_ + lag_ - wall;
    if (ahead > 0) {
        timespec ts{};
        int64_t until = real_start_ + now_ + lag_;
        ts.tv_sec = time_t(until / 1000000000);
        ts.tv_nsec = long(until % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            if (g_break) break;
        }
    } else if (-ahead > kResyncNs) {
        // A stopped process or a suspended machine: the time lost is gone.
        lag_ = wall - now_;
        if (flog_) flog_->resync(now_, wall);
    }
}

void Machine::run_events() {
    if (in_events_) return;
    in_events_ = true;
    // The program ran since the last frame shown (or a start was latched).
    bool fresh = true;
    bool paced = !real_;
    bool quiet = unobserved();
    for (;;) {
        int64_t due = vga_->display_due();
        if (due >= 0) {
            if (due > now_) break;
            if (!paced) pace();
            paced = true;
            vga_->on_display_start(due, fresh);
            fresh = false;
            continue;
        }
        int64_t r = vga_->next_retrace_start(last_retrace_);
        if (r > now_) break;
        // With no one to see the frames, a retrace leaves nothing behind but
        // the start it latches, the same at each: only the last one counts.
        if (quiet) r = vga_->last_retrace_start(now_);
        last_retrace_ = r;
        if (vga_->on_retrace_start(r)) fresh = true;
    }
    if (input_->next_time() <= now_) input_->deliver_until(now_, *this);
    if (fe_) fe_->drain_input(*this);
    int64_t due = vga_->display_due();
    next_event_ = std::min(due >= 0 ? due : vga_->next_retrace_start(last_retrace_), input_->next_time());
    in_events_ = false;
    if (cfg_.time_limit > 0 && now_ >= limit_ns_) {
        fprintf(stderr, "vimbrel: time limit of %g s reached\n", cfg_.time_limit);
        if (break_handler_) break_handler_();
        exit(124);
    }
    next_event_ = std::min(next_event_, limit_ns_);
    if (g_break) end_on_break();
}

bool Machine::unobserved() const { return !real_ && !fe_ && !flog_ && !vga_->observed(); }

void Machine::wait_until(int64_t t) {
    // Unobserved, retraces need not be run one by one: the clock goes on to
    // the next event that is not one (input, the time limit), or to t.
    bool quiet = unobserved();
    while (now_ < t) {
        int64_t next = next_event_;
        if (quiet && next > now_) next = std::max(next, std::min(input_->next_time(), limit_ns_));
        now_ = std::min(t, std::max(next, now_));
        if (now_ >= next_event_) run_events();
    }
}

// ---- timer --------------------------------------------------------------

static uint64_t pit_units(int64_t ns) {
    // In 64 bits for the first two hours and more (a division by a constant
    // the compiler multiplies out), in 128 after.
    constexpr int64_t kFits = INT64_MAX / 1193182;
    if (ns >= 0 && ns <= kFits) return uint64_t(ns) * 1193182 / 1000000000;
    return uint64_t((__int128)ns * 1193182 / 1000000000);
}

uint32_t Machine::bios_ticks() {
    sync();
    return uint32_t((pit_units(now_) >> 16) + cfg_.bios_tick_start);
}

uint16_t Machine::pit_latched_count() {
    return uint16_t(0 - uint16_t(pit_units(now_) & 0xFFFF));
}

// ---- keyboard and mouse -----------------------------------------------------

bool Machine::kbd_peek(uint16_t& k) {
    poll_tick();
    if (kbd_.empty()) return false;
    k = kbd_.front();
    return true;
}

uint16_t Machine::kbd_read() {
    while (kbd_.empty()) wait(10000000);
    uint16_t k = kbd_.front();
    kbd_.pop_front();
    return k;
}

void Machine::kbd_push(uint16_t k) {
    if (kbd_.size() < 15) kbd_.push_back(k);  // the BIOS buffer holds 15 keys
}

uint16_t Machine::mouse_reset() {
    if (cfg_.no_mouse) return 0;
    mouse_count_[0] = mouse_count_[1] = 0;
    return 0xFFFF;
}

uint16_t Machine::mouse_presses(int button) {
    poll_tick();
    if (cfg_.no_mouse || button < 0 || button > 1) return 0;
    uint16_t n = mouse_count_[button];
    mouse_count_[button] = 0;
    return n;
}

void Machine::mouse_press(int button) {
    if (button >= 0 && button <= 1) mouse_count_[button]++;
}

// ---- ports --------------------------------------------------------------

uint8_t Machine::inp(uint16_t port) {
    poll_tick();
    if (port == 0x40) {
        uint8_t v = pit_hi_next_ ? pit_latch_hi_ : pit_latch_lo_;
        pit_hi_next_ = !pit_hi_next_;
        return v;
    }
    if (vga_->owns_port(port)) return vga_->inp(port);
    return 0xFF;
}

uint32_t Machine::poll_retrace_while(bool bit, uint32_t max, bool& ended) {
    uint32_t done = 0;
    ended = false;
    while (done < max) {
        int64_t t1 = now_ + kPollNs;
        int64_t until = 0;
        if (t1 < next_event_ && vga_->retrace_span(t1, until) == bit) {
            // Reads at t1, t1 + kPollNs, ... before `until` and the next event
            // all see `bit` and run nothing.
            int64_t lim = std::min(until, next_event_);
            int64_t n = (lim - t1 + kPollNs - 1) / kPollNs;
            if (n > int64_t(max - done)) n = int64_t(max - done);
            now_ += (n - 1) * kPollNs;
            done += uint32_t(n - 1);
        }
        done++;
        if (bool(inp(0x3DA) & 0x08) != bit) {
            ended = true;
            break;
        }
    }
    return done;
}

void Machine::outp(uint16_t port, uint8_t v) {
    if (port == 0x43) {
        if ((v & 0xF0) == 0x00) {  // counter latch of channel 0
            sync();
            uint16_t c = pit_latched_count();
            pit_latch_lo_ = uint8_t(c);
            pit_latch_hi_ = uint8_t(c >> 8);
            pit_hi_next_ = false;
        }
        return;
    }
    if (vga_->owns_port(port)) vga_->outp(port, v);
}

void Machine::outsb(uint16_t port, const uint8_t* data, unsigned count) {
    if (vga_->owns_port(port)) {
        vga_->outsb(port, data, count);
        return;
    }
    for (unsigned i = 0; i < count; i++) outp(port, data[i]);
}

// ---- console ------------------------------------------------------------

void Machine::con_write(const char* s) {
    fputs(s, stdout);
}

void Machine::con_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stdout, fmt, ap);
    va_end(ap);
}

void Machine::err_write(const char* s) {
    fflush(stdout);  // in order, where both go to one terminal
    fputs(s, stderr);
}

void Machine::err_printf(const char* fmt, ...) {
    fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void Machine::con_clear() {
    if (!cfg_.console_is_tty) return;
    fputs("\033[2J\033[H", stdout);
    fflush(stdout);
}

int Machine::con_getch() {
    fflush(stdout);
    if (!cfg_.console_is_tty) return 0;
    termios old{}, raw{};
    if (tcgetattr(0, &old) != 0) return 0;
    raw = old;
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &raw);
    unsigned char c = 0;
    ssize_t n = 0;
    // Polled, so a Ctrl-C that came just before the wait began is not waited
    // past in a read that no signal interrupts any more.
    while (!g_break) {
        pollfd p{0, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        n = read(0, &c, 1);
        if (n >= 0 || errno != EINTR) break;
    }
    tcsetattr(0, TCSANOW, &old);
    // Ctrl-C while a page waits ends the program, as Ctrl-Break does.
    if (g_break) end_on_break();
    return n == 1 ? c : 0;
}

// ---- process ------------------------------------------------------------

void Machine::exit(int code) {
    vga_->flush_capture();
    fflush(stdout);
    throw ProgramExit{code};
}

void Machine::only_a_key_can_end() {
    if (!cfg_.end_when_keys_run_out || fe_) return;
    if (!input_->empty() || !kbd_.empty() || mouse_count_[0] || mouse_count_[1]) return;
    sync();
    if (!cfg_.key_end_quietly)
        fprintf(stderr,
                "vimbrel: stopped at %.3f s: only a key could end this (a movie looping until a "
                "key, a hold until a key, a script going round for ever) and the scripted input "
                "has none left; L1 plays a movie once\n",
                double(now_) / 1e9);
    // The program would go on showing what it drew last: the monitor shows it
    // at the next display start, before the break handler leaves the mode.
    vga_->flush_capture();
    if (break_handler_) break_handler_();
    exit(124);
}

// Ctrl-C, and the signals that end a process politely (SIGTERM, SIGHUP),
// restore the display and the terminal as Ctrl-Break does, and end with the
// shell's status for that signal.
void Machine::end_on_break() {
    int sig = g_break.exchange(0);
    if (break_handler_) break_handler_();
    exit(128 + (sig ? sig : SIGINT));
}

void Machine::showing(const char* path) {
    if (!fe_ || !path) return;
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    fe_->showing(name);
}

bool Machine::break_requested() const { return g_break != 0; }
void Machine::request_break() {
    int none = 0;
    g_break.compare_exchange_strong(none, SIGINT);
    next_event_ = 0;
}

namespace {
std::atomic<int> g_break_wake{-1};
}  // namespace

// Async-signal-safe.
void signal_break(int sig) {
    int none = 0;
    g_break.compare_exchange_strong(none, sig);
    int fd = g_break_wake;
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(fd, &one, sizeof one);
        (void)n;  // a full counter has woken the waiter already
    }
}

void wake_on_break(int eventfd) { g_break_wake = eventfd; }

int run_program(const std::function<int()>& program) {
    try {
        return program();
    } catch (const ProgramExit& e) {
        return e.code;
    } catch (const std::bad_alloc&) {
        // Wherever the host ran out, the run cannot go on; what the capture
        // wrote so far is whole.
        static bool said = false;  // the last picture's write may run out again
        fflush(stdout);
        if (!said) fprintf(stderr, "vimbrel: out of memory; the run cannot go on\n");
        said = true;
        return kOutOfMemory;
    }
}

}  // namespace host
