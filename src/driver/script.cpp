// Script files: every line names a file to show (fed back to DoCmdLn), or is
// LOOP n (replay the earlier lines) or LINK f (go on with another script).
#include <cstring>
#include <set>
#include <string>

#include "../base/base.h"
#include "../host/dos.h"
#include "../host/machine.h"
#include "../input/input.h"
#include "driver.h"

// One read takes at most 127 characters; a longer line comes in pieces.
static constexpr int kLineBuf = 128;
// The longest LINK name kept, as for a file specification on a line.
static constexpr size_t kNameMax = 79;

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static void set_actScr(const char* path) {
    strncpy(actScr, path, sizeof actScr - 1);
    actScr[sizeof actScr - 1] = 0;
}

void reset_script_state() {
    actScr[0] = 0;
    actScrLn = 0;
}

uint32_t Find_Previous_Script_Command(host::TextFile* fd) {
    long cur = fd->tell();
    if (cur <= 0) return 0;
    uint32_t cur_pos = uint32_t(cur);
    uint32_t test_pos = cur_pos - 1;
    int c;

    // Line ends (and empty lines) directly before the position.
    while (test_pos != 0) {
        fd->seek(long(test_pos));
        c = fd->getc_raw();
        if (c != '\r' && c != '\n') break;
        test_pos--;
    }
    // Back to the line end before that line; offset 0 is always a line start.
    while (test_pos != 0) {
        fd->seek(long(test_pos));
        c = fd->getc_raw();
        if (c == '\r' || c == '\n') {
            fd->seek(long(cur_pos));
            return test_pos + 1;
        }
        test_pos--;
    }
    fd->seek(long(cur_pos));
    return 0;
}

int DoScript(char* fName) {
    host::TextFile fd;
    char line[kLineBuf];
    char name[kNameMax + 1];
    char path[host::HMAXPATH], drive[host::HMAXDRIVE], dir[host::HMAXDIR], file[host::HMAXFILE],
        ext[host::HMAXEXT];

    if (!fd.open(fName)) Error(5, fName);
    // The scripts opened so far: a LINK back to one goes round for ever.
    std::set<std::string> seen = {host::file_identity(fName)};
    int16_t loop = -2;  // no LOOP line met yet
    set_actScr(fName);
    actScrLn = 0;
    int flag = 0;

    while (fd.gets(line, kLineBuf)) {
        if (Kill()) {
            fd.close();
            return -1;
        }
        actScrLn++;

        char* p = line;
        for (; *p && *p != '#' && *p != '\n'; p++)
            if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
        *p = 0;

        p = line;
        while (is_blank(*p)) p++;
        if (!*p) continue;

        if (strncmp(p, "LOOP", 4) == 0) {
            if (p[4] && !is_blank(p[4])) Error(8, nullptr);
            if (loop == 0) continue;  // the loop has run out: later LOOP lines are ignored
            if (loop == -2) {
                char* q = p + 4;
                loop = ParseInt(&q);
                if (loop < 0) Error(9, nullptr);
                if (loop == 0) loop = -1;  // without end
            }
            if (loop > 0) loop--;
            if (loop == -1) host::M().only_a_key_can_end();
            if (loop != 0) {
                fd.seek(0);
                host::disk_access(host::kDiskSeekNs);
            }
            continue;
        }

        if (strncmp(p, "LINK", 4) == 0 && is_blank(p[4])) {
            fd.close();
            p += 4;
            while (is_blank(*p)) p++;
            // Blanks before a comment are not part of the name.
            size_t n = strlen(p);
            while (n && is_blank(p[n - 1])) n--;
            if (n >= 2 && p[0] == '"' && p[n - 1] == '"') {  // a quoted name
                p++;
                n -= 2;
            }
            if (n > kNameMax) n = kNameMax;
            memcpy(name, p, n);
            name[n] = 0;

            host::fnsplit(name, drive, dir, file, ext);
            if (ext[0] && strcmp(ext, types[3]) != 0) Error(10, name);
            host::fnmerge(path, drive, dir, file, types[3]);
            host::disk_access(host::kDiskOpenNs);
            if (!fd.open(path)) Error(5, path);
            if (!seen.insert(host::file_identity(path)).second) host::M().only_a_key_can_end();
            loop = -2;
            set_actScr(path);
            actScrLn = 0;
            continue;
        }

        rewindFlag = 0;
        rewindCount = 3;
        flag = DoCmdLn(p, 1);
        if (flag != 0) break;
        if (rewindFlag == 1) {
            // The first step lands on the line just run, the next ones on
            // the lines before it.
            fd.seek(long(Find_Previous_Script_Command(&fd)));
            fd.seek(long(Find_Previous_Script_Command(&fd)));
            if (rewindCount == 3) fd.seek(long(Find_Previous_Script_Command(&fd)));
        }
    }
    fd.close();
    return flag;
}
