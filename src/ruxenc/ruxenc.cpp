// RUX writer: greedy run/literal/skip coding of the four streams, and the
// choice of kind per frame from a model of what the player holds when the
// frame comes: the linear frame buffer, the two planar pages, the screen.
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
uint32_t byte_run(const uint8_t* p, uint32_t i, uint32_t end, uint32_t max) {
    uint32_t n = 1;
    while (i + n < end && n < max && p[i + n] == p[i]) n++;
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

Bytes EncodeRLL4(const uint8_t* planar) {
    Bytes out;
    for (int p = 0; p < 4; p++) {
        const uint8_t* s = planar + p * kPlane;
        uint32_t i = 0;
        while (i < kPlane) {
            uint32_t r = byte_run(s, i, kPlane, 127);
            if (r >= 3) {
                out.push_back(uint8_t(r));
                out.push_back(s[i]);
                i += r;
                continue;
            }
            uint32_t n = 0;
            while (i + n < kPlane && n < 128 && byte_run(s, i + n, kPlane, 3) < 3) n++;
            out.push_back(uint8_t(-int(n)));
            out.insert(out.end(), s + i, s + i + n);
            i += n;
        }
    }
    return out;
}

Bytes EncodeDelta4(const uint8_t* ref, const uint8_t* planar) {
    Bytes out;
    for (int p = 0; p < 4; p++) {
        const uint8_t* a = ref + p * kPlane;
        const uint8_t* s = planar + p * kPlane;
        uint32_t i = 0;
        while (i < kPlane) {
            if (a[i] == s[i]) {
                uint32_t n = 1;
                while (i + n < kPlane && a[i + n] == s[i + n]) n++;
                i += n;
                while (n >= 64) {
                    uint32_t k = n / 64 > 64 ? 64 : n / 64;
                    out.push_back(uint8_t(0x40 | (k - 1)));
                    n -= k * 64;
                }
                if (n) out.push_back(uint8_t(n - 1));
                continue;
            }
            uint32_t r = byte_run(s, i, kPlane, 64);
            if (r >= 3) {
                out.push_back(uint8_t(0x80 | (r - 1)));
                out.push_back(s[i]);
                i += r;
                continue;
            }
            uint32_t n = 0;
            while (i + n < kPlane && n < 64) {
                if (a[i + n] == s[i + n] && (i + n + 1 >= kPlane || a[i + n + 1] == s[i + n + 1])) break;
                if (byte_run(s, i + n, kPlane, 3) >= 3) break;
                n++;
            }
            out.push_back(uint8_t(0xC0 | (n - 1)));
            out.insert(out.end(), s + i, s + i + n);
            i += n;
        }
    }
    return out;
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

Bytes EncodeMovie(const std::vector<Picture>& frames, const Options& opt, std::vector<uint16_t>* chosen) {
    if (frames.empty()) throw EncodeError("no pictures to encode");
    bool planar = false, direct = false;
    for (uint16_t k : opt.kinds) {
        if (is_planar(k)) planar = true;
        else if (is_direct(k)) direct = true;
        else throw EncodeError("kind not written by the encoder: " + std::to_string(k));
    }
    if (planar && direct) throw EncodeError("direct kinds (4000h-4002h) cannot share a movie with planar ones");
    if (!planar && !direct) throw EncodeError("no kinds to choose from");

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

        std::optional<Rec> best;
        auto consider = [&](uint16_t kind, Bytes&& data) {
            if (data.size() + pal_len > kMaxLen) return;
            if (!best || data.size() < best->data.size()) best = Rec{kind, std::move(data), pal};
        };
        for (uint16_t k : opt.kinds) {
            switch (k) {
            case 0: case 0x4000: consider(k, Bytes(img, img + kImage)); break;
            case 5: case 0x4005: consider(k, Bytes(planar_img)); break;
            case 1: case 0x4001: consider(k, EncodeRLL(img)); break;
            case 6: case 0x4006: consider(k, EncodeRLL4(planar_img.data())); break;
            case 2:
                if (m.linear) consider(k, EncodeDelta(m.linear->data(), img));
                break;
            case 0x4002:
                if (m.screen) consider(k, EncodeDelta(m.screen->data(), img));
                break;
            case 4: case 0x4004:
                if (m.pages[hidden]) consider(k, EncodeDelta4(m.pages[hidden]->data(), planar_img.data()));
                break;
            }
        }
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

    // Time fields. Kinds 0-3 are shown for the next record's 30 ms stamp
    // minus their own, whatever the next record's kind; the others for their
    // own milliseconds. Worked from the end, every frame gets its time.
    // A time field holds at most 65535 ms, and the player works a stamps'
    // difference times 30 out in 16 bits, so a step is at most 2184.
    uint16_t ms = uint16_t(std::min(opt.frame_ms, 65535u));
    uint16_t step = uint16_t(std::min((ms + 15u) / 30, 65535u / 30));
    if (step == 0) step = 1;
    size_t n = recs.size();
    std::vector<uint16_t> time(n);
    bool all_stamped = true;
    for (size_t i = n; i-- > 0;) {
        if ((recs[i].kind & 0xFF) >= 4) {
            time[i] = ms;
            all_stamped = false;
        } else {
            time[i] = i + 1 < n ? uint16_t(time[i + 1] - step) : 0;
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
