// The picture a file manager shows for a movie or picture: one
// representative picture of a headless run, as the monitor would show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../host/sink.h"

namespace tools {

// Chooses the picture: the first whose most common colour covers less than
// nine tenths of the file's part of the screen (a movie's black first frames,
// its fade from black and a plain backdrop are passed over), else the most
// varied one seen. The part is the centre of the screen, at most cw x ch.
// With stop_when_found the run ends as soon as it has one.
class PictureChooser : public host::FrameSink {
public:
    PictureChooser(int cw, int ch, bool stop_when_found) : cw_(cw), ch_(ch), stop_(stop_when_found) {}
    void picture(int64_t t, int w, int h, uint16_t mode, const uint8_t* pixels,
                 const uint8_t* dac) override;
    bool have() const { return w > 0; }
    bool found = false;
    int w = 0, h = 0;           // the screen
    int x0 = 0, y0 = 0, cw = 0, ch = 0;  // the file's part of it
    std::vector<uint8_t> rgb;   // w x h x 3, 8-bit levels

private:
    int cw_, ch_;
    bool stop_;
    double best_ = 2.0;         // the dominant colour's share in the kept picture
};

// The part [x0, x0+cw) x [y0, y0+ch) of an RGB picture from a w x h screen,
// scaled (box filter) to fit size x size as a monitor shows it: 4:3 for 320
// x 200 and 640 x 400 (screens or movies), square pixels otherwise. Sets
// ow, oh.
std::vector<uint8_t> fit_picture(const std::vector<uint8_t>& rgb, int w, int h, int x0, int y0, int cw,
                                 int ch, int size, int& ow, int& oh);

// An RGB PNG; false (errno set) when it cannot be written.
bool write_rgb_png(const std::string& path, const uint8_t* rgb, int w, int h);

// vimbrel-thumbnailer -s SIZE INPUT OUTPUT
int thumbnailer_main(int argc, char** argv);

}  // namespace tools
