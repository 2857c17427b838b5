// The program's common header: scalar names, shared globals and the
// operations every module may call.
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

// ---- driver (entry, command line) ----------------------------------------
constexpr int kTypeCount = 9;
extern const char* types[kTypeCount];
extern int16_t defaultLoop;
extern int16_t delayed_fade;
extern int16_t abortFlag;
extern int16_t rewindFlag;
extern int16_t rewindCount;

int vimbrel_main(int argc, char** argv);
int handlerStub();
int DoCmdLn(char* cmdLn, uint8_t inScript);

// The players, reached through the types table. Tests may replace entries.
struct showImageStr;
using MoviePlayer = int (*)(char* nam, char* pbuf);
using ScriptPlayer = int (*)(char* fName);
using ImagePlayer = int (*)(showImageStr* params);
using ImageReader = void (*)(showImageStr* params);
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

struct showImageStr {
    ImageReader read_image;
    char* pbuf;
    char* image_path;
    unsigned image_handle;
    unsigned EMS_handle;
    int width;
    int height;
};

// ---- fatal errors and help pages ------------------------------------------
extern char actScr[80];
extern int16_t actScrLn;
extern unsigned* image_EMS_handle;   // the picture's block while one is held
[[noreturn]] void Error(int err, const char* p);
extern const char* usage[4];

// ---- playback parameters --------------------------------------------------
extern int8_t Keep;
extern float Speed, Header, Pause, Fadein, Fadeout;
extern int16_t Loop;
extern uint8_t repeat;
extern int8_t errflag;
void ParseParam(char* pbuf, uint16_t default_mode);
int16_t ParseInt(char** pp);
void ParseFloat(char** pp, float* result);
uint16_t Select_Resolution(int16_t desired_xres, int16_t desired_yres, uint16_t default_mode);
void reset_params_state();

// ---- scripts --------------------------------------------------------------
namespace host { class TextFile; }
int DoScript(char* fName);
uint32_t Find_Previous_Script_Command(host::TextFile* fd);
void reset_script_state();           // actScr and actScrLn cleared

// ---- run-time commands and holds ------------------------------------------
int Init_Mouse();
int Get_Runtime_Command(int flag);
int Kill();
void reset_command_state();
int DelaySec(float seconds, uint8_t imageflag);
uint32_t Get_Timer();

// ---- far file I/O and block moves -----------------------------------------
unsigned farread(int handle, vmPtr data, unsigned count);
unsigned farwrite(int handle, vmPtr data, unsigned count);
long farseek(int handle, long offset, int fromwhere);
int faropen(const char* name, int access);
int farclose(int fd);
void MovSB(const void* from, void* to, int count);
void StoSB(void* to, int count, unsigned char value1);
void MovSW(const void* from, void* to, int count);
void StoSW(void* to, int count, unsigned value1);
extern int dos_errno;                // the DOS error of the last failed call

// ---- display: modes, banks, palette --------------------------------------
extern uint16_t videoMode;
extern uint16_t mode_640x480x8;
extern int curMode;
extern uint16_t driver_xres, driver_yres;
extern uint16_t pagewidth;
extern uint32_t pagesize;
extern uint8_t pageshift;
extern uint16_t pagemask;
extern uint16_t write_seg;
extern int write_win, read_win;
extern bool WinFunc;                 // the mode has a window function
extern int last_page;
extern uint16_t video_bytes_left;
extern int mode_xres[32], mode_yres[32];
extern uint8_t mode_bits[32];
extern uint16_t mode_number[32];
extern int vesa_modes;
extern int oldMode, oldActive;

void ScrOpen();
void ScrClose();
void GetVESAinfo();
int modeexists(const uint8_t* ModeInfo);
void VGASetMode(uint16_t mode);
void VESA_Setup(uint16_t mode);
void SetDispMode(uint16_t mode);
int GetActiveDisp();
void SetActiveDisp(int display);
void SetVGAActive();

struct ScrFillStr {
    int16_t xl, yb, xr, yt;
    uint16_t r, g, b, t, flags;
};
struct LoadFLCStr;
void SelectPage(int w);
vmBytePtr SetPage(uint32_t addr, uint32_t* left);
vmBytePtr MovieSetPage(LoadFLCStr* p, int y);
void ScrFill(ScrFillStr* params);
vmBytePtr video_window();            // A000h:0000

extern uint8_t stdlut[768], zrolut[768];
extern uint8_t canOutSB;
extern uint32_t scancnt;
extern uint8_t optlut;
extern uint8_t fadein;
void BlastLUT(const uint8_t* lut, int doVWait);
void OutSB(uint16_t port, const uint8_t* data, unsigned count);
int TestVGA();
void VWait();
void VWaitEnd();
void SetPalette();
void Clear_Screen();
void DoFadeIn(const uint8_t* lut);
void DoFadeOut(int fadeout);
void reset_display_state();          // also resets the bank and palette state
void reset_bank_state();
void reset_palette_state();
extern uint32_t showtime;            // frame-timer count at which the next frame is due

// ---- memory ----------------------------------------------------------------
extern int dos_memory_flag;
extern uint32_t dos_memory_avail;
extern vmBytePtr dos_memory;
extern vmBytePtr tbuf, tbuf1;
extern uint16_t EMS_segment;
extern unsigned EMS_handle;
extern unsigned current_page;
extern uint32_t frame_offset;
extern int XMS_Driver_Present;
extern unsigned XMS_Size;
extern unsigned XMS_Handle;
int Init_Memory();
int Malloc_EMS(unsigned pages);
int Malloc_all_EMS(int* pages_gotten);
void Free_EMS(int handle);
void Free_XMS(int handle);
vmBytePtr EMS_Pointer(int handle, uint32_t pos);
vmBytePtr initial_EMS_pages();
vmBytePtr advance_EMS_pages(int pages);
vmBytePtr next_EMS_page();
vmBytePtr goto_EMS_address(uint32_t addr);
vmBytePtr ems_window_start();        // the page window's first byte now
void Transfer_to_XMS(vmBytePtr dos_addr, uint32_t XMS_addr, uint32_t size);
void Transfer_from_XMS(uint32_t XMS_addr, vmBytePtr dos_addr, uint32_t size);
void reset_memory_state();

// ---- movie preloading -------------------------------------------------------
extern int single_frame;
extern int use_XMS_flag;
extern uint32_t FLC_header_size;
extern uint32_t XMS_Play_Offset;
int load_EMS_pages(int movie_file);
int load_XMS_pages(int movie_file);
int load_movie_frame(int movie_file);
// Whether a ring frame follows the last frame of a pass, asked right after
// that frame was shown; many writers leave it out, and the file then ends
// where it would begin.
bool ring_frame_follows(int movie_file);

// ---- movies -----------------------------------------------------------------
int ShowFLI(char* nam, char* pbuf);
int ShowFLC(char* nam, char* pbuf);
int ShowRUX(char* nam, char* pbuf);
void NameSlide(const char* mPath, uint16_t fr, const char* sExt, char* sPath);

// ---- snapshot writers (pictures) -------------------------------------------
int SnapTGA(const char* path, vmBytePtr screen, vmBytePtr buf, uint32_t bufsize);
int SnapGIF(const char* path, vmBytePtr screen, vmBytePtr buf, uint32_t bufsize);
int SnapPCX(const char* path, vmBytePtr screen, vmBytePtr buf, uint32_t bufsize);
