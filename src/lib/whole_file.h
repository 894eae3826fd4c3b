// A file that appears under its name whole or not at all, for every writer
// that replaces or makes one (the packer's new container, the manifest
// build's, -x's payload): written unnamed (O_TMPFILE) in the folder it goes
// to, which a crash or SIGKILL leaves nothing of; then, once whole, linked to
// its name where nothing has it, or else linked to a fresh name of its own
// and renamed over the old file. Where the file system has no unnamed files,
// or they cannot be given a name (no /proc, as in many chroots), it is
// written under a fresh name from the start.
#pragma once

#include <sys/types.h>

#include <string>

struct whole_file {
    int fd = -1;
    std::string folder;
    std::string prefix;     // of fresh names in the folder: prefix and 8 letters
    std::string temp_name;  // the file's own name in the folder, while it has one
    // Told, with the signals held, of each fresh name the moment it exists
    // and until it is gone (nullptr: none any more), so that a signal
    // handler can remove it; the string stays valid until then.
    void (*named)(const char* name, void* arg) = nullptr;
    // Called, with the signals held, the moment the file has its name.
    void (*placed)(void* arg) = nullptr;
    void* arg = nullptr;
};

// Opens the file in folder with mode (as the umask leaves it), its fresh
// names starting with prefix (".torquell-"). Returns its descriptor, open for
// reading and writing, or -1 with errno.
int whole_file_open(whole_file* w, const std::string& folder, const char* prefix, mode_t mode);

// Gives the whole file the name target, in its folder, atomically: another
// process sees the old file there or the new one, never neither. With
// may_be_free, it is first linked to target, in one step when nothing has
// that name. Returns 0, or -1 with errno. The descriptor stays open.
int whole_file_place(whole_file* w, const std::string& target, bool may_be_free);

// Closes the file, and removes its fresh name when it has one.
void whole_file_discard(whole_file* w);
