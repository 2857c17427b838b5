// DOS on Linux: file handles with DOS error codes, directory search with DOS
// wildcard rules, path split and merge, and text-mode streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace host {

// Buffer sizes of split path parts. Wider than DOS's so that long Linux
// names survive a split and merge.
constexpr int HMAXPATH = 260, HMAXDRIVE = 3, HMAXDIR = 256, HMAXFILE = 256, HMAXEXT = 256;
enum { WILDCARDS = 1, EXTENSION = 2, FILENAME = 4, DIRECTORY = 8, DRIVE = 16 };

// A DOS path (either slash, any case, optional drive) as a Linux path: each
// component is matched without regard to case when it does not exist as is.
std::string resolve_path(const std::string& dospath);

// True when the DOS path names a folder (matched as resolve_path does).
bool is_folder(const char* dospath);
// What tells one file from another however it is named ("device:inode"),
// empty when there is no such file.
std::string file_identity(const char* dospath);

int dos_error_from_errno(int e);
// The file services: -1 (or 65535 for counts) on failure with `err` set to the
// DOS error code.
int dos_open(const char* name, int access, int& err);       // 3Dh
int dos_create(const char* name, int& err);                  // 3Ch, mode 0644 less umask
unsigned dos_read(int fd, void* data, unsigned count, int& err);   // 3Fh
unsigned dos_write(int fd, const void* data, unsigned count, int& err);  // 40h
long dos_seek(int fd, long offset, int whence, int& err);    // 42h
int dos_close(int fd, int& err);                             // 3Eh
// Closes every handle still open (the machine is switched off).
void dos_close_all();

// Directory search (4Eh/4Fh) for normal files.
struct ffblk {
    char ff_name[HMAXFILE + HMAXEXT];
    std::vector<std::string> matches;
    size_t next = 0;
};
bool dos_wildmatch(const std::string& pattern, const std::string& name);
int findfirst(const char* spec, ffblk* fb, int attrib);  // 0 found, -1 none
int findnext(ffblk* fb);

int fnsplit(const char* path, char* drive, char* dir, char* name, char* ext);
void fnmerge(char* path, const char* drive, const char* dir, const char* name, const char* ext);

// The time a DOS disk access takes on the program's clock (nothing without
// a machine). A script that goes round without showing a file still costs
// these, so the time limit and Esc reach it.
constexpr int64_t kDiskOpenNs = 2000000;   // a directory search and the first sector
constexpr int64_t kDiskSeekNs = 1000000;   // a seek and a sector read back in
void disk_access(int64_t ns);

// Lines read through TextFile since the process started: how a test counts
// the passes of a script that shows nothing.
uint64_t text_lines_read();

// A file read in DOS text mode: CR before LF dropped, Ctrl-Z ends the file.
// tell and seek work on byte offsets of the file itself.
class TextFile {
public:
    bool open(const char* name);
    void close();
    bool is_open() const { return f_ != nullptr; }
    // fgets: at most n-1 characters, stops after a line feed.
    char* gets(char* buf, int n);
    long tell();
    bool seek(long off);
    int getc_raw();  // one byte, no translation; EOF at the end
    ~TextFile() { close(); }
private:
    int getc_text();
    FILE* f_ = nullptr;
    bool z_ = false;
};

}  // namespace host
