// A payload's file, with holes; see payload_file.h.
#include "payload_file.h"

// Feeds a payload that comes in pieces of any size to the sparse writer in whole blocks, when out
// has a block size. written is the offset of the next write and carry the tail past it. Open
// resets both, write moves them on, and finish comes last, since it alone writes a tail shorter
// than a block.
void payload_file_open(payload_file* f, int fd)
{
    open_sparse_out(fd, &f->out);
    f->written = 0;
    f->carry.clear();
}

int payload_file_write(payload_file* f, const uint8_t* p, size_t n)
{
    const size_t block = f->out.block;
    if (block == 0) {
        const int r = write_sparse(&f->out, p, n, f->written);
        f->written += static_cast<off_t>(n);
        return r;
    }
    // With blocks of 4096, a piece of 5000 writes 4096 and keeps 904; a next piece of 4000 gives
    // 3192 to complete that block and leaves 808 waiting.
    if (!f->carry.empty()) {
        const size_t take = n < block - f->carry.size() ? n : block - f->carry.size();
        f->carry.insert(f->carry.end(), p, p + take);
        p += take;
        n -= take;
        if (f->carry.size() < block)
            return 0;
        if (write_sparse(&f->out, f->carry.data(), block, f->written) != 0)
            return -1;
        f->written += static_cast<off_t>(block);
        f->carry.clear();
    }
    // Whole blocks at their places go as they are, with no copy.
    const size_t whole = n - n % block;
    if (whole > 0 && write_sparse(&f->out, p, whole, f->written) != 0)
        return -1;
    f->written += static_cast<off_t>(whole);
    f->carry.assign(p + whole, p + n);
    return 0;
}

int payload_file_finish(payload_file* f)
{
    if (f->carry.empty())
        return 0;
    const int r = write_sparse(&f->out, f->carry.data(), f->carry.size(), f->written);
    f->written += static_cast<off_t>(f->carry.size());
    f->carry.clear();
    return r;
}
