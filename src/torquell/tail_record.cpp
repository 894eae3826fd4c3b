// Writing and checking the tail record kept on a container; see tail_record.h.
#include "tail_record.h"

#include "format.h"
#include "io.h"
#include "walk.h"

#include <sys/xattr.h>

#include <cstring>

void write_tail_record(int fd, uint64_t last_block)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    tail_record r;
    put_le32(r.version, k_tail_record_version);
    put_le64(r.last_block, last_block);
    put_le64(r.size, static_cast<uint64_t>(st.st_size));
    put_le64(r.mtime_sec, static_cast<uint64_t>(st.st_mtim.tv_sec));
    put_le32(r.mtime_nsec, static_cast<uint32_t>(st.st_mtim.tv_nsec));
    put_le64(r.inode, static_cast<uint64_t>(st.st_ino));
    // Setting it changes the ctime alone, not the mtime just recorded.
    if (fsetxattr(fd, k_tail_record_attr, &r, sizeof r, 0) != 0) {
        // No user attributes here (ENOTSUP), or no room: appends walk.
    }
}

int tail_record_holds(int fd, const struct stat& st, bool* holds)
{
    *holds = false;
    tail_record r;
    if (fgetxattr(fd, k_tail_record_attr, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        return 0;  // none, one of another length, or no attributes at all
    const uint64_t size = static_cast<uint64_t>(st.st_size), pos = get_le64(r.last_block);
    // The inode: size, time and header can all be copied onto another file
    // of the same size (cp --preserve=all), whose end lies elsewhere.
    if (get_le32(r.version) != k_tail_record_version || get_le64(r.inode) != static_cast<uint64_t>(st.st_ino) ||
        get_le64(r.size) != size || get_le64(r.mtime_sec) != static_cast<uint64_t>(st.st_mtim.tv_sec) ||
        get_le32(r.mtime_nsec) != static_cast<uint32_t>(st.st_mtim.tv_nsec) || pos < sizeof(image_header) ||
        pos > size || size - pos < sizeof(block_header))
        return 0;
    block_header h;
    ssize_t got = pread_up_to(fd, &h, sizeof h, static_cast<off_t>(pos));
    if (got < 0)
        return -1;
    if (got != static_cast<ssize_t>(sizeof h))
        return 0;
    // No header follows the last block: only the end of the file may end it.
    *holds = judge_block(h, pos, size, false, false).kind == block_whole;
    return 0;
}
