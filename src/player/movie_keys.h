// The keys both movie players read between frames: speed, stop, single step
// and snapshots of a stopped frame.
#pragma once

#include <cstdint>

struct MovieKeys {
    float speed_unit;      // the header's speed, before the speed factor
    int32_t speed_raw;     // the header's speed as stored
    int16_t* delay;
    uint8_t* runMode;
    uint8_t* slideType;
    void act(uint16_t k, bool fli, const char* nam, uint16_t frameno, uint8_t* frame);
};
