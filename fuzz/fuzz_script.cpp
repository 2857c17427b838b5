// A script run as `VIMBREL S.TXT`. Beside it in the work folder: two more
// scripts to LINK to (one links back), small FLC, FLI and RUX movies, and a
// small PCX and TGA picture.
// A comment line "#keys:" in the script lists keys pressed while it runs,
// one every 50 ms: b Backspace, e Enter, x Esc, s Space, r Right, any other
// character itself.
#include <string_view>

#include "ruxenc/ruxenc.h"
#include "fuzz_support.h"

namespace {
std::string key_events(std::string_view text) {
    size_t at = text.find("#keys:");
    if (at == std::string_view::npos) return {};
    std::string out;
    int n = 0;
    for (size_t i = at + 6; i < text.size() && n < 16; i++) {
        char c = text[i];
        if (c == '\r' || c == '\n') break;
        if (c == ' ' || c == '#' || c < 0x21 || c > 0x7E) continue;
        const char* name = c == 'b' ? "Backspace" : c == 'e' ? "Enter" : c == 'x' ? "Esc"
                         : c == 's' ? "Space" : c == 'r' ? "Right" : nullptr;
        n++;
        out += std::to_string(0.05 * n) + " key " + (name ? std::string(name) : std::string(1, c)) + "\n";
    }
    return out;
}

// A 4 x 3 picture of four colours, as PCX and as TGA.
const uint8_t kPixels[12] = {0, 1, 2, 3, 1, 2, 3, 0, 2, 3, 0, 1};

std::string small_pcx() {
    std::string f(128, '\0');
    f[0] = 0x0A, f[1] = 5, f[2] = 1, f[3] = 8;
    f[8] = 3, f[10] = 2;   // Xmax, Ymax
    f[65] = 1, f[66] = 4;  // one plane, 4 bytes a line
    f.append(reinterpret_cast<const char*>(kPixels), 12);
    f += '\x0C';
    std::string pal(768, '\0');
    for (int i = 0; i < 12; i++) pal[i] = char(i * 20);
    return f + pal;
}

std::string small_tga() {
    std::string f(18, '\0');
    f[1] = 1, f[2] = 1;          // colour-mapped
    f[5] = 4, f[7] = 24;         // four map entries of 24 bits
    f[12] = 4, f[14] = 3, f[16] = 8, f[17] = 0x20;
    for (int i = 0; i < 12; i++) f += char(i * 20);
    f.append(reinterpret_cast<const char*>(kPixels), 12);
    return f;
}

std::string small_rux() {
    std::vector<rux::Picture> frames(2);
    for (int k = 0; k < 2; k++) {
        frames[size_t(k)].pixels.assign(64000, uint8_t(3 + k));
        for (int i = 0; i < 768; i++) frames[size_t(k)].dac[size_t(i)] = uint8_t((i * (k + 2)) % 64);
    }
    rux::Options opt;
    rux::Bytes m = rux::EncodeMovie(frames, opt);
    return std::string(m.begin(), m.end());
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fz::enter_work_folder();  // the script names its files relative to it
    fz::put_file("M.FLC", fz::small_movie(true));
    fz::put_file("M.FLI", fz::small_movie(false));
    fz::put_file("A.TXT", "M.FLC L1 H0.01\r\n# the end\r\n");
    fz::put_file("B.TXT", "M.FLI L1\nLINK S\n");
    fz::put_file("P.PCX", small_pcx());
    fz::put_file("P.TGA", small_tga());
    fz::put_file("M.RUX", small_rux());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    fz::put_file("S.TXT", data, size);
    host::Config cfg = fz::headless(2);
    // Without expanded memory: mapping its pages for every frame took a third
    // of the time, and the memory layouts are the file targets' business.
    cfg.ems_kb = 0;
    std::string keys = key_events({reinterpret_cast<const char*>(data), size});
    if (!keys.empty()) cfg = fz::with_input(cfg, keys);
    fz::run_program(cfg, {"S.TXT"});
    if (!keys.empty()) fz::clear_work_folder({"M.FLC", "M.FLI", "A.TXT", "B.TXT", "S.TXT", "P.PCX", "P.TGA", "M.RUX"});
    return 0;
}
