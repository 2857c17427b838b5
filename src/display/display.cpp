// Adapter detection and display modes: the mode table from the VESA BIOS,
// mode setting before each file, and the start-up text mode at exit.
#include <cstring>

#include "../base/display_state.h"
#include "../base/playback.h"
#include "../host/machine.h"
#include "../host/vga.h"
#include "display.h"

// Both start at mode 13h. GetVESAinfo replaces mode_640x480x8 when the BIOS lists a 640x480 8-bit
// mode.
uint16_t videoMode = 0x13, mode_640x480x8 = 0x13;
// -1 means no mode has been set yet: ScrClose then leaves the screen alone, and VGASetMode always
// sets its first mode.
int curMode = -1;
// These window and row values only stand until VESA_Setup replaces them with those of the chosen
// mode.
uint16_t driver_xres = 1024, driver_yres = 768, pagewidth = 1024;
uint32_t pagesize = 65536;
uint8_t pageshift = 16;
uint16_t pagemask = 0xFFFF, write_seg = 0xA000;
int write_win = 0, read_win = 0;
bool WinFunc = false;
// Entry 0 is always 320x200 mode 13h. VESA modes follow it, up to 32 entries in all, counted by
// vesa_modes.
int mode_xres[32] = {320}, mode_yres[32] = {200};
uint8_t mode_bits[32] = {8};
uint16_t mode_number[32] = {0x13};
int vesa_modes = 1;
// These hold the BIOS mode and the equipment display bits found by ScrOpen, which ScrClose puts
// back.
int oldMode = 0, oldActive = 0;

#pragma pack(push, 1)
// The VBE controller information block of 256 bytes; modes is a real-mode far pointer to a mode
// list that ends with 0xFFFF.
struct VESAinfoRec {
    char signature[4];
    uint8_t version[2];
    uint32_t OEMstring;
    uint8_t capability[4];
    uint32_t modes;
    uint8_t reserved[238];
};
// The VBE mode information block. The unused arrays hold the skipped fields so that each named
// field sits at its offset.
struct ModeInfoRec {
    uint16_t ModeAttrib;
    uint8_t WinAAttrib;
    uint8_t WinBAttrib;
    uint16_t WinGranularity;
    uint16_t WinSize;
    uint16_t WinASeg;
    uint16_t WinBSeg;
    uint32_t WinFunc;
    uint16_t BytesPerScanLine;
    uint16_t XResolution;
    uint16_t YResolution;
    uint8_t unused1[3];
    uint8_t BitsPerPixel;
    uint8_t NumberOfBanks;
    uint8_t MemoryModel;
    uint8_t BankSize;
    uint8_t unused3[227];
};
#pragma pack(pop)
static_assert(sizeof(VESAinfoRec) == 256 && sizeof(ModeInfoRec) == 256);

static host::Vga& vga() { return host::M().vga(); }
// The BIOS equipment byte at 0040h:0010h.
static uint8_t* equip_flag() { return &vga().equipment_byte(); }

// Only bits 4 and 5 of the equipment byte hold the display field; the mask 0xCF keeps every other
// bit when one is written.
int GetActiveDisp() { return *equip_flag() & 0x30; }
void SetActiveDisp(int display) { *equip_flag() = uint8_t((*equip_flag() & 0xCF) | display); }
void SetVGAActive() { *equip_flag() = uint8_t((*equip_flag() & 0xCF) | 0x10); }

// stdlut is a 3-3-2 colour cube: red from bits 5-7, green from bits 2-4, blue from bits 0-1, each
// widened by repeating its bits and then shifted into the 6-bit DAC range. For example, i 0xFF
// gives (0xE0|0x1C)>>2 = 63 for red and (0xC0|0x30|0x0C)>>2 = 63 for blue. The old mode is read
// before any mode is set.
void ScrOpen() {
    for (int i = 0; i < 256; i++) {
        int c = i & 0xE0;
        stdlut[3 * i] = uint8_t((c | c >> 3) >> 2);
        c = (i << 3) & 0xE0;
        stdlut[3 * i + 1] = uint8_t((c | c >> 3) >> 2);
        c = (i << 6) & 0xC0;
        stdlut[3 * i + 2] = uint8_t((c | c >> 2 | c >> 4) >> 2);
    }
    memset(zrolut, 0, sizeof zrolut);
    oldActive = GetActiveDisp();
    oldMode = vga().bios_get_mode() & 0xFF;
    SetVGAActive();
    GetVESAinfo();
}

// With Keep set the last picture stays up. Text mode 3 is set with the VGA active before the
// original display bits and mode are put back.
void ScrClose() {
    if (curMode == -1 || Keep) return;
    SetVGAActive();
    vga().bios_set_mode(0x0003);
    SetActiveDisp(oldActive);
    vga().bios_set_mode(uint16_t(oldMode & 0xFF));
}

// The table is matched on resolution and depth, so a second BIOS number for the same mode is not
// added.
int modeexists(const uint8_t* ModeInfo) {
    ModeInfoRec mi;
    memcpy(&mi, ModeInfo, sizeof mi);
    for (int i = 0; i < vesa_modes; i++)
        if (mode_xres[i] == mi.XResolution && mode_yres[i] == mi.YResolution &&
            mode_bits[i] == mi.BitsPerPixel)
            return 1;
    return 0;
}

// The table goes back to just mode 13h first, so without VBE (a result other than 0x004F) only
// that mode remains.
void GetVESAinfo() {
    VESAinfoRec info;
    ModeInfoRec mi;
    memset(&info, 0, sizeof info);
    memset(&mi, 0, sizeof mi);
    bool present = vga().vbe_info(reinterpret_cast<uint8_t*>(&info)) == 0x004F;

    mode_xres[0] = 320;
    mode_yres[0] = 200;
    mode_bits[0] = 8;
    mode_number[0] = 0x13;
    vesa_modes = 1;
    if (!present) return;

    // The list lies in the video BIOS; a pointer anywhere else ends it.
    const uint8_t* list = vga().bios_far(info.modes);
    if (!list) return;
    for (;; list += 2) {
        uint16_t m = uint16_t(list[0] | (list[1] << 8));
        if (m == 0xFFFF) break;
        vga().vbe_mode_info(m, reinterpret_cast<uint8_t*>(&mi));
        // Only modes that have attribute bits 0, 1 and 4 set, 8 bits per pixel and memory model 4
        // (packed pixel) are kept.
        if ((mi.ModeAttrib & 0x13) != 0x13 || mi.BitsPerPixel != 8 || mi.MemoryModel != 4 ||
            modeexists(reinterpret_cast<const uint8_t*>(&mi)))
            continue;
        mode_xres[vesa_modes] = mi.XResolution;
        mode_yres[vesa_modes] = mi.YResolution;
        mode_bits[vesa_modes] = mi.BitsPerPixel;
        // Bit 14 marks a VESA number: SetDispMode strips it and uses the VBE call, while mode 13h,
        // without the bit, goes through the BIOS.
        mode_number[vesa_modes] = uint16_t(m | 0x4000);
        if (mi.XResolution == 640 && mi.YResolution == 480) mode_640x480x8 = uint16_t(m | 0x4000);
        if (++vesa_modes == 32) break;
    }
}

void SetDispMode(uint16_t mode) {
    if (mode & 0x4000)
        vga().vbe_set_mode(mode & 0xBFFF);
    else
        vga().bios_set_mode(mode);
}

// Mode 13h has no VBE information, so a 64 KB window with 320-byte rows is built by hand. The read
// window is the first whose attributes have bits 0 and 1 set, and the write window the first with
// bits 0 and 2 set; both fall back to window A at A000h.
void VESA_Setup(uint16_t mode) {
    ModeInfoRec mi;
    memset(&mi, 0, sizeof mi);
    if (mode == 0x13) {
        mi.WinAAttrib = mi.WinBAttrib = 0;
        mi.WinGranularity = mi.WinSize = 64;
        mi.BytesPerScanLine = 320;
        mi.WinFunc = 0;
        mi.BitsPerPixel = 8;
        mi.NumberOfBanks = 1;
        mi.BankSize = 64;
    } else {
        vga().vbe_mode_info(mode & 0xBFFF, reinterpret_cast<uint8_t*>(&mi));
    }
    if ((mi.WinAAttrib & 3) == 3) read_win = 0;
    else if ((mi.WinBAttrib & 3) == 3) read_win = 1;
    else read_win = 0;
    if ((mi.WinAAttrib & 5) == 5) {
        write_win = 0;
        write_seg = mi.WinASeg;
    } else if ((mi.WinBAttrib & 5) == 5) {
        write_win = 1;
        write_seg = mi.WinBSeg;
    } else {
        write_win = 0;
        write_seg = 0xA000;
    }
    // WinSize is given in KB. pageshift is 10 plus log2 of the granularity in KB: granularity 64
    // gives 16 and mask 0xFFFF, granularity 4 gives 12 and mask 0xFFF, so window numbers count 4
    // KB steps.
    pagesize = uint32_t(mi.WinSize) << 10;
    pageshift = 10;
    for (unsigned g = mi.WinGranularity; (g >>= 1) != 0;) pageshift++;
    pagemask = uint16_t((1u << pageshift) - 1);
    pagewidth = mi.BytesPerScanLine;
    WinFunc = mi.WinFunc != 0;
}

// A mode that is not in the table keeps the previous driver_xres and driver_yres.
void VGASetMode(uint16_t mode) {
    for (int i = 0; i < vesa_modes; i++) {
        if (mode_number[i] == mode) {
            driver_xres = uint16_t(mode_xres[i]);
            driver_yres = uint16_t(mode_yres[i]);
            break;
        }
    }
    // When the same mode is asked for again, it is not set again; the screen is cleared instead,
    // with a black palette and colour 0.
    if (curMode != int(mode)) {
        SetDispMode(mode);
        curMode = mode;
        VESA_Setup(mode);
    } else {
        VESA_Setup(mode);
        Clear_Screen();
    }
    // stdlut is loaded only when neither optlut nor fadein is set.
    if (!optlut && !fadein) SetPalette();
    // -1 matches no window, so the next SetPage or MovieSetPage maps one.
    last_page = -1;
    showtime = 0;
}

// The mode table is cleared and then given its mode 13h entry again, as at start-up.
void reset_display_state() {
    videoMode = 0x13;
    mode_640x480x8 = 0x13;
    curMode = -1;
    driver_xres = 1024;
    driver_yres = 768;
    pagewidth = 1024;
    pagesize = 65536;
    pageshift = 16;
    pagemask = 0xFFFF;
    write_seg = 0xA000;
    write_win = read_win = 0;
    WinFunc = false;
    memset(mode_xres, 0, sizeof mode_xres);
    memset(mode_yres, 0, sizeof mode_yres);
    memset(mode_bits, 0, sizeof mode_bits);
    memset(mode_number, 0, sizeof mode_number);
    mode_xres[0] = 320;
    mode_yres[0] = 200;
    mode_bits[0] = 8;
    mode_number[0] = 0x13;
    vesa_modes = 1;
    oldMode = oldActive = 0;
    reset_bank_state();
    reset_palette_state();
}
