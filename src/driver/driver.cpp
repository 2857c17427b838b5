// Entry and command-line driver: joins the command line, brings up memory,
// mouse and display, and hands every file of a specification to its player.
#include <cstring>

#include "../anim/anim.h"
#include "../base/base.h"
#include "../base/playback.h"
#include "../base/records.h"
#include "../display/display.h"
#include "../host/dos.h"
#include "../host/machine.h"
#include "../image/image.h"
#include "../input/input.h"
#include "../memory/memory.h"
#include "driver.h"

// The index is the type number that call_player switches on. The empty strings at both ends bound
// the extension searches in DoCmdLn, and index 3, .TXT, marks scripts.
const char* types[kTypeCount] = {"", ".RUX", ".FLI", ".TXT", ".TGA", ".GIF", ".PCX", ".FLC", ""};

int16_t defaultLoop = 0;
int16_t delayed_fade = 0;

// The order must follow the fields of PlayerTable.
PlayerTable players = {ShowRUX, ShowFLI, DoScript, ShowImage, {ReadTGA, ReadGIF, ReadPCX}, ShowFLC};

void reset_driver_state() {
    defaultLoop = 0;
    delayed_fade = 0;
    abortFlag = 0;
    rewindFlag = 0;
    rewindCount = 2;
    players = {ShowRUX, ShowFLI, DoScript, ShowImage, {ReadTGA, ReadGIF, ReadPCX}, ShowFLC};
    image_EMS_handle = nullptr;
}

// Installed as the break handler, so a break puts back the text mode.
int handlerStub() {
    ScrClose();
    return 0;
}

// The DOS command tail holds at most 127 characters.
static constexpr size_t kArgBuf = 128;
// A file specification holds at most 79 characters, as a DOS path.
static constexpr size_t kSpecMax = 79;

// Without arguments, Error(0) shows the help pages and exits. The arguments are joined with
// blanks, and characters past 127 are dropped.
int vimbrel_main(int argc, char** argv) {
    char argbuf[kArgBuf];

    host::M().set_break_handler(handlerStub);
    if (argc < 2) Error(0, nullptr);

    // A file name the shell kept together stays one: quoted, as a script
    // line would write it.
    size_t n = 0;
    auto put = [&](char c) {
        if (n < kArgBuf - 1) argbuf[n++] = c;
    };
    for (int i = 1; i < argc; i++) {
        // Only the first argument, the file specification, is quoted, because DoCmdLn reads its
        // first word as the specification and the rest as parameters.
        bool quote = i == 1 && strpbrk(argv[i], " \t");
        if (quote) put('"');
        for (const char* s = argv[i]; *s; s++) put(*s);
        if (quote) put('"');
        put(' ');
    }
    argbuf[n] = 0;

    // A failure here ends the run through Error before any mode is set.
    int r = Init_Memory();
    if (r) Error(r, nullptr);
    r = Init_Mouse();
    if (r) Error(r, nullptr);
    ScrOpen();
    DoCmdLn(argbuf, 0);

    // The last file shown still has its pause and fade-out to come; a quit skips them.
    if (!abortFlag && delayed_fade) {
        if (Pause != 0) DelaySec(Pause, 0);
        if (Fadeout != 0) DoFadeOut(int(Fadeout));
    }
    if (XMS_Driver_Present) Free_XMS(int(XMS_Handle));
    ScrClose();
    return 0;
}

// Scripts are not reported to showing(). An empty player entry returns 0, which DoCmdLn takes as
// success, so it goes on to the next match. Image types 4 to 6 pick readers 0 to 2.
static int call_player(int type, char* path, char* cmdLn) {
    if (type != 3) host::M().showing(path);
    switch (type) {
    case 1: return players.rux ? players.rux(path, cmdLn) : 0;
    case 2: return players.fli ? players.fli(path, cmdLn) : 0;
    case 3: return players.script ? players.script(path) : 0;
    case 4: case 5: case 6: {
        if (!players.image) return 0;
        showImageStr params{};
        params.read_image = players.readers[type - 4];
        params.pbuf = cmdLn;
        params.image_path = path;
        return players.image(&params);
    }
    case 7: return players.flc ? players.flc(path, cmdLn) : 0;
    }
    return 0;
}

// Only a-z are folded. The result is the difference of the first upper-cased characters that
// differ, and 0 when both strings end together.
static int stricmp_ascii(const char* a, const char* b) {
    for (;; a++, b++) {
        int ca = (*a >= 'a' && *a <= 'z') ? *a - 32 : *a;
        int cb = (*b >= 'a' && *b <= 'z') ? *b - 32 : *b;
        if (ca != cb || !ca) return ca - cb;
    }
}

// The first word is the specification. cmdLn is left past it, and what remains is handed to each
// player as its parameters. An opening quote with no closing quote is read as part of a plain
// word.
int DoCmdLn(char* cmdLn, uint8_t inScript) {
    char path[host::HMAXPATH], drive[host::HMAXDRIVE], dir[host::HMAXDIR], file[host::HMAXFILE],
        ext[host::HMAXEXT];
    host::ffblk fb;
    int type = 0;

    while (*cmdLn == ' ' || *cmdLn == '\t') cmdLn++;
    size_t len = 0;
    // A name in double quotes may hold blanks.
    bool quoted = *cmdLn == '"' && strchr(cmdLn + 1, '"');
    if (quoted) cmdLn++;
    while (*cmdLn && (quoted ? *cmdLn != '"' : *cmdLn != ' ' && *cmdLn != '\t')) {
        if (len < kSpecMax) path[len++] = *cmdLn;  // a longer word is cut
        cmdLn++;
    }
    if (quoted) cmdLn++;
    path[len] = 0;

    char spec[kSpecMax + 1];
    // spec keeps the name as typed, because fnmerge overwrites path before a not-found message.
    memcpy(spec, path, len + 1);
    auto not_found = [&]() {
        // A folder is no file to show: say so before the message that none
        // was found.
        if (host::is_folder(spec))
            host::M().err_printf("vimbrel: %s is a folder; name the files in it, such as %s/*\n", spec, spec);
        Error(5, path);
    };

    int flags = host::fnsplit(path, drive, dir, file, ext);
    // defaultLoop is 1 for a wildcard specification or a script line, and 0 for a single named
    // file.
    defaultLoop = ((flags & host::WILDCARDS) || inScript) ? 1 : 0;

    // Without an extension, the types are tried in table order and the first that finds a file
    // wins; for example, NAME.RUX is taken before NAME.FLC. If none is found, NAME.* is reported.
    if (!(flags & host::EXTENSION)) {
        for (type = 1; types[type][0]; type++) {
            host::fnmerge(path, drive, dir, file, types[type]);
            if (host::findfirst(path, &fb, 0) == 0) break;
        }
        if (!types[type][0]) {
            host::fnmerge(path, drive, dir, file, ".*");
            not_found();
        }
    } else {
        host::fnmerge(path, drive, dir, file, ext);
        // The file must exist before its extension is checked, and an unknown extension stops with
        // Error 4.
        if (host::findfirst(path, &fb, 0) != 0) not_found();
        for (type = 1; types[type][0]; type++)
            if (stricmp_ascii(ext, types[type]) == 0) break;
        if (!types[type][0]) Error(4, ext);
    }
    // A line in a script cannot name a .TXT file.
    if (inScript && type == 3) Error(4, path);

    for (;;) {
        char fname[host::HMAXFILE], fext[host::HMAXEXT];
        // ff_name holds only the name, so each match is rebuilt with the specification's drive and
        // folder.
        host::fnsplit(fb.ff_name, nullptr, nullptr, fname, fext);
        host::fnmerge(path, drive, dir, fname, fext);
        int result = call_player(type, path, cmdLn);
        // This is set after every file, even one that failed, so the final pause and fade run at
        // the end.
        delayed_fade = 1;
        // A nonzero result skips the remaining matches and returns to the caller.
        if (result != 0) return result;
        if (host::findnext(&fb) != 0) return 0;
    }
}
