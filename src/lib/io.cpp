// Checked reads and writes, the stand-ins for closed standard descriptors,
// unnamed files, a path's folder, and the access a replacing file keeps.
#include "io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

int write_all(FILE* out, const void* data, size_t n)
{
    errno = 0;
    if (fwrite(data, 1, n, out) == n)
        return 0;
    if (errno == 0)
        errno = EIO;
    return -1;
}

namespace {

// One call writing up to n pieces of iov to fd, at position at when it is
// given: one piece as a plain write, so that the calls a run makes stay the
// same. Returns as write.
ssize_t write_once(int fd, const struct iovec* iov, int n, std::optional<off_t> at)
{
    if (n == 1)
        return at ? pwrite(fd, iov->iov_base, iov->iov_len, *at) : write(fd, iov->iov_base, iov->iov_len);
    return at ? pwritev(fd, iov, n, *at) : writev(fd, iov, n);
}

// Uses up the first done bytes of the count pieces of *iov, and the empty
// pieces after them.
void use_up(struct iovec** iov, int* count, size_t done)
{
    for (;;) {
        while (*count > 0 && (*iov)->iov_len == 0) {
            ++*iov;
            --*count;
        }
        if (done == 0 || *count == 0)
            return;
        const size_t k = done < (*iov)->iov_len ? done : (*iov)->iov_len;
        (*iov)->iov_base = static_cast<uint8_t*>((*iov)->iov_base) + k;
        (*iov)->iov_len -= k;
        done -= k;
    }
}

// Writes the count pieces of iov to fd: at position at when it is given,
// where the file's offset is otherwise. iov is used up on the way. Returns
// 0, or -1 with errno.
int write_whole(int fd, struct iovec* iov, int count, std::optional<off_t> at)
{
    for (use_up(&iov, &count, 0); count > 0;) {
        const ssize_t w = write_once(fd, iov, count < IOV_MAX ? count : IOV_MAX, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return -1;
        }
        if (at)
            *at += w;
        use_up(&iov, &count, static_cast<size_t>(w));
    }
    return 0;
}

}  // namespace

int write_all_fd(int fd, const void* data, size_t n)
{
    struct iovec one = {const_cast<void*>(data), n};
    return write_whole(fd, &one, 1, std::nullopt);
}

int pwrite_all(int fd, const void* data, size_t n, off_t at)
{
    struct iovec one = {const_cast<void*>(data), n};
    return write_whole(fd, &one, 1, at);
}

int pwritev_all(int fd, struct iovec* iov, int count, off_t at)
{
    return write_whole(fd, iov, count, at);
}

ssize_t pread_up_to(int fd, void* data, size_t n, off_t at)
{
    uint8_t* p = static_cast<uint8_t*>(data);
    size_t got = 0;
    while (got < n) {
        ssize_t r = pread(fd, p + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

namespace {

bool s_stdin_closed = false;

// An empty, sealed file in memory: unlike /dev/null, nothing but the
// closed standard input's stand-in is this file. Takes the lowest free number.
int open_stdin_stand_in()
{
    int fd = memfd_create("closed standard input", MFD_ALLOW_SEALING);
    if (fd < 0)
        return open("/dev/null", O_RDONLY);
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        // Writes then succeed and are lost, as they are into /dev/null.
    }
    return fd;
}

}  // namespace

void reserve_standard_fds()
{
    // In order, so that each open takes the lowest free number: the one closed.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if ((fd == 0 ? open_stdin_stand_in() : open("/dev/null", O_RDONLY)) != fd)
            _exit(255);  // no safe way on: the container could become one of them
        s_stdin_closed = s_stdin_closed || fd == 0;
    }
}

bool is_stdin_stand_in(int fd)
{
    struct stat a, b;
    return s_stdin_closed && fstat(fd, &a) == 0 && fstat(STDIN_FILENO, &b) == 0 && same_inode(a, b);
}

int copy_bytes(int in, off_t from, int out, off_t to, off_t len)
{
    std::vector<uint8_t> buf(k_chunk_size);
    for (off_t done = 0; done < len;) {
        const size_t want = len - done < static_cast<off_t>(buf.size()) ? static_cast<size_t>(len - done) : buf.size();
        ssize_t n = pread_up_to(in, buf.data(), want, from + done);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        if (pwrite_all(out, buf.data(), static_cast<size_t>(n), to + done) != 0)
            return -1;
        done += n;
    }
    return 0;
}

int open_unnamed(const std::string& folder)
{
    int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    FILE* f = tmpfile();
    if (!f)
        return -1;
    fd = fcntl(fileno(f), F_DUPFD_CLOEXEC, 0);
    const int err = errno;
    fclose(f);
    errno = err;
    return fd;
}

bool same_inode(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(int fd, const std::string& path)
{
    struct stat a, b;
    return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && same_inode(a, b);
}

bool open_on(int fd, const std::string& path)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && same_file(fd, path);
}

std::string folder_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void keep_access(int fd, const struct stat& old, const char* program, const std::string& file)
{
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Not permitted, or it failed: said only when the new file's owner
        // or group is in fact not the old one's.
        const int err = errno;
        struct stat now;
        if (fstat(fd, &now) != 0 || now.st_uid != old.st_uid || now.st_gid != old.st_gid)
            fprintf(stderr, "%s: warning: %s: could not keep its owner and group (%lu:%lu): %s\n", program,
                    file.c_str(), static_cast<unsigned long>(old.st_uid), static_cast<unsigned long>(old.st_gid),
                    strerror(err));
    }
    if (fchmod(fd, old.st_mode & 07777) != 0)
        fprintf(stderr, "%s: warning: %s: could not keep its mode %04o: %s\n", program, file.c_str(),
                static_cast<unsigned>(old.st_mode & 07777), strerror(errno));
}

int read_to_end(int fd, std::vector<uint8_t>* bytes, size_t limit)
{
    while (bytes->size() <= limit) {
        const size_t had = bytes->size();
        // Into the room reserved, when there is some.
        const size_t room = bytes->capacity() > had ? bytes->capacity() - had : k_chunk_size;
        bytes->resize(had + room);
        const ssize_t n = read(fd, bytes->data() + had, room);
        bytes->resize(had + static_cast<size_t>(n > 0 ? n : 0));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -1 : 0;
    }
    return 0;
}
