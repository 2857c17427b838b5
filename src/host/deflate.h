// A zlib stream (RFC 1950/1951) of a picture's PNG rows, made for speed on
// what a capture holds: large areas of one index (the border around a
// movie) and rows repeating the row above. Runs and repeats become matches
// at distance 1 or one row, everything else literals, the lot in one block
// with Huffman codes made for it. Several times faster than zlib's fastest
// level on such pictures, at about its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace host {

class RowDeflater {
public:
    // The zlib stream of `n` bytes laid out in rows of `stride` bytes (each
    // a PNG filter byte and its pixels) into the start of `out`, which grows
    // as needed and is never shrunk; returns its length.
    size_t compress(const uint8_t* data, size_t n, size_t stride, std::vector<uint8_t>& out);

private:
    // A literal, or a match: kMatch | length << 16 | distance.
    std::unique_ptr<uint32_t[]> syms_;
    size_t room_ = 0;
};

}  // namespace host
