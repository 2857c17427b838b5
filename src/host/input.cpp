/*
 * Turns a --input script into a time-sorted list of keyboard, mouse and close events, and hands
 * each event to the machine once its clock passes the event's time. A key is a 16-bit value
 * holding a table code in the high byte and the character in the low byte. load parses each line
 * into one or more events and sorts them. deliver_until, given the program's current time,
 * delivers each due event once and keeps its place in pos_ between calls.
 */
#include "input.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "machine.h"

namespace host {

namespace key {

// US keyboard scan codes for the printable characters.
uint16_t from_char(char c) {
    // Each row is a code byte followed by a character without and with shift. A match on either
    // character puts the code in the high byte and the character itself in the low byte, so upper
    // and lower case differ only in the low byte.
    static const char* rows[] = {
        "\x02" "1!", "\x03" "2@", "\x04" "3#", "\x05" "4$", "\x06" "5%", "\x07" "6^",
        "\x08" "7&", "\x09" "8*", "\x0A" "9(", "\x0B" "0)", "\x0C" "-_", "\x0D" "=+",
        "\x10" "qQ", "\x11" "wW", "\x12" "eE", "\x13" "rR", "\x14" "tT", "\x15" "yY",
        "\x16" "uU", "\x17" "iI", "\x18" "oO", "\x19" "pP", "\x1A" "[{", "\x1B" "]}",
        "\x1E" "aA", "\x1F" "sS", "\x20" "dD", "\x21" "fF", "\x22" "gG", "\x23" "hH",
        "\x24" "jJ", "\x25" "kK", "\x26" "lL", "\x27" ";:", "\x28" "'\"", "\x29" "`~",
        "\x2B" "\\|", "\x2C" "zZ", "\x2D" "xX", "\x2E" "cC", "\x2F" "vV", "\x30" "bB",
        "\x31" "nN", "\x32" "mM", "\x33" ",<", "\x34" ".>", "\x35" "/?", "\x39" "  ",
    };
    for (const char* r : rows)
        if (r[1] == c || r[2] == c) return uint16_t((uint8_t(r[0]) << 8) | uint8_t(c));
    // A character not in the table comes back with a zero high byte.
    return uint8_t(c);
}

const char* const kKeyNames =
    "Enter, Space, Esc, Backspace, Left, Right, Up, Down, Tab, KP6, or one printable character";

bool from_name(const std::string& n, uint16_t& out) {
    // Names are matched without regard to case, and the spellings other
    // tools use (Return, Escape) are taken too; a single character is
    // itself, so S and s stay apart.
    static const struct { const char* name; uint16_t code; } named[] = {
        {"enter", Enter}, {"return", Enter}, {"space", Space}, {"esc", Esc}, {"escape", Esc},
        {"backspace", Backspace}, {"left", Left}, {"right", Right}, {"up", Up}, {"down", Down},
        {"tab", Tab}, {"kp6", Right},
    };
    // One character is taken as itself, case and all, and must be printable; "#" therefore names
    // that character's key.
    if (n.size() == 1) {
        if (!std::isprint(uint8_t(n[0]))) return false;
        out = from_char(n[0]);
        return true;
    }
    std::string low = n;
    for (char& c : low) c = char(std::tolower(uint8_t(c)));
    // Longer names are compared lower-cased, so ENTER matches. An empty name matches nothing and
    // fails.
    for (auto& k : named)
        if (low == k.name) { out = k.code; return true; }
    return false;
}

}  // namespace key

bool InputScript::load(const std::string& text, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        // Strips the carriage return of a CRLF file so it does not stick to the last word.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // '#' starts a comment, except as the character of a key or text event.
        std::istringstream ls(line);
        std::string t, ev;
        // A blank line yields no word and is skipped. Past this test t is never empty, so t[0] is
        // in bounds.
        if (!(ls >> t) || t[0] == '#') continue;
        auto fail = [&](const std::string& why) {
            error = "--input line " + std::to_string(lineno) + ": " + why;
            return false;
        };
        char* end = nullptr;
        double secs = std::strtod(t.c_str(), &end);
        // The whole first word must be a number; 1.5 becomes 1500000000 ns. The 1e7 cap keeps secs
        // * 1e9 far inside int64.
        if (*end || !std::isfinite(secs) || secs < 0 || secs > 1e7) return fail("bad time '" + t + "'");
        int64_t ns = std::llround(secs * 1e9);
        if (!(ls >> ev)) return fail("missing event");
        std::string rest;
        std::getline(ls, rest);
        size_t b = rest.find_first_not_of(" \t");
        rest = b == std::string::npos ? "" : rest.substr(b);
        if (ev == "key") {
            size_t e = rest.find_last_not_of(" \t");
            std::string name = e == std::string::npos ? "" : rest.substr(0, e + 1);
            // A " #" comment is cut from longer names, so "Enter  # go" becomes "Enter". A lone
            // "#" stays a key.
            if (name.size() > 1) {
                size_t h = name.find(" #");
                if (h != std::string::npos) name = name.substr(0, name.find_last_not_of(" \t", h) + 1);
            }
            uint16_t k;
            if (!key::from_name(name, k))
                return fail("unknown key '" + name + "'; keys are " + key::kKeyNames);
            events_.push_back({ns, InputEvent::Key, k});
        } else if (ev == "text") {
            // Every character after the leading blanks becomes a key at the same time, trailing
            // blanks and '#' included. An empty text adds nothing.
            for (char c : rest) {
                if (!std::isprint(uint8_t(c))) return fail("unprintable text");
                events_.push_back({ns, InputEvent::Key, key::from_char(c)});
            }
        } else if (ev == "mouse") {
            // This is a prefix test, so anything after left or right on the line goes unchecked.
            if (rest.rfind("left", 0) == 0) events_.push_back({ns, InputEvent::MouseLeft, 0});
            else if (rest.rfind("right", 0) == 0) events_.push_back({ns, InputEvent::MouseRight, 0});
            else return fail("mouse needs left or right");
        } else if (ev == "close") {
            events_.push_back({ns, InputEvent::Close, 0});
        } else {
            return fail("unknown event '" + ev + "'; events are key NAME, text STRING, mouse left, "
                        "mouse right, close");
        }
    }
    // Stable: equal times keep file order.
    std::stable_sort(events_.begin(), events_.end(),
                     [](const InputEvent& a, const InputEvent& b) { return a.time_ns < b.time_ns; });
    return true;
}

void InputScript::deliver_until(int64_t t, Machine& m) {
    // The loop stops at the first event later than t, which relies on the sort in load. pos_ moves
    // past each event, so none is delivered twice.
    while (pos_ < events_.size() && events_[pos_].time_ns <= t) {
        const InputEvent& e = events_[pos_++];
        switch (e.kind) {
        // kbd_push keeps at most 15 waiting keys, so a text event longer than that keeps only as
        // many keys as there is room for.
        case InputEvent::Key: m.kbd_push(e.key); break;
        case InputEvent::MouseLeft: m.mouse_press(0); break;
        case InputEvent::MouseRight: m.mouse_press(1); break;
        // A close is delivered as the Esc key.
        case InputEvent::Close: m.kbd_push(key::Esc); break;
        }
    }
}

}  // namespace host
