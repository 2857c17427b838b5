// Helpers for the RUX tests: records by hand, real pictures through FFmpeg,
// and the pictures a headless run captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ruxenc/ruxenc.h"
#include "test_display_support.h"
#include "test_support.h"

namespace vt {

// One RUX record: header and data (palette included by the caller).
inline std::string rux_record(uint16_t time, uint16_t type, const std::string& data) {
    std::string r;
    auto put = [&](uint16_t v) {
        r += char(v & 0xFF);
        r += char(v >> 8);
    };
    put(time);
    put(type);
    put(uint16_t(data.size()));
    return r + data;
}
inline std::string bytes_str(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A flat picture: every pixel index c.
inline std::vector<uint8_t> flat_picture(uint8_t c) { return std::vector<uint8_t>(64000, c); }

// Frames first .. first + count - 1 (from 0) of a corpus movie, as FFmpeg
// decodes them; empty (with a failure) when FFmpeg or the corpus is missing.
inline std::vector<rux::Picture> ffmpeg_frames(const std::string& corpus_file, int first, int count,
                                               const fs::path& dir) {
    std::vector<rux::Picture> out;
    fs::path corpus = corpus_dir();
    if (corpus.empty()) {
        ADD_FAILURE() << "corpus not found (../shared/corpus or $VIMBREL_CORPUS)";
        return out;
    }
    fs::create_directories(dir);
    std::string cmd = "ffmpeg -nostdin -v error -i '" + (corpus / corpus_file).string() +
                      "' -vf 'select=between(n\\," + std::to_string(first) + "\\," +
                      std::to_string(first + count - 1) + ")' -vsync 0 -f image2 -c:v png '" +
                      (dir / "%05d.png").string() + "'";
    if (sh(cmd) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << cmd;
        return out;
    }
    for (int i = 1; i <= count; i++) {
        char name[16];
        snprintf(name, sizeof name, "%05d.png", i);
        Png p;
        if (!read_png(dir / name, p) || p.w != 320 || p.h != 200 || p.rgb.size() > 768) {
            ADD_FAILURE() << "not a 320 x 200 indexed frame: " << name;
            return {};
        }
        rux::Picture pic;
        pic.pixels = p.pix;
        for (size_t k = 0; k < p.rgb.size(); k++) pic.dac[k] = uint8_t(p.rgb[k] >> 2);
        out.push_back(std::move(pic));
    }
    return out;
}

struct Shot {
    double ms = 0;
    std::string mode;
    std::vector<uint8_t> pix;
    std::vector<uint8_t> dac;  // 768 six-bit levels
};

inline std::vector<Shot> read_shots(const fs::path& cap) {
    std::vector<Shot> out;
    for (auto& f : read_frames(cap)) {
        Png p;
        if (!read_png(cap / f.file, p)) {
            ADD_FAILURE() << "unreadable capture " << f.file;
            return {};
        }
        Shot s;
        s.ms = std::stod(f.time_ms);
        s.mode = f.mode;
        s.pix = std::move(p.pix);
        s.dac = dac_levels(p);
        s.dac.resize(768, 0);
        out.push_back(std::move(s));
    }
    return out;
}

// One colour all over, as a viewer sees it.
inline bool uniform(const Shot& s) {
    const uint8_t* c0 = &s.dac[3 * s.pix[0]];
    for (uint8_t v : s.pix)
        if (memcmp(&s.dac[3 * v], c0, 3) != 0) return false;
    return true;
}

// The captured pictures from the first that shows `frames[0]` on, and the
// number of pictures before it (each of them one colour all over: the mode
// set, the planar set-up, a palette loaded first). A picture that is the
// same as the one before it in another layout (a snapshot's linear view) is
// the same for a viewer and left out.
inline std::vector<Shot> movie_shots(const std::vector<Shot>& all, const rux::Picture& first,
                                     const std::vector<uint8_t>& dac0, size_t* lead = nullptr) {
    size_t i = 0;
    while (i < all.size() && !(all[i].pix == first.pixels && all[i].dac == dac0)) {
        EXPECT_TRUE(uniform(all[i])) << "picture " << i + 1 << " before the first frame";
        i++;
    }
    if (lead) *lead = i;
    std::vector<Shot> out;
    for (; i < all.size(); i++) {
        if (!out.empty() && out.back().pix == all[i].pix && out.back().dac == all[i].dac) continue;
        out.push_back(all[i]);
    }
    return out;
}

struct RuxRun {
    RunResult r;
    std::vector<Shot> shots;
};

// Plays in `dir` headless with capture (and scripted input).
inline RuxRun play_rux(const TempDir& dir, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> a = {"--headless", "--capture", (dir / "cap").string(), "--time-limit", "600"};
    if (!input.empty()) {
        dir.write("input.txt", input);
        a.push_back("--input");
        a.push_back((dir / "input.txt").string());
    }
    a.insert(a.end(), args.begin(), args.end());
    RuxRun run{run_binary(a, dir.path), {}};
    run.shots = read_shots(dir / "cap");
    return run;
}

}  // namespace vt
