// vimbrel --info: the file's own facts (probe), and what the player does
// with it, from runs in child processes on the virtual clock.
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>

#include "../host/dos.h"
#include "../host/sink.h"
#include "../driver/driver.h"
#include "../memory/memory.h"
#include "probe.h"
#include "session.h"
#include "tools.h"

using nlohmann::json;

namespace tools {

namespace {

// Counts what a run shows.
struct CountSink : host::FrameSink {
    // Each picture callback adds one; first and last keep the virtual time of the first and latest
    // picture and stay -1 when none is shown.
    int pictures = 0;
    int64_t first = -1, last = -1;
    void picture(int64_t t, int, int, uint16_t, const uint8_t*, const uint8_t*) override {
        if (first < 0) first = t;
        last = t;
        pictures++;
    }
};
// A global, because child_report is a plain function pointer; only the child's copy fills during a
// run, so the parent learns the counts from the report text alone.
CountSink g_count;

// Where the last FLC movie was held, from the preloader's answers.
const char* flc_memory() {
    // Reads the player's flags as its run left them, so this only means something in the child
    // after the run, where child_report calls it.
    if (!single_frame) return dos_memory_flag ? "conventional" : "EMS";
    return use_XMS_flag ? "XMS" : "disk";
}

// Four space-separated fields, such as 12 0 840000000 EMS, which play parses back with a matching
// sscanf.
std::string child_report(const RunEnd&) {
    char buf[128];
    snprintf(buf, sizeof buf, "%d %lld %lld %s", g_count.pictures, (long long)g_count.first,
             (long long)g_count.last, flc_memory());
    return buf;
}

// status holds the exit status, or the signal number when died is set; end is the virtual time in
// ns when the run ended.
struct Played {
    int status = 0;
    std::string message;
    bool died = false;
    int pictures = 0;
    int64_t first = -1, last = -1, end = 0;
    std::string memory;
};

// Runs the player once in a child with counting on and capture and input cleared, then returns the
// status, the trimmed output as message, and the parsed counts.
Played play(const host::Config& base, const std::vector<std::string>& args, const std::string& dir = "") {
    host::Config cfg = base;
    cfg.sink = &g_count;
    cfg.capture_dir.clear();
    cfg.input_file.clear();
    cfg.key_end_quietly = true;
    g_count = CountSink{};
    ChildRun c = run_in_child(cfg, args, child_report, dir);
    Played p;
    p.status = c.end.status;
    p.died = c.died;
    p.end = c.end.end_ns;
    std::string msg = c.output;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == ' ')) msg.pop_back();
    size_t b = msg.find_first_not_of("\r\n ");
    p.message = b == std::string::npos ? "" : msg.substr(b);
    char mem[32] = "";
    long long first = -1, last = -1;
    // Only a full four-field report is taken; otherwise pictures stays 0, first and last stay -1,
    // and memory stays empty.
    if (sscanf(c.report.c_str(), "%d %lld %lld %31s", &p.pictures, &first, &last, mem) == 4) {
        p.first = first;
        p.last = last;
        p.memory = mem;
    }
    return p;
}

// Nanoseconds to milliseconds, rounded to the microsecond: 1234567 ns gives 1.235.
double ms(int64_t ns) { return std::round(double(ns) / 1000.0) / 1000.0; }

// Probes the file and, unless probing failed or the file is a script, plays it once; movies are
// then played again with L2.
json info_for(const host::Config& cfg, const std::string& path) {
    json j = probe_file(path);
    std::string ext = program_extension(path);
    std::string fmt = j.value("format", "unknown");
    if (j.contains("error")) return j;
    if (fmt == "script") return j;  // shown line by line; running it could wait for keys
    bool movie = ext == ".FLI" || ext == ".FLC" || ext == ".RUX";
    // Run from the file's folder, so that a long path does not pass for the
    // program's 79-character limit on a file specification.
    size_t slash = path.find_last_of('/');
    // For /a/b/X.FLC, dir is /a/b/ with its slash and name is X.FLC; a bare name leaves dir empty,
    // so the child stays in the current folder.
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = path.substr(dir.size());
    std::vector<std::string> args = {name};
    if (movie) args.push_back("L1");
    Played once = play(cfg, args, dir);
    j["status"] = once.died ? -1 : once.status;
    if (once.died) j["message"] = "the player crashed (signal " + std::to_string(once.status) + ")";
    else if (once.status != 0) j["message"] = once.message;
    if (once.status != 0 || once.died) {
        j["plays"] = false;
        return j;
    }
    j["plays"] = true;
    j["pictures"] = once.pictures;
    if (once.first >= 0) j["first_picture_ms"] = ms(once.first);
    if (!movie) return j;
    // Only an FLC, by extension or by probed format, takes the child's memory answer; other movies
    // are reported as disk.
    if (ext == ".FLC" || fmt == "FLC") j["memory"] = once.memory;
    else j["memory"] = "disk";
    // One pass: the second pass of an L2 run, ring frame to last frame.
    Played twice = play(cfg, {name, "L2"}, dir);
    if (twice.died || twice.status != 0) {
        // Without a ring frame a second pass meets no frame.
        j["second_pass"] = {{"status", twice.died ? -1 : twice.status}, {"message", twice.message}};
    } else {
        // The L2 run's end time minus the L1 run's: 3.5e9 ns minus 2.0e9 ns gives 1500 ms.
        j["pass_ms"] = ms(twice.end - once.end);
        // frames is the header count for FLI and FLC and the record count for RUX; when it is
        // absent it reads 0 and no rate is given.
        uint32_t frames = j.value("frames", 0u);
        // 30 frames over 1.5e9 ns give 30 * 1e9 / 1.5e9 = 20.000 frames/s, rounded to three
        // decimals.
        if (frames > 0 && twice.end > once.end)
            j["played_fps"] = std::round(frames * 1e9 / double(twice.end - once.end) * 1000) / 1000;
    }
    return j;
}

// Strings pass as they are, arrays are joined by commas with none for an empty result, objects
// become key: value pairs, booleans become yes or no, and numbers go through dump.
std::string text_of(const json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_array()) {
        std::string s;
        for (auto& e : v) s += (s.empty() ? "" : ", ") + text_of(e);
        return s.empty() ? "none" : s;
    }
    if (v.is_object()) {
        std::string s;
        for (auto& [k, e] : v.items()) s += (s.empty() ? "" : ", ") + k + ": " + text_of(e);
        return s;
    }
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    return v.dump();
}

// Prints an error alone; otherwise format and sizes, then either the script's lines or known keys
// in a fixed order, then other keys, and the player's verdict last.
void print_text(const json& j) {
    printf("%s\n", j.value("file", "").c_str());
    auto line = [](const char* label, const std::string& s) { printf("  %-18s %s\n", label, s.c_str()); };
    if (j.contains("error")) {
        line("error", text_of(j["error"]));
        return;
    }
    line("format", j.value("format", "unknown") + (j.contains("version") ? ", " + text_of(j["version"]) : ""));
    if (j.contains("bytes")) line("file size", text_of(j["bytes"]) + " bytes");
    if (j.contains("width"))
        line("size", text_of(j["width"]) + " x " + text_of(j["height"]));
    if (j.value("format", "") == "script") {
        for (auto& l : j["lines"]) {
            std::string s = l.contains("command") ? text_of(l["command"]) + " " : "";
            if (l.contains("count")) s += text_of(l["count"]);
            if (l.contains("file")) s += text_of(l["file"]);
            if (l.contains("parameters") && !l["parameters"].get<std::string>().empty())
                s += "  " + text_of(l["parameters"]);
            if (l.contains("exists") && !l["exists"].get<bool>()) s += "   (missing)";
            char label[32];
            // The number counts every source line, blank and comment lines included.
            snprintf(label, sizeof label, "line %d", l["line"].get<int>());
            line(label, s);
        }
        return;
    }
    static const std::pair<const char*, const char*> order[] = {
        {"frames", "frames"}, {"ring_frame", "ring frame"}, {"speed", "speed"}, {"fps", "frames/s"},
        {"pass_ms", "one pass (ms)"}, {"played_fps", "played frames/s"}, {"pictures", "pictures shown"},
        {"first_picture_ms", "first picture (ms)"}, {"palette_changes", "palette changes"},
        {"palette_frames", "in frames"}, {"chunks", "chunks"}, {"record_kinds", "record kinds"},
        {"empty_frames", "empty frames"}, {"memory", "loaded from"}, {"colours", "colours"}};
    // Keys printed elsewhere in this function, so the catch-all loop does not repeat them.
    std::set<std::string> shown = {"file", "format", "version", "bytes", "width", "height",
                                   "status", "message", "plays", "lines"};
    for (auto& [k, label] : order) {
        if (!j.contains(k)) continue;
        shown.insert(k);
        const json& v = j[k];
        // A varying RUX speed prints its range, as varies ms (30 to 60).
        if (std::string(k) == "speed") {
            line(label, text_of(v["value"]) + " " + text_of(v["unit"]) +
                            (v.contains("from") ? " (" + text_of(v["from"]) + " to " + text_of(v["to"]) + ")" : ""));
        } else if (v.is_array() && v.size() > 12) {
            json head(v.begin(), v.begin() + 12);
            line(label, text_of(head) + ", ... (" + std::to_string(v.size()) + ")");
        }
        else if (std::string(k) == "fps" && v.get<double>() == 0) line(label, "as fast as they decode");
        else line(label, text_of(v));
    }
    // Any key not handled above prints under its own name, in the object's key order.
    for (auto& [k, v] : j.items())
        if (!shown.count(k)) line(k.c_str(), text_of(v));
    if (j.contains("status")) {
        int st = j["status"].get<int>();
        if (st == 0) line("player", "shows it (status 0)");
        else line("player", "refuses it: status " + std::to_string(st) + ": " + text_of(j.value("message", json(""))));
    }
}

}  // namespace

// Returns 2 with no specification, 1 when any specification matches nothing or any file has an
// error, and 0 otherwise; the player refusing a file does not change this.
int info_main(const host::Config& cfg, const std::vector<std::string>& specs) {
    if (specs.empty()) {
        fprintf(stderr, "vimbrel: --info needs at least one file\n");
        return 2;
    }
    int rc = 0;
    bool first = true;
    for (const std::string& spec : specs) {
        std::vector<std::string> files = expand_spec(spec);
        std::vector<json> all;
        // A specification that matches nothing still runs the player on the raw text, with no
        // folder change, so that its own message is reported.
        if (files.empty()) {
            json j = {{"file", spec}, {"format", "unknown"}, {"error", "no such file"}};
            // The program's own answer for a name it cannot find.
            Played p = play(cfg, {spec});
            j["status"] = p.status;
            j["message"] = p.message;
            all.push_back(j);
            rc = 1;
        }
        for (const std::string& f : files) {
            json j = info_for(cfg, f);
            if (j.contains("error")) rc = 1;
            all.push_back(j);
        }
        for (const json& j : all) {
            if (cfg.info_json) {
                printf("%s\n", j.dump().c_str());
            } else {
                // first spans every specification, so text reports are separated by one blank line
                // each.
                if (!first) printf("\n");
                print_text(j);
            }
            first = false;
        }
    }
    fflush(stdout);
    return rc;
}

int tool_main(const host::Config& cfg, const std::vector<std::string>& words) {
    return cfg.info ? info_main(cfg, words) : export_main(cfg, words);
}

}  // namespace tools
