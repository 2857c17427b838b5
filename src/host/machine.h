// The stand-in PC: clock, BIOS, DOS, mouse driver, VGA/VESA adapter, EMS/XMS
// drivers and the far heap, as one object a test can build fresh.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {

class Vga;
class Ems;
class Xms;
class FarHeap;
class Capture;
class FrameSink;
class InputScript;
class FrameLog;
struct FrontEnd;

struct Config {
    bool headless = false;
    bool realtime = false;
    bool fullscreen = false;
    bool square_pixels = false;
    bool no_mouse = false;
    int scale = 0;                       // 0: choose from the desktop
    std::string input_file;              // --input
    std::string capture_dir;             // --capture
    std::string frame_log;               // --frame-log
    FrameSink* sink = nullptr;           // a tool's own frame capture (not owned)
    bool info = false, info_json = false;  // --info, --json
    std::string export_path;             // --export
    bool lossless = false;               // --lossless
    std::vector<std::pair<int, int>> vesa = {
        {640, 400}, {640, 480}, {800, 600}, {1024, 768}, {1280, 1024}};
    int window_granularity_kb = 64;      // 64 or 4
    long ems_kb = 32768;                 // 0: no EMS driver
    long xms_kb = 16384;                 // 0: no XMS driver
    long dos_memory_kb = 560;            // free conventional memory
    double time_limit = 0;               // virtual seconds; 0 = none (acts as Ctrl-Break)
    bool console_is_tty = false;         // help pages wait for keys only on a terminal
    bool end_when_keys_run_out = false;  // see Machine::only_a_key_can_end
    bool key_end_quietly = false;        // ... and ends it without a message
    // Test knobs, not host options.
    uint32_t bios_tick_start = 0;        // BIOS tick count at program start
    bool dac_drops_block_output = false;
    bool retrace_stuck = false;
    bool ems_fail_41 = false, ems_fail_42 = false;
    // Sanitizer builds mark video memory beyond the mode's screen; a test
    // that pretends to longer scan lines than the adapter's turns that off.
    bool mark_beyond_screen = true;
};

// Thrown by Machine::exit; the runner (or a test) catches it.
struct ProgramExit {
    int code;
};

// The host's own exit statuses beside the program's.
constexpr int kOutOfMemory = 2;
// 128 + the signal: SIGHUP, SIGINT (Ctrl-C), SIGTERM.
constexpr bool is_signal_status(int code) { return code == 129 || code == 130 || code == 143; }

// BIOS key codes (scan code << 8 | character).
namespace key {
constexpr uint16_t Enter = 0x1C0D, Space = 0x3920, Esc = 0x011B, Backspace = 0x0E08,
                   Left = 0x4B00, Right = 0x4D00, Up = 0x4800, Down = 0x5000, Tab = 0x0F09;
uint16_t from_char(char c);      // printable character with its US scan code
bool from_name(const std::string& name, uint16_t& out);  // any case; Return, Escape too
extern const char* const kKeyNames;                      // the names, for messages
}  // namespace key

class Machine {
public:
    explicit Machine(Config cfg = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const Config& config() const { return cfg_; }

    // ---- clock (nanoseconds since program start) --------------------------
    // The program's clock runs the same on both clocks: it moves only when
    // the program waits or polls. On the real clock the host holds it to
    // wall time at every event (see pace()).
    int64_t now() { sync(); return now_; }
    // Moves the clock on to t.
    void wait_until(int64_t t);
    void wait(int64_t dt) { wait_until(now_ + dt); }
    void delay_ms(unsigned ms) { wait(int64_t(ms) * 1000000); }
    // One poll of a port or counter: costs a little time.
    void poll_tick() {
        now_ += kPollNs;
        sync();
    }
    static constexpr int64_t kPollNs = 1000;
    // Further behind wall time than this, the real clock gives up catching
    // up: it resynchronises and says so in the frame log.
    static constexpr int64_t kResyncNs = 500000000;

    // Processes everything due up to the current time: retraces (capture,
    // window), scripted input, window events, Ctrl-C, the time limit.
    void sync() {
        if (now_ >= next_event_) run_events();
    }

    // The real clock: the program's time 0 is now. Called when the program
    // starts, so that the time a window takes to open is not owed to it.
    void start_clock();
    // Host time since the machine was made (any thread).
    int64_t wall_now() const { return real_now(); }
    FrameLog* frame_log() const { return flog_.get(); }

    // ---- BIOS timer and PIT -----------------------------------------------
    uint32_t bios_ticks();           // INT 1Ah AH=00h: ticks since start
    uint16_t pit_latched_count();    // port 43h latch, port 40h read

    // ---- BIOS keyboard ----------------------------------------------------
    bool kbd_peek(uint16_t& k);      // INT 16h AH=01h (waits a poll)
    uint16_t kbd_read();             // INT 16h AH=00h (waits for a key)
    void kbd_push(uint16_t k);       // a key press from any source
    size_t kbd_count() const { return kbd_.size(); }

    // ---- mouse driver -----------------------------------------------------
    uint16_t mouse_reset();          // INT 33h AX=0: FFFFh when installed
    uint16_t mouse_presses(int button);  // AX=5: presses since last call, reset
    void mouse_press(int button);        // 0 left, 1 right

    // ---- ports ------------------------------------------------------------
    uint8_t inp(uint16_t port);
    void outp(uint16_t port, uint8_t v);
    void outsb(uint16_t port, const uint8_t* data, unsigned count);
    // Reads port 3DAh until the retrace bit differs from `bit` or `max` reads
    // are done; returns the reads done and sets `ended` when the last one saw
    // the bit change. Exactly as many inp(0x3DA) calls, at the same clock
    // times; on the virtual clock a stretch of reads that see the same bit
    // and run no events is done in one step.
    uint32_t poll_retrace_while(bool bit, uint32_t max, bool& ended);

    // ---- console ----------------------------------------------------------
    // Text for the user (help pages) goes to standard output, messages
    // about failures to standard error.
    void con_write(const char* s);
    void con_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void err_write(const char* s);
    void err_printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void con_clear();
    int con_getch();                 // one key, no echo
    bool con_waits_for_keys() const { return cfg_.console_is_tty; }

    // ---- process ----------------------------------------------------------
    [[noreturn]] void exit(int code);
    bool break_requested() const;    // Ctrl-C seen
    void request_break();            // from the signal handler or window
    [[noreturn]] void end_on_break();  // the break handler, then 128 + the signal

    // ---- devices ----------------------------------------------------------
    Vga& vga() { return *vga_; }
    Ems& ems() { return *ems_; }
    Xms& xms() { return *xms_; }
    FarHeap& heap() { return *heap_; }

    // Window front end (set by the runner when a window is open).
    void attach_front_end(FrontEnd* fe) { fe_ = fe; }
    FrontEnd* front_end() const { return fe_; }
    // The program goes on to show the file at `path` (named in the title).
    void showing(const char* path);

    // Called by the VGA when the timing of retraces changes (mode set).
    void reschedule() { next_event_ = 0; }
    int64_t next_retrace_after(int64_t t) const;

    // The program is about to loop or wait until a key: a movie looping
    // until a key starts another pass, a hold until a key, a stopped movie,
    // a script looping for ever. With end_when_keys_run_out, when no key
    // can come any more (no scripted input left, none pending) the run ends
    // here as Ctrl-Break does, with status 124 and a message.
    void only_a_key_can_end();

    // Ctrl-Break handler of the program (INT 23h).
    void set_break_handler(int (*h)()) { break_handler_ = h; }

private:
    void run_events();
    // Nothing sees the frames nor holds the clock to wall time.
    bool unobserved() const;
    void pace();
    int64_t real_now() const;

    Config cfg_;
    bool real_;
    int64_t now_ = 0;
    int64_t next_event_ = 0;
    int64_t last_retrace_ = -1;
    int64_t limit_ns_ = INT64_MAX;       // the time limit on the clock
    int64_t real_start_ = 0;
    int64_t lag_ = 0;                    // wall time at program time 0
    std::unique_ptr<FrameLog> flog_;
    std::deque<uint16_t> kbd_;
    uint16_t mouse_count_[2] = {0, 0};
    std::unique_ptr<Vga> vga_;
    std::unique_ptr<Ems> ems_;
    std::unique_ptr<Xms> xms_;
    std::unique_ptr<FarHeap> heap_;
    std::unique_ptr<InputScript> input_;
    FrontEnd* fe_ = nullptr;
    int (*break_handler_)() = nullptr;
    bool in_events_ = false;
    uint8_t pit_latch_lo_ = 0, pit_latch_hi_ = 0;
    bool pit_hi_next_ = false;

    friend class Vga;
};

// The machine the program runs on. Tests build their own and install it.
Machine& M();
void set_machine(Machine* m);
Machine* current_machine();  // null when none is installed

// Async-signal-safe: SIGINT, SIGTERM or SIGHUP seen.
void signal_break(int sig);
// The eventfd signal_break() also counts up on, so that a thread waiting on
// it wakes for the signal; -1 for none.
void wake_on_break(int eventfd);

// Runs the program: its exit status, also when it ends through
// Machine::exit or runs out of memory (a message, kOutOfMemory).
int run_program(const std::function<int()>& program);

// Host command line: parses host options into cfg, leaves the program's own
// arguments in prog_args. Returns -1 to go on, or an exit status.
int parse_host_args(int argc, char** argv, Config& cfg, std::vector<std::string>& prog_args);

}  // namespace host
