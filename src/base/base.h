// Base: what every subsystem shares. The scalar names, the player results
// and run-time command codes, and the fatal exit (defined by the driver).
#pragma once

#include <cstdint>

// ---- scalar names --------------------------------------------------------
using byte = uint8_t;
using word = uint16_t;
using lword = uint32_t;
using value = int16_t;
using svalue = int16_t;
using lvalue = int32_t;
using logical = int8_t;
using boolean = int16_t;
using bits8 = uint8_t;
using bits16 = uint16_t;
using bits32 = uint32_t;
using sindex = uint16_t;
using lindex = uint32_t;
using pixVGA = uint8_t;
using vmBytePtr = uint8_t*;   // a far pointer: host memory behind a window
using vmPtr = void*;

// ---- player results and commands -----------------------------------------
enum { CMD_NONE = 0, CMD_BACK = 1, CMD_FORWARD = 2, CMD_QUIT = 4 };
enum { ANS_BACK = 27, ANS_QUIT = 28 };

// ---- the fatal exit --------------------------------------------------------
// Prints the numbered message and ends the program with that number.
[[noreturn]] void Error(int err, const char* p);
