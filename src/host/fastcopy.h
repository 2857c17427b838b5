// Large copies in pieces: glibc copies a block above a few KB with
// `rep movsb`, which some processors (AMD EPYC here) run at a fraction of
// the speed of the vector loop it uses for smaller blocks; a 640 x 480
// screen took 120 us where pieces take a quarter of that.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace host {

inline void copy_pieces(uint8_t* dst, const uint8_t* src, size_t n) {
    constexpr size_t kPiece = 2048;
    for (size_t i = 0; i < n; i += kPiece) memcpy(dst + i, src + i, std::min(kPiece, n - i));
}

}  // namespace host
