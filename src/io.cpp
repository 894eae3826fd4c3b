/*
 * Turns a short fwrite into -1 with errno never left zero.
 */
#include "io.h"

#include <cerrno>

int write_all(FILE* out, const void* data, size_t n)
{
    errno = 0;
    if (fwrite(data, 1, n, out) == n)
        return 0;
    if (errno == 0)
        errno = EIO;
    return -1;
}
