// RUX writer: greedy run/literal/skip coding of the linear streams, the
// planar ones coded for the least work in the player, and the choice of
// kind per frame from a model of what the player holds when the frame
// comes: the linear frame buffer, the two planar pages, the screen.
#include "ruxenc.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

namespace rux {

namespace {

constexpr uint32_t kImage = 64000, kWords = 32000, kPlane = 16000;
constexpr uint32_t kMaxLen = 65536 - 12;

void put16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
uint16_t word_at(const uint8_t* p, uint32_t i) { return uint16_t(p[2 * i] | (p[2 * i + 1] << 8)); }

// Equal words from i on, at most `max`.
uint32_t word_run(const uint8_t* img, uint32_t i, uint32_t end, uint32_t max) {
    uint32_t n = 1;
    uint16_t w = word_at(img, i);
    while (i + n < end && n < max && word_at(img, i + n) == w) n++;
    return n;
}

void literal_words(Bytes& out, const uint8_t* img, uint32_t from, uint32_t n, uint16_t control) {
    put16(out, control);
    out.insert(out.end(), img + 2 * from, img + 2 * (from + n));
}

}  // namespace

Bytes to_planar(const uint8_t* linear) {
    Bytes out(kImage);
    for (int p = 0; p < 4; p++)
        for (uint32_t k = 0; k < kPlane; k++) out[p * kPlane + k] = linear[4 * k + p];
    return out;
}

Bytes to_linear(const uint8_t* planar) {
    Bytes out(kImage);
    for (int p = 0; p < 4; p++)
        for (uint32_t k = 0; k < kPlane; k++) out[4 * k + p] = planar[p * kPlane + k];
    return out;
}

Bytes EncodeRLL(const uint8_t* img) {
    Bytes out;
    uint32_t i = 0;
    while (i < kWords) {
        uint32_t r = word_run(img, i, kWords, 32768);
        if (r >= 3) {
            put16(out, 0x8000 | (r - 1));
            put16(out, word_at(img, i));
            i += r;
            continue;
        }
        uint32_t n = 0;
        while (i + n < kWords && n < 32768 && word_run(img, i + n, kWords, 3) < 3) n++;
        literal_words(out, img, i, n, uint16_t(n - 1));
        i += n;
    }
    return out;
}

Bytes EncodeDelta(const uint8_t* ref, const uint8_t* img) {
    Bytes out;
    auto same = [&](uint32_t i) { return word_at(ref, i) == word_at(img, i); };
    uint32_t i = 0;
    while (i < kWords) {
        if (same(i)) {
            uint32_t n = 1;
            while (i + n < kWords && n < 0x3FFF && same(i + n)) n++;
            put16(out, 0xC000 | n);
            i += n;
            continue;
        }
        uint32_t r = word_run(img, i, kWords, 0x3FFF);
        if (r >= 3) {
            put16(out, 0x8000 | r);
            put16(out, word_at(img, i));
            i += r;
            continue;
        }
        // A literal runs on through single unchanged words.
        uint32_t n = 0;
        while (i + n < kWords && n < 0x7FFF) {
            if (same(i + n) && (i + n + 1 >= kWords || same(i + n + 1))) break;
            if (word_run(img, i + n, kWords, 3) >= 3) break;
            n++;
        }
        literal_words(out, img, i, n, uint16_t(n));
        i += n;
    }
    return out;
}

namespace {

// What a planar stream costs the player, in quarters of a cycle. Each
// control byte waits for the one before it to be decoded, so an operation
// costs about the same whatever it writes up to a 16-byte step; longer ones
// add a step per 16 bytes; the stream's bytes are read and copied on their
// way to the decoder. Writing a few unchanged bytes again, or a short run as
// literal bytes, thus costs less than the operations it saves.
struct Weights {
    uint32_t op, step, byte;
};
constexpr Weights kPlayer{48, 8, 2};
constexpr Weights kSmallest{0, 0, 1};  // bytes only, for a record that must fit

uint32_t steps(uint32_t n) { return (n + 15) / 16; }

// The cheapest operations for one plane of `len` bytes, found backwards
// from the end: best[i] is the cost of coding bytes i.. . The operations
// that can start at i are literals of 1..max_lit bytes, runs of
// 1..max_run equal bytes and, with a reference, skips over unchanged bytes
// (1..64, or whole 64-byte blocks up to 4096: the longest, or one or two). Costs within one step class
// differ only by what follows, so each class is one window minimum.
enum class Op : uint8_t { Literal, Run, Skip, LongSkip };
struct Choice {
    Op op;
    uint16_t n;
};

struct PlaneCoder {
    uint32_t max_lit, max_run;
    Weights w;
    std::vector<uint64_t> best, lit_key;  // lit_key[j]: best[j] + byte * j
    std::vector<uint64_t> win_best, win_lit;  // minimum of the 16 from j on
    std::vector<uint32_t> run, same;
    std::vector<Choice> choice;

    // Codes s (and, with a reference, skips where it equals ref); returns
    // the cost.
    uint64_t plan(const uint8_t* ref, const uint8_t* s, uint32_t len) {
        best.assign(len + 1, 0);
        lit_key.assign(len + 1, 0);
        win_best.assign(len + 1, 0);
        win_lit.assign(len + 1, 0);
        run.assign(len + 1, 0);
        same.assign(len + 1, 0);
        choice.assign(len, Choice{Op::Literal, 1});
        lit_key[len] = uint64_t(w.byte) * len;
        win_best[len] = best[len];
        win_lit[len] = lit_key[len];
        for (uint32_t i = len; i-- > 0;) {
            run[i] = i + 1 < len && s[i + 1] == s[i] ? run[i + 1] + 1 : 1;
            same[i] = ref && ref[i] == s[i] ? same[i + 1] + 1 : 0;
            uint32_t left = len - i;
            uint64_t cost = UINT64_MAX;
            Choice pick{Op::Literal, 1};
            // The best class so far; its length is looked up at the end.
            struct Found {
                Op op;
                uint32_t lo, hi;
                uint64_t m;
                const std::vector<uint64_t>* key;
            };
            std::optional<Found> found;
            // Windows of whole step classes; where a class is cut short (by
            // the run, the unchanged bytes or the plane) its bytes are
            // looked at one by one.
            auto classes = [&](uint32_t most, uint64_t base, uint32_t per_byte, uint32_t step,
                               const std::vector<uint64_t>& key, const std::vector<uint64_t>& win, Op op) {
                for (uint32_t lo = 1; lo <= most; lo += 16) {
                    uint32_t hi = std::min(lo + 15, most);
                    uint64_t fixed = base + uint64_t(step) * steps(hi);
                    uint64_t m;
                    if (hi - lo == 15 || i + hi == len) {
                        m = win[i + lo];
                    } else {
                        m = UINT64_MAX;
                        for (uint32_t n = lo; n <= hi; n++) m = std::min(m, key[i + n]);
                    }
                    if (m == UINT64_MAX || fixed + m - uint64_t(per_byte) * i >= cost) continue;
                    cost = fixed + m - uint64_t(per_byte) * i;
                    found = Found{op, lo, hi, m, &key};
                }
            };
            classes(std::min(max_lit, left), w.op + w.byte, w.byte, w.step, lit_key, win_lit, Op::Literal);
            if (run[i] > 1)
                classes(std::min({max_run, run[i], left}), w.op + 2 * w.byte, 0, w.step, best, win_best, Op::Run);
            if (same[i]) {
                // A skip writes nothing, but in the player's fast loop it
                // still takes one step.
                uint64_t base = w.op + w.step + w.byte;
                classes(std::min(64u, same[i]), base, 0, 0, best, win_best, Op::Skip);
                // Long skips: the longest, and one or two blocks (a
                // stretch cut at another block needs an operation more).
                uint32_t longest = std::min(64u, same[i] / 64);
                for (uint32_t k : {1u, 2u, longest - 1, longest})
                    if (k >= 1 && k <= longest && base + best[i + 64 * k] < cost) {
                        cost = base + best[i + 64 * k];
                        pick = Choice{Op::LongSkip, uint16_t(k)};
                        found.reset();
                    }
            }
            if (found)
                for (uint32_t n = found->lo; n <= found->hi; n++)
                    if ((*found->key)[i + n] == found->m) {
                        pick = Choice{found->op, uint16_t(n)};
                        break;
                    }
            best[i] = cost;
            choice[i] = pick;
            lit_key[i] = cost + uint64_t(w.byte) * i;
            win_lit[i] = lit_key[i];
            win_best[i] = best[i];
            for (uint32_t j = i + 1; j < i + 16 && j <= len; j++) {
                win_lit[i] = std::min(win_lit[i], lit_key[j]);
                win_best[i] = std::min(win_best[i], best[j]);
            }
        }
        return best[0];
    }
};

// Both planar streams, plane after plane; `cost` receives the player's cost.
Bytes planar_stream(const uint8_t* ref, const uint8_t* planar, bool delta, const Weights& w, uint64_t* cost) {
    PlaneCoder pc{delta ? 64u : 128u, delta ? 64u : 127u, w, {}, {}, {}, {}, {}, {}, {}};
    Bytes out;
    uint64_t total = 0;
    for (int p = 0; p < 4; p++) {
        const uint8_t* a = ref ? ref + p * kPlane : nullptr;
        const uint8_t* s = planar + p * kPlane;
        total += pc.plan(a, s, kPlane);
        for (uint32_t i = 0; i < kPlane;) {
            Choice c = pc.choice[i];
            switch (c.op) {
            case Op::Literal:
                out.push_back(delta ? uint8_t(0xC0 | (c.n - 1)) : uint8_t(-int(c.n)));
                out.insert(out.end(), s + i, s + i + c.n);
                i += c.n;
                break;
            case Op::Run:
                out.push_back(delta ? uint8_t(0x80 | (c.n - 1)) : uint8_t(c.n));
                out.push_back(s[i]);
                i += c.n;
                break;
            case Op::Skip:
                out.push_back(uint8_t(c.n - 1));
                i += c.n;
                break;
            case Op::LongSkip:
                out.push_back(uint8_t(0x40 | (c.n - 1)));
                i += 64 * c.n;
                break;
            }
        }
    }
    if (cost) *cost = total;
    return out;
}

}  // namespace

Bytes EncodeRLL4(const uint8_t* planar) { return planar_stream(nullptr, planar, false, kPlayer, nullptr); }

Bytes EncodeDelta4(const uint8_t* ref, const uint8_t* planar) {
    return planar_stream(ref, planar, true, kPlayer, nullptr);
}

namespace {

bool is_planar(uint16_t k) {
    return k == 0 || k == 1 || k == 2 || k == 4 || k == 5 || k == 6 || (k >= 0x4004 && k <= 0x4006);
}
bool is_direct(uint16_t k) { return k >= 0x4000 && k <= 0x4002; }

// What the player holds when a frame comes. Nothing is known at the start
// of a pass: the next pass finds the last pass's leftovers there.
struct Model {
    std::optional<Bytes> linear;    // linear frame buffer (kinds 0-2)
    std::optional<Bytes> pages[2];  // planar pages
    int shown = 0;
    std::optional<Bytes> screen;    // mode 13h screen (direct kinds)
};

}  // namespace

void check_kinds(const std::vector<uint16_t>& kinds) {
    bool planar = false, direct = false;
    for (uint16_t k : kinds) {
        if (is_planar(k)) {
            planar = true;
        } else if (is_direct(k)) {
            direct = true;
        } else {
            std::ostringstream e;
            e << "kind not written by the encoder: " << std::hex << std::uppercase << k;
            throw EncodeError(e.str());
        }
    }
    if (planar && direct) throw EncodeError("direct kinds (4000-4002) cannot share a movie with planar ones");
    if (!planar && !direct) throw EncodeError("no kinds to choose from");
}

Bytes EncodeMovie(const std::vector<Picture>& frames, const Options& opt, std::vector<uint16_t>* chosen,
                  std::vector<uint32_t>* shown_ms) {
    if (frames.empty()) throw EncodeError("no pictures to encode");
    check_kinds(opt.kinds);
    if (!opt.durations_ms.empty() && opt.durations_ms.size() != frames.size())
        throw EncodeError("one display time is needed for each picture");

    struct Rec {
        uint16_t kind;
        Bytes data;
        bool pal;
    };
    std::vector<Rec> recs;
    Model m;
    const std::array<uint8_t, 768>* last_pal = nullptr;
    for (size_t f = 0; f < frames.size(); f++) {
        const Picture& pic = frames[f];
        if (pic.pixels.size() != kImage) throw EncodeError("a picture is not 320 x 200");
        const uint8_t* img = pic.pixels.data();
        Bytes planar_img = to_planar(img);
        int hidden = 1 - m.shown;
        bool pal = opt.palette && (!last_pal || *last_pal != pic.dac);
        uint32_t pal_len = pal ? 768 : 0;

        // The planar streams compete by what they cost the player; a kind
        // of another family only by size, and only when it is smaller.
        std::optional<Rec> best, stream;
        uint64_t stream_cost = 0;
        auto consider = [&](uint16_t kind, Bytes&& data) {
            if (data.size() + pal_len > kMaxLen) return;
            if (!best || data.size() < best->data.size()) best = Rec{kind, std::move(data), pal};
        };
        auto consider_stream = [&](uint16_t kind, const uint8_t* ref) {
            uint64_t cost = 0;
            Bytes data = planar_stream(ref, planar_img.data(), ref != nullptr, kPlayer, &cost);
            if (data.size() + pal_len > kMaxLen) {
                data = planar_stream(ref, planar_img.data(), ref != nullptr, kSmallest, nullptr);
                cost = UINT64_MAX;
                if (data.size() + pal_len > kMaxLen) return;
            }
            if (!stream || cost < stream_cost) {
                stream = Rec{kind, std::move(data), pal};
                stream_cost = cost;
            }
        };
        for (uint16_t k : opt.kinds) {
            switch (k) {
            case 0: case 0x4000: consider(k, Bytes(img, img + kImage)); break;
            case 5: case 0x4005: consider(k, Bytes(planar_img)); break;
            case 1: case 0x4001: consider(k, EncodeRLL(img)); break;
            case 6: case 0x4006: consider_stream(k, nullptr); break;
            case 2:
                if (m.linear) consider(k, EncodeDelta(m.linear->data(), img));
                break;
            case 0x4002:
                if (m.screen) consider(k, EncodeDelta(m.screen->data(), img));
                break;
            case 4: case 0x4004:
                if (m.pages[hidden]) consider_stream(k, m.pages[hidden]->data());
                break;
            }
        }
        if (stream && (!best || stream->data.size() <= best->data.size())) best = std::move(stream);
        if (!best) {
            std::ostringstream e;
            e << "picture " << f + 1 << " fits none of the kinds asked for";
            throw EncodeError(e.str());
        }
        uint16_t k = best->kind;
        if (k <= 2) m.linear = Bytes(img, img + kImage);
        if (is_direct(k)) {
            m.screen = Bytes(img, img + kImage);
        } else {
            m.pages[hidden] = std::move(planar_img);
            m.shown = hidden;
        }
        if (pal) last_pal = &pic.dac;
        recs.push_back(std::move(*best));
    }

    // How long the player shows each record. Every frame is meant to start
    // at the sum of the display times before it; each one's time is rounded
    // from where the movie then stands, so rounding never adds up over the
    // movie. The planar kinds count in whole milliseconds, at most 65535;
    // kinds 0-3 in steps of 30 ms, at most 2184 steps (the player works a
    // stamps' difference times 30 out in 16 bits), and the last record of
    // the file is shown for none.
    size_t n = recs.size();
    auto stamped = [&](size_t i) { return (recs[i].kind & 0xFF) < 4; };
    std::vector<uint32_t> shown(n);
    double due = 0;      // where the next frame is meant to start
    uint64_t at = 0;     // where it starts with the times so far
    for (size_t i = 0; i < n; i++) {
        due += opt.durations_ms.empty() ? double(opt.frame_ms) : std::max(0.0, opt.durations_ms[i]);
        double want = std::max(0.0, due - double(at));
        if (!stamped(i)) shown[i] = uint32_t(std::min(want + 0.5, 65535.0));
        else if (i + 1 < n) shown[i] = 30 * uint32_t(std::min(want / 30 + 0.5, 2184.0));
        at += shown[i];
    }
    // Time fields, worked from the end: a stamped record's stamp lies its
    // steps before the next record's field, whatever that record's kind.
    std::vector<uint16_t> time(n);
    bool all_stamped = true;
    for (size_t i = n; i-- > 0;) {
        if (!stamped(i)) {
            time[i] = uint16_t(shown[i]);
            all_stamped = false;
        } else {
            time[i] = i + 1 < n ? uint16_t(time[i + 1] - shown[i] / 30) : 0;
        }
    }
    if (all_stamped) {
        uint16_t base = time[0];
        for (auto& t : time) t = uint16_t(t - base);
    }

    Bytes out;
    for (size_t i = 0; i < n; i++) {
        const Rec& r = recs[i];
        uint16_t type = uint16_t(r.kind | (r.pal ? 0x8000 : 0));
        put16(out, time[i]);
        put16(out, type);
        put16(out, uint32_t(r.data.size() + (r.pal ? 768 : 0)));
        out.insert(out.end(), r.data.begin(), r.data.end());
        if (r.pal) out.insert(out.end(), frames[i].dac.begin(), frames[i].dac.end());
        if (chosen) chosen->push_back(r.kind);
        if (shown_ms) shown_ms->push_back(shown[i]);
    }
    return out;
}

bool parse_kinds(const std::string& text, std::vector<uint16_t>& out) {
    out.clear();
    if (text == "linear") out = {0, 1, 2};
    else if (text == "planar") out = {4, 5, 6};
    else if (text == "direct") out = {0x4000, 0x4001, 0x4002};
    else if (text == "timed") out = {0x4004, 0x4005, 0x4006};
    if (!out.empty()) return true;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        char* end = nullptr;
        unsigned long v = strtoul(item.c_str(), &end, 16);
        if (item.empty() || *end || v > 0xFFFF) return false;
        out.push_back(uint16_t(v));
    }
    return !out.empty();
}

}  // namespace rux
