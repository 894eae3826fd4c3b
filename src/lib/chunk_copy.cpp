// The chunked copy loop's cuts and reads; see chunk_copy.h.
#include "chunk_copy.h"

#include <cerrno>

size_t next_chunk(chunk_range* r, uint64_t done, bool* zeros)
{
    const uint64_t left = r->len - done;
    size_t n = k_chunk_size - static_cast<size_t>((r->phase + done) % k_chunk_size);
    if (n > left)
        n = static_cast<size_t>(left);
    const uint64_t pos = r->from + done;
    *zeros = r->holes && in_hole(r->holes, pos, n);
    for (size_t more = 1; *zeros && more < r->hole_chunks && k_chunk_size <= left - n; ++more) {
        if (!in_hole(r->holes, pos, n + k_chunk_size))
            break;
        n += k_chunk_size;
    }
    return n;
}

int read_chunk(chunk_range* r, uint64_t done, uint8_t* buf, size_t n)
{
    const byte_source& src = *r->src;
    const uint64_t pos = r->from + done;
    // A range past src's end, or bytes in memory, are read_at's.
    if (src.fd < 0 || pos > src.size || n > src.size - pos)
        return read_at(src, pos, buf, n);
    const ssize_t got = pread_up_to(src.fd, buf, n, static_cast<off_t>(pos));
    if (got < 0)
        return -1;
    if (static_cast<size_t>(got) < n) {
        r->ended = true;
        errno = EIO;  // the file shrank while it was read
        return -1;
    }
    return 0;
}
