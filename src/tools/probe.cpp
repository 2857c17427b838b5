/*
 * Identifies a file from its extension together with its leading bytes, then walks its structure
 * through a bounds-checked View and gathers what it finds into JSON. probe_file reads the whole
 * file, picks one walker (FLI/FLC, RUX, GIF, PCX, TGA or script), and marks the result truncated
 * when any read fell past the end. expand_spec turns a DOS-style specification into paths through
 * the host's findfirst and findnext, and the script walker uses it to check the files a script
 * names.
 */
#include "probe.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "../host/dos.h"

using nlohmann::json;

namespace tools {

namespace {

// Bounds-checked little-endian reads: a field past the end reads as 0 and
// marks the view as short.
struct View {
    // b is held by reference, so the vector must outlive the view; short_read is mutable so that
    // the const readers can flag an out-of-range read.
    const std::vector<uint8_t>& b;
    mutable bool short_read = false;
    size_t size() const { return b.size(); }
    // pos is checked against the size first, so pos + n is never formed: with size 10, pos 8 and n
    // 4 the test is 4 <= 2, which is false.
    bool has(size_t pos, size_t n) const { return pos <= b.size() && n <= b.size() - pos; }
    uint32_t u8(size_t p) const { return has(p, 1) ? b[p] : (short_read = true, 0u); }
    uint32_t u16(size_t p) const {
        if (!has(p, 2)) return short_read = true, 0u;
        return uint32_t(b[p] | (b[p + 1] << 8));
    }
    uint32_t u32(size_t p) const {
        if (!has(p, 4)) return short_read = true, 0u;
        return uint32_t(b[p]) | uint32_t(b[p + 1]) << 8 | uint32_t(b[p + 2]) << 16 |
               uint32_t(b[p + 3]) << 24;
    }
};

// Appends the whole file to out in 64 KiB reads; on failure err gets the C library's text for
// errno.
bool read_all(const std::string& path, std::vector<uint8_t>& out, std::string& err) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        err = strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out.insert(out.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    if (!ok) err = strerror(errno);
    fclose(f);
    return ok;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 32);
    return s;
}

const char* chunk_name(uint32_t type) {
    switch (type) {
    case 4: return "COLOR_256";
    case 7: return "DELTA_FLC";
    case 11: return "COLOR_64";
    case 12: return "DELTA_FLI";
    case 13: return "BLACK";
    case 15: return "BYTE_RUN";
    case 16: return "COPY";
    case 18: return "PSTAMP";
    }
    return "unknown";
}

// FLI and FLC: the header, then every frame record the file holds.
void probe_flic(const View& v, json& j) {
    // Any magic other than AF12h is taken as FLI; probe_file calls this only for AF11h or AF12h.
    uint32_t magic = v.u16(4);
    bool flc = magic == 0xAF12;
    j["format"] = flc ? "FLC" : "FLI";
    j["version"] = flc ? "AF12h (FLC, 256-level palette, any size)" : "AF11h (FLI, 64-level palette, 320 x 200)";
    uint32_t frames = v.u16(6);
    j["size_in_header"] = int32_t(v.u32(0));
    j["width"] = v.u16(8);
    j["height"] = v.u16(10);
    j["depth"] = v.u16(12);
    j["flags"] = v.u16(14);
    j["frames"] = frames;
    double fps = 0;
    if (flc) {
        // FLC speed is 32-bit milliseconds per frame and FLI speed is 16-bit units of 1/70 s: 50
        // ms gives 20 frames/s, and an FLI speed of 5 gives 14.
        int32_t ms = int32_t(v.u32(16));
        j["speed"] = {{"value", ms}, {"unit", "ms"}};
        if (ms > 0) fps = 1000.0 / ms;
    } else {
        uint32_t s = v.u16(16);
        j["speed"] = {{"value", s}, {"unit", "1/70 s"}};
        if (s > 0) fps = 70.0 / s;
    }
    j["fps"] = std::round(fps * 1000) / 1000;  // 0: as fast as the frames decode
    size_t pos = 128;
    // A record of type F100h right after the 128-byte header, at least 16 bytes long, is skipped
    // and reported as prefix_bytes.
    if (flc && v.u16(pos + 4) == 0xF100 && v.u32(pos) >= 16) {
        j["prefix_bytes"] = v.u32(pos);
        pos += v.u32(pos);
    }
    std::map<std::string, uint32_t> chunks;
    std::vector<uint32_t> palette_frames, odd_magic;
    uint32_t records = 0, empty = 0;
    bool cut = false;
    // Stops at the first offset that does not hold an F1FAh or F5FAh record, or after 65536
    // records.
    while (v.has(pos, 16) && records < 0x10000) {
        uint32_t size = v.u32(pos);
        uint32_t fmagic = v.u16(pos + 4);
        if (fmagic != 0xF1FA && fmagic != 0xF5FA) break;  // no frame record here
        records++;
        if (fmagic != 0xF1FA) odd_magic.push_back(records);
        uint32_t nchunks = v.u16(pos + 6);
        if (nchunks == 0) empty++;
        // A size below 16 still spans the 16-byte record header, so the chunk walk gets a sane
        // end.
        size_t end = pos + std::max<uint32_t>(size, 16);
        if (!v.has(pos, end - pos)) cut = true;
        size_t c = pos + 16;
        bool palette = false;
        for (uint32_t k = 0; k < nchunks && v.has(c, 6) && c < end; k++) {
            uint32_t csize = v.u32(c), type = v.u16(c + 4);
            chunks[std::to_string(type) + " " + chunk_name(type)]++;
            if (type == 4 || type == 11) palette = true;
            // A chunk size under 6 would not move past its own header, so the walk stops.
            if (csize < 6) break;
            c += csize;
        }
        if (palette) palette_frames.push_back(records);
        // Likewise, a record size under 16, and zero above all, would loop in place.
        if (size < 16) break;
        pos += size;
    }
    j["frame_records"] = records;
    j["ring_frame"] = frames > 0 && records > frames;
    j["empty_frames"] = empty;
    j["chunks"] = chunks;
    j["palette_changes"] = palette_frames.size();
    j["palette_frames"] = palette_frames;
    if (!odd_magic.empty()) j["records_with_other_magic"] = odd_magic;
    if (cut) j["truncated"] = true;
    // Counts leftover bytes that do not start a frame record; skipped when the last record ran
    // past the end, since pos then lies beyond the file.
    if (pos < v.size() && !cut) j["bytes_after_frames"] = v.size() - pos;
}

// RUX: records back to back, no file header.
void probe_rux(const View& v, json& j) {
    j["format"] = "RUX";
    j["version"] = "RUX records (320 x 200, planar or linear kinds)";
    j["width"] = 320;
    j["height"] = 200;
    std::map<std::string, uint32_t> kinds;
    uint32_t records = 0, palettes = 0;
    std::vector<uint32_t> palette_frames;
    size_t pos = 0;
    bool cut = false;
    std::set<uint32_t> delays;  // ms from each frame to the next
    uint32_t last_stamp = 0;
    bool stamped = false;
    while (v.has(pos, 6) && records < 0x100000) {
        uint32_t time = v.u16(pos), type = v.u16(pos + 2), len = v.u16(pos + 4);
        records++;
        // Kinds 0 to 3 carry 30 ms time stamps, the others their own delay.
        if ((type & 0xFF) <= 3) {
            // Consecutive stamps 4 and 6 give (6 - 4) * 30 = 60 ms; the first stamped record gives
            // no delay.
            if (stamped) delays.insert((time - last_stamp) * 30 & 0xFFFF);
            last_stamp = time;
            stamped = true;
        } else {
            delays.insert(time);
        }
        char k[16];
        // The key keeps type bits 0 to 7 and bit 14 and drops the 8000h palette bit: type 8041h
        // counts as kind 41.
        snprintf(k, sizeof k, "%X", type & 0x40FF);
        kinds[k]++;
        if (type & 0x8000) {
            palettes++;
            palette_frames.push_back(records);
        }
        if (!v.has(pos + 6, len)) cut = true;
        pos += 6 + size_t(len);
    }
    j["frames"] = records;
    // A single distinct delay gives both speed and fps: 60 ms gives round(1e6 / 60) / 1000 =
    // 16.667, and 0 ms gives 0. Several delays give only their range.
    if (delays.size() == 1) {
        uint32_t ms = *delays.begin();
        j["speed"] = {{"value", ms}, {"unit", "ms"}};
        j["fps"] = ms ? std::round(1e6 / ms) / 1000 : 0.0;
    } else if (!delays.empty()) {
        j["speed"] = {{"value", "varies"}, {"unit", "ms"}, {"from", *delays.begin()}, {"to", *delays.rbegin()}};
    }
    j["record_kinds"] = kinds;
    j["palette_changes"] = palettes;
    j["palette_frames"] = palette_frames;
    // An end off the file size, whether past it or with fewer than 6 bytes left, counts as
    // truncated; an empty file has no records and does not.
    if (cut || (pos != v.size() && records)) j["truncated"] = true;
}

void probe_gif(const View& v, json& j) {
    j["format"] = "GIF";
    j["version"] = std::string(v.b.begin() + 3, v.b.begin() + 6);
    j["width"] = v.u16(6);
    j["height"] = v.u16(8);
    uint32_t field = v.u8(10);
    // Bit 7 of the packed field flags a global table of 2^(n+1) entries, with n taken from the low
    // 3 bits: F7h gives 256.
    uint32_t global = (field & 0x80) ? 1u << ((field & 7) + 1) : 0;
    j["global_colours"] = global;
    size_t pos = 13 + 3 * size_t(global);
    uint32_t images = 0, interlaced = 0, locals = 0, extensions = 0, first_colours = global;
    int min_code = -1;
    while (v.has(pos, 1)) {
        uint32_t b = v.u8(pos);
        // 3Bh is the trailer, 21h an extension introducer and 2Ch an image descriptor; any other
        // byte ends the walk.
        if (b == 0x3B) break;
        if (b == 0x21) {
            extensions++;
            pos += 2;
        } else if (b == 0x2C) {
            images++;
            // In the image descriptor's packed byte, 40h flags interlace and 80h a local table
            // sized like the global one.
            uint32_t f = v.u8(pos + 9);
            if (f & 0x40) interlaced++;
            pos += 10;
            if (f & 0x80) {
                locals++;
                uint32_t n = 1u << ((f & 7) + 1);
                if (images == 1) first_colours = n;
                pos += 3 * size_t(n);
            }
            if (min_code < 0) min_code = int(v.u8(pos));
            pos++;
        } else {
            break;
        }
        // Each sub-block is a length byte followed by that many bytes; a zero length ends the
        // blocks of one extension or image.
        while (v.has(pos, 1)) {  // data sub-blocks
            uint32_t n = v.u8(pos);
            pos += 1 + n;
            if (n == 0) break;
        }
    }
    // The first image's local table size wins when present; otherwise the global table size is
    // used.
    j["colours"] = first_colours;
    j["images"] = images;
    j["interlaced_images"] = interlaced;
    j["local_colour_tables"] = locals;
    j["extensions"] = extensions;
    if (min_code >= 0) j["lzw_minimum_code_size"] = min_code;
}

void probe_pcx(const View& v, json& j) {
    j["format"] = "PCX";
    j["version"] = v.u8(1);
    j["encoding"] = v.u8(2) == 1 ? "run-length" : "other";
    uint32_t bpp = v.u8(3), planes = v.u8(65);
    // The window is inclusive, so xmin 0 and xmax 319 give width 320.
    int w = int(v.u16(8)) - int(v.u16(4)) + 1, h = int(v.u16(10)) - int(v.u16(6)) + 1;
    j["width"] = w;
    j["height"] = h;
    j["window"] = {v.u16(4), v.u16(6), v.u16(8), v.u16(10)};
    j["bits_per_pixel"] = bpp;
    j["planes"] = planes;
    j["bytes_per_line"] = v.u16(66);
    // A VGA palette is a 0Ch byte plus 768 bytes at the end, looked for only when there is also
    // room for the 128-byte header.
    bool vga = v.size() >= 769 + 128 && v.u8(v.size() - 769) == 0x0C;
    j["vga_palette"] = vga;
    // Bits over all planes: 8 gives 256 colours and 24 true colour; other totals above 8 get no
    // colours entry.
    uint32_t bits = bpp * planes;
    if (bits == 24) j["colours"] = "true colour (24-bit)";
    else if (bits > 0 && bits <= 8) j["colours"] = 1u << bits;
}

void probe_tga(const View& v, json& j) {
    j["format"] = "TGA";
    uint32_t type = v.u8(2);
    static const std::map<uint32_t, const char*> kinds = {
        {0, "no image"}, {1, "colour-mapped"}, {2, "true colour"}, {3, "grey"},
        {9, "colour-mapped, run-length"}, {10, "true colour, run-length"}, {11, "grey, run-length"}};
    auto k = kinds.find(type);
    j["image_type"] = type;
    j["version"] = k != kinds.end() ? k->second : "unknown type";
    j["id_length"] = v.u8(0);
    j["colour_map"] = {{"present", v.u8(1) == 1}, {"first", v.u16(3)}, {"length", v.u16(5)},
                       {"entry_bits", v.u8(7)}};
    j["width"] = v.u16(12);
    j["height"] = v.u16(14);
    uint32_t bits = v.u8(16), desc = v.u8(17);
    j["bits_per_pixel"] = bits;
    // Descriptor bit 5 set means top and bit 4 set means right; the low 4 bits hold the alpha
    // bits.
    j["origin"] = std::string((desc & 0x20) ? "top" : "bottom") + ((desc & 0x10) ? "-right" : "-left");
    j["alpha_bits"] = desc & 15;
    if (type == 1 || type == 9) j["colours"] = v.u16(5);
    else if (type == 3 || type == 11) j["colours"] = bits == 8 ? 256u : 0u;
    else if (type == 2 || type == 10) j["colours"] = "true colour (" + std::to_string(bits) + "-bit)";
}

bool script_target_exists(const std::string& spec) { return !expand_spec(spec).empty(); }

// Lists each non-blank line: LOOP with its count, LINK with its target, anything else as a file
// with parameters, and whether each named file is found.
void probe_script(const View& v, json& j) {
    j["format"] = "script";
    json lines = json::array();
    std::string text;
    for (uint8_t c : v.b) {
        if (c == 0x1A) break;  // Ctrl-Z ends a DOS text file
        if (c != '\r') text += char(c);
    }
    size_t start = 0;
    int number = 0, missing = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        number++;
        // number already counts this line even when it is blank or only a comment; everything from
        // # onward is dropped and the rest is trimmed of blanks and tabs.
        std::string body = line.substr(0, line.find('#'));
        size_t b = body.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        body = body.substr(b);
        size_t e = body.find_last_not_of(" \t");
        body = body.substr(0, e + 1);
        // A name in double quotes may hold blanks.
        size_t close = body[0] == '"' ? body.find('"', 1) : std::string::npos;
        // With a closing quote, the word lies between the quotes and the rest starts after them:
        // "MY FILE.FLC" 2 gives MY FILE.FLC and 2. An unclosed quote stays part of a plain word.
        size_t sp = close != std::string::npos ? close + 1 : body.find_first_of(" \t");
        std::string word = close != std::string::npos ? body.substr(1, close - 1) : body.substr(0, sp);
        size_t r = sp == std::string::npos ? std::string::npos : body.find_first_not_of(" \t", sp);
        std::string rest = r == std::string::npos ? "" : body.substr(r);
        json l = {{"line", number}};
        if (upper(word) == "LOOP") {
            l["command"] = "LOOP";
            l["count"] = rest.empty() ? "until a key" : rest;
        } else if (upper(word) == "LINK") {
            l["command"] = "LINK";
            l["file"] = rest;
            std::string name = rest;
            // A LINK target without an extension is looked for as .TXT while file keeps the name
            // as written, so NEXT is checked as NEXT.TXT.
            if (program_extension(name).empty()) name += ".TXT";
            l["exists"] = script_target_exists(name);
            if (!l["exists"]) missing++;
        } else {
            l["file"] = word;
            l["parameters"] = rest;
            l["exists"] = script_target_exists(word);
            if (!l["exists"]) missing++;
        }
        lines.push_back(l);
    }
    j["lines"] = lines;
    j["missing_files"] = missing;
}

}  // namespace

// Empty or over-long specifications give nothing. A specification with an extension goes to
// findfirst as is, wildcards included; one without an extension tries these extensions in order
// and lists only the first that matches anything.
std::vector<std::string> expand_spec(const std::string& spec) {
    std::vector<std::string> out;
    if (spec.empty() || spec.size() >= host::HMAXPATH) return out;
    char drive[host::HMAXDRIVE], dir[host::HMAXDIR], file[host::HMAXFILE], ext[host::HMAXEXT];
    char path[host::HMAXPATH];
    int flags = host::fnsplit(spec.c_str(), drive, dir, file, ext);
    host::ffblk fb;
    bool found = false;
    if (flags & host::EXTENSION) {
        found = host::findfirst(spec.c_str(), &fb, 0) == 0;
    } else {
        for (const char* e : {".RUX", ".FLI", ".TXT", ".TGA", ".GIF", ".PCX", ".FLC"}) {
            host::fnmerge(path, drive, dir, file, e);
            if ((found = host::findfirst(path, &fb, 0) == 0)) break;
        }
    }
    while (found) {
        char fname[host::HMAXFILE], fext[host::HMAXEXT];
        host::fnsplit(fb.ff_name, nullptr, nullptr, fname, fext);
        host::fnmerge(path, drive, dir, fname, fext);
        out.push_back(host::resolve_path(path));
        found = host::findnext(&fb) == 0;
    }
    return out;
}

std::string program_extension(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.find_last_of('.');
    // A dot before the last slash or backslash belongs to a folder name, so dir.v/FILE has no
    // extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return upper(path.substr(dot));
}

json probe_file(const std::string& path) {
    json j;
    j["file"] = path;
    std::vector<uint8_t> bytes;
    std::string err;
    struct stat st {};
    // err has text only when read_all failed; a failed stat, or a path that is not a regular file,
    // gets the fixed message.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !read_all(path, bytes, err)) {
        j["format"] = "unknown";
        j["error"] = err.empty() ? "not a regular file" : err;
        return j;
    }
    j["bytes"] = bytes.size();
    View v{bytes};
    std::string ext = program_extension(path);
    // A format needs both its extension and its bytes, except RUX and TXT, which go by extension
    // alone; an .FLI file with magic AF12h is probed as FLC.
    uint32_t magic = v.u16(4);
    if (bytes.size() >= 6 && (magic == 0xAF11 || magic == 0xAF12) && (ext == ".FLI" || ext == ".FLC"))
        probe_flic(v, j);
    else if (ext == ".RUX") probe_rux(v, j);
    else if (ext == ".GIF" && bytes.size() >= 6 && memcmp(bytes.data(), "GIF", 3) == 0) probe_gif(v, j);
    else if (ext == ".PCX" && bytes.size() >= 128 && bytes[0] == 0x0A) probe_pcx(v, j);
    else if (ext == ".TGA" && bytes.size() >= 18) probe_tga(v, j);
    else if (ext == ".TXT") probe_script(v, j);
    else j["format"] = "unknown";
    // A walker's own truncated flag stands; otherwise any past-end read sets it, including the
    // magic read on a file under 6 bytes.
    if (v.short_read && !j.contains("truncated")) j["truncated"] = true;
    return j;
}

}  // namespace tools
