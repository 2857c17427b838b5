// RUX movies: the planar two-page layout of mode 13h, the frame loader and
// its four decoders.
#pragma once

#include <cstdint>

#include "../base/base.h"
#include "../base/records.h"
#include "decode.h"

constexpr uint16_t RUX_PALETTE = 0x8000, RUX_VARIANT = 0x4000, RUX_KIND_MASK = 0x40FF;
constexpr uint32_t RUX_IMAGE = 64000, RUX_PLANE = 16000;
// A record, its header and the next record's header share one 64 KB buffer.
constexpr uint32_t RUX_MAX_LEN = 65536 - 12;

// ---- the planar layout -----------------------------------------------------
constexpr int PLANAR_MODE = 0x99;
constexpr uint16_t NO_PLANAR = 0x22B8;   // buf_start: the bracket found no planar layout
extern uint16_t buf_start;

void SetMode4();
void ClearPlane4();
// Plane offset of the page not shown (0 or 16000); `page` gets A000h:offset.
uint16_t HiddenPage4(vmBytePtr* page = nullptr);
void FlipPage4(uint16_t offset);
// A whole 64000-byte picture into the hidden page, shown, then its palette
// (or the fade-in). encode nonzero: s1 is linear; 0: four plane blocks.
void Transition(const uint8_t* s1, const uint8_t* lut, uint8_t encode);
void RemapPlane1(saverec* p);
void RemapPlane4(saverec* p);
void reset_planar_state();

// ---- decoders: 0, or -1 when the stream breaks its counts or runs out -----
int DecodeRLL(ChunkReader& s, uint8_t* d);
int DecodeDelta(ChunkReader& s, uint8_t* d);
// Into the hidden page, which is shown when the stream was whole.
int DecodeRLL4(ChunkReader& s);
int DecodeDelta4(ChunkReader& s);

// ---- the frame loader --------------------------------------------------------
// buf1: header and data; buf2: the 64000-byte linear frame buffer. `time`
// has been turned into milliseconds. result: 1 shown, 0 kind refused or
// data malformed.
void LoadRUX(saverec* p);
void reset_rux_state();
