// A small FLI/FLC writer for the tests: frame 1 as BRUN, later frames as
// line deltas, palettes where they change, and the ring frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// write_movie looks up palettes[i] for frame i and falls back to the last entry past the end, so
// one palette serves every frame. It needs at least one frame and one palette: it takes the frame
// index modulo the frame count and reads recs[0].
struct MovieSpec {
    bool flc = true;
    int width = 320, height = 200;
    int32_t speed = 5;                       // 1/70 s (FLI) or ms (FLC)
    std::vector<std::vector<uint8_t>> frames;  // width * height indices each
    std::vector<std::array<uint8_t, 768>> palettes;  // 6-bit levels, one per frame (or one)
    // When set, one extra record follows the last frame and carries the picture back to frame 0 as
    // a delta; the frame count in the header leaves it out.
    bool ring = true;
};

// Writes low byte first and drops bits above 16, so 0x1234 becomes 0x34, 0x12.
inline void put16(std::string& s, uint32_t v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
inline void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
// Overwrites four bytes in place, low byte first, so s must already hold at + 4 bytes; write_movie
// uses it to patch the header once the records are built.
inline void set32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

inline uint32_t rd32_of(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(s[at + size_t(i)]);
    return v;
}

// The size field counts the 6-byte chunk header, so a 10-byte payload gives a size of 16.
inline std::string chunk(uint16_t type, const std::string& payload) {
    std::string c;
    put32(c, uint32_t(payload.size() + 6));
    put16(c, type);
    return c + payload;
}

// The 16-byte record header holds the total size, the magic, the chunk count and 8 zero bytes; an
// empty chunk list still gives a valid 16-byte record.
inline std::string frame_record(const std::vector<std::string>& chunks, uint16_t magic = 0xF1FA) {
    std::string body;
    for (auto& c : chunks) body += c;
    std::string f;
    put32(f, uint32_t(body.size() + 16));
    put16(f, magic);
    put16(f, uint16_t(chunks.size()));
    f += std::string(8, '\0');
    return f + body;
}

// One packet: skip 0, count 0 for all 256 colours. levels256 scales 6-bit levels to 8 bits for the
// FLC chunk (63 becomes 252); otherwise the 6-bit levels go out as they are.
inline std::string palette_payload(const std::array<uint8_t, 768>& pal, bool levels256) {
    std::string p;
    put16(p, 1);
    p += char(0);
    p += char(0);  // 256 colours
    for (uint8_t v : pal) p += char(levels256 ? uint8_t(v << 2) : v);
    return p;
}

// Each line is a packet-count byte followed by packets. A positive count repeats the next byte,
// and a negative count copies that many literal bytes. Only the low 8 bits of the count are
// stored.
inline std::string brun_payload(const std::vector<uint8_t>& px, int w, int h) {
    std::string p;
    for (int y = 0; y < h; y++) {
        const uint8_t* l = px.data() + size_t(y) * w;
        std::string line;
        int packets = 0, x = 0;
        while (x < w) {
            int r = 1;
            while (x + r < w && l[x + r] == l[x] && r < 127) r++;
            if (r >= 3) {
                line += char(r);
                line += char(l[x]);
                x += r;
            } else {
                int n = 0;
                // A literal stops where three equal bytes begin, so they get a run packet of their
                // own, and it holds at most 128 bytes so -n fits a signed byte.
                while (x + n < w && n < 128) {
                    int rr = 1;
                    while (x + n + rr < w && l[x + n + rr] == l[x + n] && rr < 3) rr++;
                    if (rr >= 3) break;
                    n++;
                }
                line += char(-n);
                line.append(reinterpret_cast<const char*>(l + x), size_t(n));
                x += n;
            }
            packets++;
        }
        p += char(packets & 0xFF);
        p += line;
    }
    return p;
}

// Byte line delta (type 12) from `a` to `b`; empty when nothing changed.
inline std::string lc_payload(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h) {
    // y0 and y1 are the first and last rows with any change; the inner loop breaks at a row's
    // first difference.
    int y0 = -1, y1 = -1;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            if (a[size_t(y) * w + x] != b[size_t(y) * w + x]) {
                if (y0 < 0) y0 = y;
                y1 = y;
                break;
            }
    // Unchanged lines between y0 and y1 are still written, each with a packet count of 0.
    if (y0 < 0) return {};
    std::string p;
    put16(p, uint32_t(y0));
    put16(p, uint32_t(y1 - y0 + 1));
    for (int y = y0; y <= y1; y++) {
        const uint8_t* la = a.data() + size_t(y) * w;
        const uint8_t* lb = b.data() + size_t(y) * w;
        std::string line;
        int packets = 0, x = 0, last = 0;
        while (x < w) {
            if (la[x] == lb[x]) {
                x++;
                continue;
            }
            int n = 0;
            while (x + n < w && n < 127 && la[x + n] != lb[x + n]) n++;
            // The skip counts from the end of the previous packet; a skip over 255 is split into
            // empty (255, 0) packets, so 600 becomes (255, 0), (255, 0), (90, n).
            int skip = x - last;
            while (skip > 255) {
                line += char(255);
                line += char(0);
                packets++;
                skip -= 255;
            }
            line += char(skip);
            line += char(n);
            line.append(reinterpret_cast<const char*>(lb + x), size_t(n));
            packets++;
            x += n;
            last = x;
        }
        p += char(packets);
        p += line;
    }
    return p;
}

inline std::string write_movie(const MovieSpec& m) {
    // 128 zero bytes reserve the header, which is filled in after the records are joined.
    std::string out(128, '\0');
    std::vector<std::string> recs;
    size_t n = m.frames.size();
    auto pal_of = [&](size_t i) -> const std::array<uint8_t, 768>& {
        return m.palettes[i < m.palettes.size() ? i : m.palettes.size() - 1];
    };
    size_t total = m.ring ? n + 1 : n;
    for (size_t i = 0; i < total; i++) {
        // With ring, i == n maps to 0, so the last record is the delta from frames[n - 1] to
        // frames[0] and compares their palettes.
        size_t cur = i % n;
        std::vector<std::string> chunks;
        // A palette chunk goes in the first record and wherever a frame's palette differs from the
        // previous one's: type 4 with 8-bit levels for FLC, type 11 with 6-bit levels for FLI.
        if (i == 0 || pal_of(cur) != pal_of(i - 1))
            chunks.push_back(chunk(m.flc ? 4 : 11, palette_payload(pal_of(cur), m.flc)));
        if (i == 0) {
            chunks.push_back(chunk(15, brun_payload(m.frames[0], m.width, m.height)));
        } else {
            std::string d = lc_payload(m.frames[i - 1], m.frames[cur], m.width, m.height);
            // An unchanged frame gives a record with no delta chunk.
            if (!d.empty()) chunks.push_back(chunk(12, d));
        }
        recs.push_back(frame_record(chunks));
    }
    for (auto& r : recs) out += r;
    // The size at offset 0 includes the header.
    set32(out, 0, uint32_t(out.size()));
    out[4] = char(0x11 + (m.flc ? 1 : 0));
    out[5] = char(0xAF);
    out[6] = char(n & 0xFF);
    out[7] = char(n >> 8);
    out[8] = char(m.width & 0xFF);
    out[9] = char(m.width >> 8);
    out[10] = char(m.height & 0xFF);
    out[11] = char(m.height >> 8);
    out[12] = 8;
    out[14] = 3;
    if (m.flc) {
        // FLC stores the 32-bit speed, then the offsets of the first record (just past the
        // 128-byte header) and the second record.
        set32(out, 16, uint32_t(m.speed));
        set32(out, 80, 128);
        set32(out, 84, uint32_t(128 + recs[0].size()));
    } else {
        out[16] = char(m.speed & 0xFF);
        out[17] = char((m.speed >> 8) & 0xFF);
    }
    return out;
}

// n frames of w x h: frame k shows a band whose colour is k + 1 on a grey
// background, on a palette where index i is (i, 63 - i, i / 2) & 63.
inline MovieSpec simple_movie(bool flc, int n, int w = 320, int h = 200, int32_t speed = 5) {
    MovieSpec m;
    m.flc = flc;
    m.width = w;
    m.height = h;
    m.speed = speed;
    std::array<uint8_t, 768> pal{};
    for (int i = 0; i < 256; i++) {
        pal[3 * i] = uint8_t(i & 63);
        pal[3 * i + 1] = uint8_t((63 - i) & 63);
        pal[3 * i + 2] = uint8_t((i / 2) & 63);
    }
    m.palettes.push_back(pal);
    for (int k = 0; k < n; k++) {
        std::vector<uint8_t> f(size_t(w) * h, 200);
        // Bands are h / (n + 1) rows, at least 1. With h = 200 and n = 3, frame k paints rows 50k
        // to 50k + 49 with k + 1 on index 200, and rows past h are skipped.
        int band = (h / (n + 1)) > 0 ? h / (n + 1) : 1;
        for (int y = k * band; y < (k + 1) * band && y < h; y++)
            for (int x = 0; x < w; x++) f[size_t(y) * w + x] = uint8_t(k + 1);
        m.frames.push_back(std::move(f));
    }
    return m;
}

}  // namespace vt
