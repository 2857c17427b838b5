// Fatal errors and help pages: the one way the program stops on a condition
// it cannot go on from.
#include "../base/base.h"
#include "../display/display.h"
#include "../host/machine.h"
#include "../memory/memory.h"
#include "driver.h"

// These hold the script being run and its line; while the line is nonzero, Error puts both in
// front of its message.
char actScr[80];
int16_t actScrLn = 0;

// Error(0) shows one page per screen; each page but the last ends with a key prompt.
const char* usage[4] = {
    // Page 1
    "Vimbrel 3.0.1 - plays FLC, FLI and RUX movies and shows TGA, GIF and PCX pictures\n"
    "\n"
    "Usage: [Path]VIMBREL [Path]FILENAME.ext [Hn In Pn On K Ln Rn Xn Yn Sn]\n"
    "       .ext may be one of the following: .FLC .RUX .FLI .TGA .GIF .PCX .TXT\n"
    "       Wildcards can be used.  TGA and PCX pictures of more than 256 colors\n"
    "       are shown through a palette fitted to their colors.\n"
    "\n"
    "Hn   HEADER holds the first frame of a movie on the screen for 'n' seconds. An\n"
    "     'H' without 'n' will hold until you press a key.  This option has no\n"
    "     affect on images\n"
    "In   IN provides a smooth fade in from black over 'n' seconds. Default 'n' is\n"
    "     1 second.\n"
    "Pn   PAUSE holds an image or the last frame of a movie on the screen for 'n'\n"
    "     seconds. A 'P' without 'n' will hold until you press a key.  An image\n"
    "     without this option will hold for 5 seconds.\n"
    "On   OUT provides a smooth fade out to black over 'n' seconds. Default 'n' is\n"
    "     1 second.\n"
    "K    KEEP keeps an image or the last frame of a movie on the screen without a\n"
    "     wipe to black before the next movie or image. If this is the last image\n"
    "     or movie before the program terminates, the screen will remain for use by\n"
    "     the next program. The DOS command \"MODE CO80\" will reset your VGA screen\n"
    "     if necessary.\n"
    "\n"
    "(PRESS ANY KEY TO CONTINUE)",
    // Page 2
    "Ln   LOOP replays an image or movie 'n' times. The default 'n' of 0 will cause\n"
    "     an infinite loop until you press a key.\n"
    "Rn   REPEAT is the same as LOOP except Fadein, Header, Pause, and Fadeout are\n"
    "     only done once.\n"
    "Xn   Request specific X resolution.\n"
    "Yn   Request specific Y resolution.\n"
    "Sn   SPEED changes the rate at which a movie is played.  Normal is 1, half-\n"
    "     speed is 2,  double speed is .5. However, Vimbrel will not skip frames\n"
    "     so your actual speed will depend on your hardware.\n"
    "\n"
    "Command files (.TXT) are ASCII files that act as scripts. A script is a list\n"
    "of file names (each on a separate line) and associated parameters. Two special\n"
    "command lines are supported:\n"
    "\n"
    "LOOP n  Repeats all previous lines in the script 'n' times.\n"
    "LINK f  Exits the current script file and starts executing script 'f'.\n"
    "\n"
    "(PRESS ANY KEY TO CONTINUE)",
    // Page 3
    "Control the playback using the following keys:\n"
    "\n"
    "+    Speeds up the playback.\n"
    "-    Slows down the playback.\n"
    "0    Resets the backback to default.\n"
    "S    Stops the movie and displays the current frame.  Enter or Space Bar\n"
    "     restarts a stopped movie.\n"
    "A    Advances a stopped movie by one frame.\n"
    "G    Saves the current frame of a stopped movie as an 8-bit GIF file.\n"
    "P    Saves the current frame of a stopped movie as an 8-bit PCX file.\n"
    "T    Saves the current frame of a stopped movie as an 8-bit TGA file.\n"
    "Enter, Space Bar or Right Arrow    Starts playing the movie immediately if\n"
    "     holding on the first frame. Otherwise, skips to the next movie or image.\n"
    "Back Space or Left Arrow    Skips back to the start of the previous\n"
    "     movie or image.\n"
    "Esc or Q  Quits Vimbrel.\n"
    "\n"
    "The name of an image file saved via the 'G', 'P' or 'T' keys will be the name\n"
    "of the current movie with the frame number appended. If the name is too\n"
    "long the movie name is truncated.\n"
    "\n"
    "(PRESS ANY KEY TO CONTINUE)",
    // Page 4
    "If you have a Microsoft(TM) compatible mouse, the right mouse button can be\n"
    "substituted for the Enter key and the left mouse button for the Back Space\n"
    "key.\n"
    "\n"
    "If you have enough memory, Vimbrel will load your movie into RAM for faster\n"
    "playback. Otherwise, it will play from disk.\n"
    "\n"
    "Vimbrel may be copied and shown freely. It comes without warranty of any kind.\n"
    "Reports of problems and suggestions are welcome at the address below.\n"
    "\n"
    "Vimbrel Software\n"
    "14 Quarry Lane\n"
    "Eastbourne BN21 4QT, England\n",
};

// The loop stops when the next entry is empty, so the last extension, .FLC, is printed after "or":
// ".RUX, .FLI, .TXT, .TGA, .GIF, .PCX, or .FLC file."
static void print_type_list() {
    auto& m = host::M();
    int i = 1;
    for (; types[i + 1][0]; i++) m.err_printf("%s, ", types[i]);
    m.err_printf("or %s file.\n", types[i]);
}

// Error never returns. It frees the movie EMS handle, and the image handle when one is set, and
// calls ScrClose before printing. XMS is freed last, and the process exits with err as its status,
// so the help pages exit with 0.
void Error(int err, const char* p) {
    auto& m = host::M();
    const char* s = p ? p : "";

    Free_EMS(int(EMS_handle));
    // image_EMS_handle is null until an image player sets it, and a zero handle is not freed.
    if (image_EMS_handle && *image_EMS_handle) Free_EMS(int(*image_EMS_handle));
    ScrClose();
    if (actScrLn != 0) m.err_printf("%s at line %d - ", actScr, actScrLn);

    switch (err) {
    case 0:
        for (int i = 0; i < 4; i++) {
            // A key is awaited before every page but the first, and the console is cleared before
            // each page is written.
            if (i != 0) {
                m.con_getch();
                // Printed one after another, the prompt ends its line.
                if (!m.con_waits_for_keys()) m.con_write("\n");
            }
            m.con_clear();
            m.con_write(usage[i]);
        }
        break;
    case 1: m.err_write("Requires at least 200K of DOS memory for operation.\n"); break;
    // dos_memory_flag picks which memory the message names.
    case 2: m.err_printf(".FLC file too large for available %s memory.\n", dos_memory_flag ? "DOS" : "EMS"); break;
    case 3: m.err_write("EMS manager failed to operate properly.  Reboot.\n"); break;
    case 4:
        m.err_printf("Unsupported file type: %s\nPlease enter a ", s);
        print_type_list();
        break;
    case 5: m.err_printf("File not found: %s\n", s); break;
    case 6: m.err_write("File parameters not allowed after script (.TXT) file name\n"); break;
    case 7:
        m.err_printf("Unknown file parameter: %s\n", s);
        m.err_write("Enter VIMBREL for help screen.\n");
        break;
    case 8: m.err_write("Invalid parameter value.  A number is out of range or missing.\n"); break;
    case 9: m.err_write("Invalid loop/repeat value.  Use a positive number less than 32768.\n"); break;
    case 10: m.err_write("Link command must specify a .TXT file.\n"); break;
    // Each group of codes shares one message, with s naming the file.
    case 11: case 13: case 15: case 18: case 20: case 23:
        m.err_printf("Unexpected End of File: %s\n", s);
        break;
    case 12: m.err_write("Unsupported Targa image - must be 8 bit uncompressed.\n"); break;
    case 14: case 16: case 22: case 25: m.err_printf("Bad or Corrupted File: %s\n", s); break;
    case 17: m.err_printf("Unsupported PCX image - must be Version 5 VGA.  %s\n", s); break;
    case 21: m.err_printf("Not a supported FLI format: %s\n", s); break;
    case 24: m.err_write("Not a supported FLC format\n"); break;
    case 26: m.err_write("Cannot initialize mouse\n"); break;
    default: break;  // 19, 27 and above print nothing
    }

    if (XMS_Driver_Present) Free_XMS(int(XMS_Handle));
    m.exit(err);
}
