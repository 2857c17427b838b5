// Writing RUX movies: the four streams and a whole movie from 320 x 200
// indexed pictures, each frame in an allowed kind that gives back its
// picture exactly: the planar byte streams coded and chosen for the least
// work in the player, the other kinds by size.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace rux {

using Bytes = std::vector<uint8_t>;

// 64000 linear bytes to four plane blocks of 16000, and back.
Bytes to_planar(const uint8_t* linear);
Bytes to_linear(const uint8_t* planar);

Bytes EncodeRLL(const uint8_t* img);                            // kind 1
Bytes EncodeDelta(const uint8_t* ref, const uint8_t* img);      // kind 2
// The planar kinds coded for the least work in the player; `cost` receives
// that work, by which a movie chooses between them.
Bytes EncodeRLL4(const uint8_t* planar, uint64_t* cost = nullptr);                        // kind 6
Bytes EncodeDelta4(const uint8_t* ref, const uint8_t* planar, uint64_t* cost = nullptr);  // kind 4

// The planar stream (kind 4 with a reference, kind 6 without) of the least
// cost where an operation costs `op`, each 16 bytes it writes a `step`
// more, and each byte of the stream `byte`; a skip costs as one step. Of
// equal costs, literals before runs before skips, the shortest first.
// EncodeDelta4 and EncodeRLL4 use the player's costs.
Bytes EncodePlanar(const uint8_t* ref, const uint8_t* planar, uint32_t op, uint32_t step, uint32_t byte,
                   uint64_t* cost = nullptr);

struct Picture {
    Bytes pixels;                     // 64000 indices, 320 per line
    std::array<uint8_t, 768> dac{};   // 6-bit levels
};

struct Options {
    // Kinds to choose from, with bit 14 for the direct and timed variants:
    // 0-2 linear, 4-6 planar, 4000h-4002h direct, 4004h-4006h timed.
    std::vector<uint16_t> kinds = {4, 5, 6};
    bool palette = true;     // palette on the first frame and where it changes
    uint32_t frame_ms = 70;  // display time of each frame
    // Display time of each picture in milliseconds, when they differ (a
    // movie's own timing); empty: frame_ms for every one.
    std::vector<double> durations_ms;
};

struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws EncodeError unless the kinds can be written together.
void check_kinds(const std::vector<uint16_t>& kinds);

// The movie; `chosen` receives the kind of each record, `shown_ms` the time
// the player shows it for at normal speed.
Bytes EncodeMovie(const std::vector<Picture>& frames, const Options& opt,
                  std::vector<uint16_t>* chosen = nullptr, std::vector<uint32_t>* shown_ms = nullptr);

// "linear", "planar", "direct", "timed", or a comma list of kinds in hex
// ("0,1,2", "4004,4006"); false when the text names none.
bool parse_kinds(const std::string& text, std::vector<uint16_t>& out);

}  // namespace rux
