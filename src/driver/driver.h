// Driver: the entry and command line, the per-file parameters, the fatal
// errors and help pages, and the script files.
#pragma once

#include <cstdint>

#include "../base/records.h"

namespace host { class TextFile; }

// ---- entry and command line ------------------------------------------------
constexpr int kTypeCount = 9;
extern const char* types[kTypeCount];

int vimbrel_main(int argc, char** argv);
int handlerStub();
int DoCmdLn(char* cmdLn, uint8_t inScript);

// The players, reached through the types table. Tests may replace entries.
using MoviePlayer = int (*)(char* nam, char* pbuf);
using ScriptPlayer = int (*)(char* fName);
using ImagePlayer = int (*)(showImageStr* params);
struct PlayerTable {
    MoviePlayer rux;                 // type 1
    MoviePlayer fli;                 // type 2
    ScriptPlayer script;             // type 3
    ImagePlayer image;               // types 4 to 6
    ImageReader readers[3];          // TGA, GIF, PCX
    MoviePlayer flc;                 // type 7
};
extern PlayerTable players;
void reset_driver_state();           // globals back to their start values

// ---- fatal errors and help pages ------------------------------------------
extern char actScr[80];
extern int16_t actScrLn;
extern const char* usage[4];

// ---- playback parameters (the globals themselves are shared: base/playback.h)
extern int8_t errflag;
int16_t ParseInt(char** pp);
void ParseFloat(char** pp, float* result);
uint16_t Select_Resolution(int16_t desired_xres, int16_t desired_yres, uint16_t default_mode);
void reset_params_state();

// ---- scripts --------------------------------------------------------------
int DoScript(char* fName);
uint32_t Find_Previous_Script_Command(host::TextFile* fd);
void reset_script_state();           // actScr and actScrLn cleared
