// Shared between the memory manager and the movie preloader.
#pragma once

#include <cstdint>

constexpr uint32_t kEmsPage = 16384;        // one logical page
constexpr uint32_t kWindowBytes = 0x10000;  // the page window: four pages
constexpr uint32_t kSlideBytes = 0xC000;    // one slide: three pages

void reset_preload_state();

// Frame-body reads made by the preloader and the frame fetch (for tests).
extern unsigned preload_body_reads;
