// What both movie players share: the keys read between frames (speed, stop,
// single step, snapshots of a stopped frame), the holds inside a movie and
// the end of a pass.
#pragma once

#include <cstdint>

// A snapshot's path: the movie's name shortened, then the frame number.
void NameSlide(const char* mPath, uint16_t fr, const char* sExt, char* sPath);
// Writes the screen with the writer of slideType (0 TGA, 1 GIF, 2 PCX) and
// says in one line on stderr which file frame `fr` went to.
void SaveSlide(int slideType, const char* sPath, uint16_t fr, uint32_t bufSize);

struct MovieKeys {
    float speed_unit;      // the header's speed, before the speed factor
    int32_t speed_raw;     // the header's speed as stored
    int16_t* delay;
    uint8_t* runMode;
    uint8_t* slideType;
    void act(uint16_t k, bool fli, const char* nam, uint16_t frameno, uint8_t* frame);
};

// A delay scaled by the speed factor and truncated, stored as the FPU stores
// a long: a product outside the 32-bit range (or not a number) becomes its
// "indefinite" 80000000h, whose low 16 bits, all the players keep, are 0:
// frames then follow as fast as they decode.
uint32_t scaled_delay(float delay, float speed);

// A hold answers kPlayOn, or the player's result when the file ends there.
constexpr int kPlayOn = -1;

// The header hold, or the previous file's deferred pause: back clears Pause
// and ends the file, quit ends the run, anything else plays on.
int movie_hold(float seconds);

// The previous file's deferred pause (when not 0) and fade-out, before a
// movie takes the screen: kPlayOn, or the player's result when the pause
// ends the file or the run.
int previous_file_ends(float pause, int fadeout);

// After a frame is on the screen: the header hold on the first frame of a
// pass (which also ends its fade-in), and the end of a pass on its last.
int after_frame_shown(uint8_t& flag1, bool pass_ends, int16_t& loop, bool& last);

// The poll between frames: back, forward and quit end, resume or leave the
// movie through `runMode` and `done`; a waiting key that is no command is
// taken and returned for the player's own keys (0: none). With `keys_always`
// the keyboard is looked at also after a command was handled.
uint16_t movie_poll(uint8_t& runMode, int& done, bool keys_always);
