// The host command line: host options, then the program's own line, run on
// a stand-in machine built from the options.
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostmain.h"
#include "machine.h"
#include "spares.h"
#include "vga.h"
#include "window_loader.h"

namespace host {

// The usage text also drives parsing, because option_takes_value looks each option up in it. An
// option that takes a value must keep its line as two spaces, the option, one space and an
// upper-case value name.
static const char* kUsage =
    "usage: vimbrel [HOST OPTIONS] FILESPEC [PARAMETERS ...]\n"
    "\n"
    "Host options (before the file specification; -- ends them):\n"
    "  -h, --help, --version      this text, or the version\n"
    "  --fullscreen               desktop full screen instead of a window (Alt+Enter\n"
    "                             or F11 switch in the window)\n"
    "  --scale N                  window size: N times 320 x 240 (320 x 200 with\n"
    "                             --square-pixels), brought down to the largest\n"
    "                             that fits the screen; every mode is scaled in\n"
    "  --square-pixels            no 4:3 aspect correction\n"
    "  --headless                 no window; virtual clock unless --realtime\n"
    "  --realtime                 with --headless: the real clock (a window always\n"
    "                             runs on it; there the option changes nothing):\n"
    "                             the virtual clock's timeline held to wall time\n"
    "  --input FILE               scripted keyboard and mouse input: one event a line,\n"
    "                             SECONDS EVENT, at that time on the program's clock;\n"
    "                             events: key NAME (Enter, Space, Esc, Backspace,\n"
    "                             Left, Right, Up, Down, Tab, KP6, or one printable\n"
    "                             character), text STRING, mouse left, mouse right,\n"
    "                             close (the window's close button); # comments\n"
    "  --capture DIR              write every picture shown to DIR, a new folder or\n"
    "                             one without a capture; a write that fails ends\n"
    "                             the run with status 74\n"
    "  --frame-log FILE           one line per picture shown: frame, time_ms (the\n"
    "                             program's clock, as in frames.tsv), wall_ms (the\n"
    "                             host's clock from the start, when it reached the\n"
    "                             window or the capture); tab-separated, a header\n"
    "  --vesa LIST                VESA modes: none, or WxH,WxH,...\n"
    "  --window-granularity KB    VESA window granularity, 64 or 4\n"
    "  --ems KB                   free expanded memory, 0 for no EMS driver\n"
    "  --xms KB                   extended memory, 0 for no XMS driver\n"
    "  --dos-memory KB            free conventional memory\n"
    "  --no-mouse                 no mouse driver\n"
    "  --time-limit SECONDS       end the run (as Ctrl-Break) at this clock time\n"
    "                             (default 3600 with --headless on the virtual clock)\n"
    "  --info [--json] FILE...    what each file is and what the player does with it\n"
    "  --export OUT               run headless and write what it shows to OUT: an\n"
    "                             animated .gif, or .mp4, .webm, .mkv through FFmpeg\n"
    "                             (--scale N: whole-number pixel size, --lossless)\n"
    "\n"
    "With --headless on the virtual clock no key can come once the --input script\n"
    "is used up: when the program would then loop or wait until a key (a single\n"
    "movie without L, a hold H or P without n, a stopped movie, a script's LOOP\n"
    "without n) the run ends there with status 124. Give L1 to play a movie once.\n"
    "\n"
    "Without a file specification the program prints its help pages.\n";

// Whether a host option is followed by a value, as its line in the usage
// text shows ("  --scale N").
static bool option_takes_value(const std::string& opt) {
    // For "--scale" the key is a newline, two spaces, "--scale" and a space; the next character in
    // the usage is 'N', so it takes a value. For "--headless" that character is a padding space
    // and for "--info" a '[', so both count as taking none, as does any option not in the text.
    std::string key = "\n  " + opt + " ";
    const char* at = strstr(kUsage, key.c_str());
    return at && isupper(uint8_t(at[key.size()]));
}

// A word as a shell would need it to read it back as one.
static std::string shell_word(const std::string& w) {
    // A word made only of these characters passes unchanged; anything else, the empty word
    // included, is wrapped in single quotes.
    if (!w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789-_./=:,+@%") == std::string::npos)
        return w;
    std::string q = "'";
    // A single quote cannot stand inside single quotes, so it is closed, escaped and reopened:
    // it's becomes 'it'\''s'.
    for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Accepts only a whole decimal number within lo..hi. An empty string, trailing characters such as
// "3x", or a value strtol reports as out of range all fail and leave out untouched.
static bool parse_long(const char* s, long lo, long hi, long& out) {
    char* end = nullptr;
    // strtol sets errno only on overflow, so a value left from an earlier call would make a good
    // number fail.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (!*s || *end || errno || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Reads host options from argv[1] on and stops at "--", at the first word not starting with "--"
// (other than -h), or at the end; every word after that goes into prog. Returns 0 after printing
// the help or the version, 2 for a bad or misplaced option, and -1 when the caller should go on
// with cfg and prog.
int parse_host_args(int argc, char** argv, Config& cfg, std::vector<std::string>& prog) {
    int i = 1;
    // Takes the option's value from the next word and moves i past it. Returns null, after
    // printing the usage, when the option is the last word.
    auto need = [&](const char* opt) -> const char* {
        if (i + 1 >= argc) {
            fprintf(stderr, "vimbrel: %s needs a value\n%s", opt, kUsage);
            return nullptr;
        }
        return argv[++i];
    };
    auto bad = [&](const char* opt, const char* v) {
        fprintf(stderr, "vimbrel: bad value for %s: '%s'\n", opt, v);
        return 2;
    };
    for (; i < argc; i++) {
        std::string a = argv[i];
        // The word after "--" becomes the first of the program's line even if it starts with "--".
        // Stopping here also turns off the misplaced-option check below.
        if (a == "--") { i++; break; }
        if (a == "-h") { fputs(kUsage, stdout); return 0; }
        // A lone "-" or a one-dash word such as "-x" also ends the host options and becomes the
        // first word of the program's line.
        if (a.rfind("--", 0) != 0) break;
        const char* v = nullptr;
        long n = 0;
        if (a == "--help") { fputs(kUsage, stdout); return 0; }
        else if (a == "--version") { puts("vimbrel 3.0.1"); return 0; }
        else if (a == "--fullscreen") cfg.fullscreen = true;
        else if (a == "--square-pixels") cfg.square_pixels = true;
        else if (a == "--headless") cfg.headless = true;
        else if (a == "--realtime") cfg.realtime = true;
        else if (a == "--no-mouse") cfg.no_mouse = true;
        else if (a == "--info") cfg.info = true;
        else if (a == "--json") cfg.info_json = true;
        else if (a == "--lossless") cfg.lossless = true;
        else if (a == "--export") {
            if (!(v = need("--export"))) return 2;
            cfg.export_path = v;
        }
        else if (a == "--scale") {
            if (!(v = need("--scale"))) return 2;
            if (!parse_long(v, 1, 16, n)) return bad("--scale", v);
            cfg.scale = int(n);
        } else if (a == "--input") {
            if (!(v = need("--input"))) return 2;
            cfg.input_file = v;
        } else if (a == "--capture") {
            if (!(v = need("--capture"))) return 2;
            cfg.capture_dir = v;
        } else if (a == "--frame-log") {
            if (!(v = need("--frame-log"))) return 2;
            cfg.frame_log = v;
        } else if (a == "--vesa") {
            if (!(v = need("--vesa"))) return 2;
            // Each --vesa replaces the list given before it; "none" leaves the list empty.
            cfg.vesa.clear();
            if (strcmp(v, "none") != 0) {
                std::string s = v;
                size_t p = 0;
                // Splits on commas. The "<=" lets an empty item after a trailing comma reach
                // sscanf, so "640x480," is refused rather than ignored.
                while (p <= s.size()) {
                    size_t c = s.find(',', p);
                    std::string item = s.substr(p, c == std::string::npos ? std::string::npos : c - p);
                    int w = 0, h = 0;
                    char tail = 0;
                    // Exactly two conversions must succeed, and the %c catches any trailing
                    // character: "640x480p" gives three and is refused. Width must be 320..2048
                    // and height 200..2048.
                    if (sscanf(item.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < 320 || h < 200 ||
                        w > 2048 || h > 2048)
                        return bad("--vesa", v);
                    cfg.vesa.push_back({w, h});
                    if (c == std::string::npos) break;
                    p = c + 1;
                }
            }
        } else if (a == "--window-granularity") {
            if (!(v = need("--window-granularity"))) return 2;
            // The range check alone would pass 5..63; only the two values 4 and 64 are kept.
            if (!parse_long(v, 4, 64, n) || (n != 4 && n != 64)) return bad("--window-granularity", v);
            cfg.window_granularity_kb = int(n);
        } else if (a == "--ems") {
            if (!(v = need("--ems"))) return 2;
            if (!parse_long(v, 0, 32768, n)) return bad("--ems", v);
            cfg.ems_kb = n;
        } else if (a == "--xms") {
            if (!(v = need("--xms"))) return 2;
            if (!parse_long(v, 0, 65535, n)) return bad("--xms", v);
            cfg.xms_kb = n;
        } else if (a == "--dos-memory") {
            if (!(v = need("--dos-memory"))) return 2;
            if (!parse_long(v, 0, 640, n)) return bad("--dos-memory", v);
            cfg.dos_memory_kb = n;
        } else if (a == "--time-limit") {
            if (!(v = need("--time-limit"))) return 2;
            char* end = nullptr;
            double t = strtod(v, &end);
            // !(t > 0) also rejects NaN and an empty value, which strtod reads as 0 with nothing
            // left over.
            if (*end || !(t > 0) || t > 1e6) return bad("--time-limit", v);
            cfg.time_limit = t;
        } else {
            fprintf(stderr, "vimbrel: unknown option %s\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    // This tests whether the loop stopped at "--". The loop then stepped past it, so argv[i - 1]
    // is that word; i > 1 keeps argv[0] out of the test.
    bool after_dashdash = i > 1 && strcmp(argv[i - 1], "--") == 0;
    // argv[1] up to here are the host options, kept so the suggested command below repeats them.
    const int first_prog = i;
    for (; i < argc; i++) prog.push_back(argv[i]);
    if (!prog.empty() && !after_dashdash) {
        // What a newcomer types first: a Unix-style help switch, or a host
        // option after the movie's name. Neither is a file or a parameter.
        std::string first = prog[0];
        // Only this copy is lower-cased, so -HELP and -Help are caught too while prog keeps its
        // case.
        for (char& c : first) c = char(tolower(uint8_t(c)));
        if (first == "-help" || first == "-?") {
            fprintf(stderr,
                    "vimbrel: %s is not an option: run vimbrel alone for the help pages, or vimbrel "
                    "-h for the host options (they go before the file specification)\n",
                    prog[0].c_str());
            return 2;
        }
        // The whole command again, with the host options (and their values)
        // moved before the file specification.
        std::vector<std::string> moved, rest;
        const char* misplaced = nullptr;
        for (size_t k = 0; k < prog.size(); k++) {
            const std::string& w = prog[k];
            // Only words after the first are looked at, and only those longer than "--". For the
            // words MOVIE --scale 3, moved becomes --scale 3 and rest becomes MOVIE, so the
            // suggestion puts --scale 3 before MOVIE.
            if (k > 0 && w.size() > 2 && w.rfind("--", 0) == 0) {
                // Only the first misplaced option is named in the message, but every one of them
                // is moved.
                if (!misplaced) misplaced = w.c_str();
                moved.push_back(w);
                // The value goes along only when the usage shows one and a word follows; a --scale
                // at the very end is moved alone.
                if (option_takes_value(w) && k + 1 < prog.size()) moved.push_back(prog[++k]);
            } else {
                rest.push_back(w);
            }
        }
        if (misplaced) {
            std::string cmd = shell_word(argv[0]);
            for (int k = 1; k < first_prog; k++) cmd += " " + shell_word(argv[k]);
            for (auto& w : moved) cmd += " " + shell_word(w);
            for (auto& w : rest) cmd += " " + shell_word(w);
            fprintf(stderr,
                    "vimbrel: host options such as %s go before the file specification: %s "
                    "(vimbrel --help lists them)\n",
                    misplaced, cmd.c_str());
            return 2;
        }
    }
    // -1 tells start to go on; 0 and 2 are exit statuses.
    return -1;
}

}  // namespace host

// signal_break only sets the break flag atomically and writes to an eventfd, so it can run inside
// a handler.
static void on_signal(int sig) { host::signal_break(sig); }

// Ctrl-C, SIGTERM and SIGHUP end the run as Ctrl-Break does.
static void catch_signals() {
    // The zeroed flags leave SA_RESTART out, so a poll or sleep that the signal arrives in returns
    // EINTR. The machine's waits check the break flag at that point.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// Parses the options and hands --info and --export to tool_main. Otherwise it builds the machine
// and runs program_main, either headless on this thread or through the window module, and returns
// the process exit status.
int host::start(int argc, char** argv, ProgramMain program_main, ToolMain tool_main) {
    // A file-size limit (ulimit -f) then fails a write, which says so and
    // ends with a status, instead of killing the process mid-file.
    signal(SIGXFSZ, SIG_IGN);
    host::Config cfg;
    std::vector<std::string> prog;
    int rc = host::parse_host_args(argc, argv, cfg, prog);
    // Help, the version and option errors end the run here, before any machine or signal handler
    // exists.
    if (rc >= 0) return rc;
    // These two flags only modify another mode, so each one given alone is an error rather than
    // being ignored.
    if ((cfg.info_json && !cfg.info) || (cfg.lossless && cfg.export_path.empty())) {
        fprintf(stderr, "vimbrel: %s\n",
                cfg.info_json ? "--json goes with --info" : "--lossless goes with --export");
        return 2;
    }
    if (cfg.info || !cfg.export_path.empty()) {
        // Without a tool entry the run ends with status 2 and no message.
        if (!tool_main) return 2;
        catch_signals();
        return tool_main(cfg, prog);
    }
    // con_clear and con_getch act only when stdin and stdout are both terminals.
    cfg.console_is_tty = isatty(0) && isatty(1);
    // A headless run on the virtual clock waiting for input that never comes
    // would spin for ever.
    if (cfg.headless && !cfg.realtime && cfg.time_limit == 0) cfg.time_limit = 3600;
    // Nor can a key come there once the scripted input is used up.
    cfg.end_when_keys_run_out = cfg.headless && !cfg.realtime;
    // The help pages are text: they need no display.
    if (prog.empty()) cfg.headless = true;
    if (!cfg.headless && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
        fprintf(stderr, "vimbrel: no display; use --headless\n");
        return 2;
    }
    // The program sees a DOS-style line: argv[0] is the fixed name and the remaining words are the
    // program's words unchanged.
    std::vector<std::string> args = {"VIMBREL"};
    args.insert(args.end(), prog.begin(), prog.end());
    std::vector<char*> av;
    // av points into the strings of args, so args must stay unchanged and in scope while the
    // program runs. The trailing null ends the list as in a C argv, and the argc passed below does
    // not count it.
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);

    std::unique_ptr<host::Machine> m;
    try {
        // The constructor throws a runtime_error for a missing, unreadable or malformed --input
        // file. That error is reported here with status 2.
        m = std::make_unique<host::Machine>(cfg);
    } catch (const std::bad_alloc&) {
        fprintf(stderr, "vimbrel: out of memory at start\n");
        return host::kOutOfMemory;
    } catch (const std::exception& e) {
        fprintf(stderr, "vimbrel: %s\n", e.what());
        return 2;
    }
    // Signals are caught only after construction, since the constructor clears the break flag; a
    // signal before this point ends the process by its default action.
    host::set_machine(m.get());
    catch_signals();

    auto program = [&]() -> int {
        // run_program turns the ProgramExit thrown by Machine::exit into its code, so an exit from
        // deep inside the program arrives here as a status.
        return host::run_program([&] { return program_main(int(av.size() - 1), av.data()); });
    };
    if (cfg.headless) {
        // Fixes the offset between the program's clock and wall time at the moment the program
        // starts; only pace, on the real clock, uses it.
        m->start_clock();
        int code = program();
        // The last picture is written inside its own run_program. A write that ends the run, or
        // that runs out of memory, then yields a status instead of escaping start; -1 means the
        // write went through.
        int last = host::run_program([&] {
            m->vga().flush_capture();
            return -1;
        });
        if (last >= 0) code = last;  // the last picture could not be written
        fflush(stdout);
        host::last_machine() = true;
        return code;
    }
    // The window module is handed the program to run. Whatever comes back, or escapes as
    // ProgramExit or bad_alloc, becomes the status.
    int code = host::run_program([&] { return host::run_with_window_module(*m, program); });
    host::last_machine() = true;
    return code;
}
