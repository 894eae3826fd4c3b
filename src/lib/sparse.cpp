// Holes in a payload; see sparse.h.
#include "sparse.h"

#include "io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

uint8_t s_zeros[k_chunk_size];

bool all_zero(const uint8_t* p, size_t n)
{
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

}  // namespace

const uint8_t* const k_zero_chunk = s_zeros;

void open_hole_map(int fd, std::optional<uint64_t> size, hole_map* map)
{
    map->fd = fd;
    map->size = size.value_or(0);
    map->start = 0;
    map->end = 0;
    map->known = size.has_value();
}

bool in_hole(hole_map* map, uint64_t from, size_t len)
{
    if (!map->known)
        return false;
    if (from >= map->end) {
        // SEEK_HOLE gives the file's end where no hole follows. An error
        // (ENXIO past the end, EINVAL where the file system cannot tell)
        // leaves every byte from here on to be read, as does a file that
        // no longer looks as it did.
        off_t hole = lseek(map->fd, static_cast<off_t>(from), SEEK_HOLE);
        if (hole < 0 || static_cast<uint64_t>(hole) >= map->size) {
            map->known = false;
            return false;
        }
        off_t data = lseek(map->fd, hole, SEEK_DATA);
        if (data < 0 && errno != ENXIO) {
            map->known = false;
            return false;
        }
        map->start = static_cast<uint64_t>(hole);
        map->end = data < 0 || static_cast<uint64_t>(data) > map->size ? map->size : static_cast<uint64_t>(data);
    }
    return from >= map->start && from + len <= map->end;
}

size_t next_piece(hole_map* map, uint64_t from, off_t at, bool* zeros)
{
    size_t want = k_chunk_size - static_cast<size_t>(at % static_cast<off_t>(k_chunk_size));
    *zeros = in_hole(map, from, want);
    for (size_t more = 1; *zeros && more < k_hole_chunks && in_hole(map, from, want + k_chunk_size); ++more)
        want += k_chunk_size;
    return want;
}

namespace {

// Starts writes on fd; false when it is not a regular file, whose holes are
// then not known: every byte is written.
bool start_sparse(int fd, sparse_out* out, struct stat* st)
{
    out->fd = fd;
    out->block = 0;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode))
        return false;
    const size_t block = st->st_blksize > 0 ? static_cast<size_t>(st->st_blksize) : 0;
    out->block = block > 0 && k_chunk_size % block == 0 ? block : k_chunk_size;
    return true;
}

}  // namespace

void open_sparse_out(int fd, sparse_out* out)
{
    struct stat st;
    if (!start_sparse(fd, out, &st))
        return;
    out->had = st.st_size;
    out->size = st.st_size;
    out->grows = true;
}

void open_sparse_fresh(int fd, sparse_out* out)
{
    struct stat st;
    start_sparse(fd, out, &st);
    out->had = 0;
    out->size = 0;
    out->grows = false;
}

namespace {

// Writes n bytes at position at: those of buf, or zeros where buf is null.
int put_bytes(int fd, const uint8_t* buf, size_t n, off_t at)
{
    if (buf)
        return pwrite_all(fd, buf, n, at);
    for (size_t done = 0; done < n;) {
        const size_t k = n - done < k_chunk_size ? n - done : k_chunk_size;
        if (pwrite_all(fd, s_zeros, k, at + static_cast<off_t>(done)) != 0)
            return -1;
        done += k;
    }
    return 0;
}

}  // namespace

namespace {

// Writes the bytes of [from, to) of the payload piece buf, which starts at
// position at; a null buf stands for zeros. Returns 0, or -1 with errno.
int put_range(const sparse_out* out, const uint8_t* buf, size_t from, size_t to, off_t at)
{
    if (from >= to)
        return 0;
    return put_bytes(out->fd, buf ? buf + from : nullptr, to - from, at + static_cast<off_t>(from));
}

// True when the len bytes of buf (zeros when it is null) at position at, up
// to the end of a block of out, can be left as a hole: a whole block, past
// what out held before.
bool hole_fits(const sparse_out* out, const uint8_t* buf, size_t len, off_t at)
{
    return len == out->block && at >= out->had && (!buf || all_zero(buf, len));
}

}  // namespace

int write_sparse(sparse_out* out, const uint8_t* buf, size_t len, off_t at)
{
    size_t from = 0;  // bytes [from, i) are still to be written
    for (size_t i = 0; out->block > 0 && i < len;) {
        const off_t p = at + static_cast<off_t>(i);
        const size_t n = out->block - static_cast<size_t>(p % static_cast<off_t>(out->block));
        if (n <= len - i && hole_fits(out, buf ? buf + i : nullptr, n, p)) {
            if (put_range(out, buf, from, i, at) != 0)
                return -1;
            from = i + n;
        }
        i += n;
    }
    const off_t end = at + static_cast<off_t>(len);
    if (from < len) {
        if (put_range(out, buf, from, len, at) != 0)
            return -1;
    } else if (out->grows && end > out->size && ftruncate(out->fd, end) != 0) {
        // A hole at the end: the file is made as long as the bytes it stands for.
        return -1;
    }
    if (end > out->size)
        out->size = end;
    return 0;
}
