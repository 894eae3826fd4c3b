// File access shared by both programs: streams owned through a unique_ptr,
// reads and writes with every byte checked, the standard descriptors kept
// taken, unnamed files, a path's folder, and the access that a replacing
// file keeps.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Bytes per read or write when payloads are streamed. Measured on 1 GiB
// inputs: 64 KiB keeps the digest and the copy at the speed of md5sum and
// cat; larger chunks are slower again, smaller ones pay per call.
constexpr size_t k_chunk_size = 64 * 1024;

struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Writes n bytes or returns -1 with errno telling why.
int write_all(FILE* out, const void* data, size_t n);

// Writes n bytes to fd, whatever the number of calls it takes. Returns 0, or
// -1 with errno telling why.
int write_all_fd(int fd, const void* data, size_t n);

// Writes n bytes at position at of fd, whatever the number of calls it takes.
// Returns 0, or -1 with errno telling why.
int pwrite_all(int fd, const void* data, size_t n, off_t at);

// Writes the count pieces of iov, one after the other, at position at of fd,
// whatever the number of calls it takes; iov is used up on the way. Returns
// 0, or -1 with errno telling why.
int pwritev_all(int fd, struct iovec* iov, int count, off_t at);

// Reads up to n bytes at position at of fd; returns how many (fewer only at
// the end of the file), or -1 with errno.
ssize_t pread_up_to(int fd, void* data, size_t n, off_t at);

// Puts a stand-in on each of standard input, output and error that is
// closed: the next file opened would otherwise take its number, and messages
// meant for the terminal would be written into it. Output and error get
// /dev/null open for reading only, input an empty file of its own that
// cannot be written (or /dev/null where there is none): writes fail, as they
// would have on the closed descriptor.
void reserve_standard_fds();

// True when fd is open on the stand-in for a standard input that was closed
// when the run started: what /dev/stdin, by any of its names, then opens.
bool is_stdin_stand_in(int fd);

// Gives the file open on fd, which is to replace the file old describes,
// old's mode, and its owner and group where that is permitted. What cannot
// be kept is said on standard error, as a warning of program's about file;
// the run goes on.
void keep_access(int fd, const struct stat& old, const char* program, const std::string& file);

// Reads what is left of fd, to its end or until *bytes holds more than
// limit bytes, onto the end of *bytes. Returns 0, or -1 with errno.
int read_to_end(int fd, std::vector<uint8_t>* bytes, size_t limit = SIZE_MAX);

// Copies len bytes from position from of in to position to of out. Returns
// 0, or -1 with errno (EIO when in ends first).
int copy_bytes(int in, off_t from, int out, off_t to, off_t len);

// Opens an unnamed file for reading and writing, in folder where the file
// system allows it, or else one that tmpfile() has already removed. Returns
// its descriptor, or -1 with errno.
int open_unnamed(const std::string& folder);

// True when a and b describe one file (the same device and inode).
bool same_inode(const struct stat& a, const struct stat& b);

// True when the file open on fd and the file named by path are one file.
bool same_file(int fd, const std::string& path);

// True when fd is open on the regular file that path names.
bool open_on(int fd, const std::string& path);

// The folder that holds path: "." for a bare name.
std::string folder_of(const std::string& path);
