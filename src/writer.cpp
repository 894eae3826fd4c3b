#include "writer.h"

#include "progress.h"
#include "report.h"
#include "settings.h"

#include <fcntl.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t k_peek_len = 16;
constexpr uint64_t k_max_payload = UINT32_MAX;  // size is a 32-bit field

// Puts a 32-bit field into the run's byte order: reversed under -b. Fields are
// then always stored least significant byte first, so the bytes on disk do not
// depend on the host.
uint32_t _swap32(uint32_t v)
{
    return g_bigendian ? reverse32(v) : v;
}

void report_read_error(int err)
{
    printf("ERROR: failed to read input image file: %s: %s\n", g_infile->c_str(), strerror(err));
}

void report_changed()
{
    printf("ERROR: input image file changed while it was read: %s\n", g_infile->c_str());
}

void report_too_large()
{
    printf("ERROR: input image file is too large: %s\n", g_infile->c_str());
}

void report_buffer_error(int err)
{
    printf("ERROR: failed to buffer input image file: %s: %s\n", g_infile->c_str(), strerror(err));
}

// Reads up to n bytes from fd; returns how many were read (fewer only at end
// of file or on an error).
size_t read_up_to(int fd, uint8_t* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Wraps fd, which must be a regular file opened for writing, in a stream whose
// file a failed run removes (a new container) or cuts back to its present
// length (a reused one, opened for appending). Returns nullptr and closes fd
// when fd is not a regular file.
file_ptr guarded_stream(int fd, bool remove_on_failure)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    guard_output(fd, remove_on_failure ? -1 : st.st_size, g_outfile->c_str());
    FILE* f = fdopen(fd, remove_on_failure ? "wb" : "ab");
    if (!f) {
        release_output();
        close(fd);
        return nullptr;
    }
    // Records and chunks are written whole, so the stream needs no buffer of
    // its own: each reaches the file in one write, without a copy on the way.
    setvbuf(f, nullptr, _IONBF, 0);
    return file_ptr(f);
}

file_ptr create_container(int* write_errno)
{
    int fd = open(g_outfile->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    // Until its header is on disk, a failed run removes the new file.
    file_ptr out = guarded_stream(fd, true);
    if (!out)
        return nullptr;

    image_header h;
    memset(&h, 0, sizeof h);
    put_field_text(h.signature, k_signature_len, *g_signature);
    put_le32(h.magic, k_magic);
    if (ftruncate(fileno(out.get()), 0) != 0 || write_all(out.get(), &h, sizeof h) != 0 ||
        fflush(out.get()) != 0) {
        *write_errno = errno;
        out.reset();
        restore_output();
        return nullptr;
    }
    set_output_keep(sizeof h);
    report_new_container(h);
    return out;
}

// A spool for an input that cannot be read twice: an unnamed file in $TMPDIR.
file_ptr open_spool()
{
    const char* dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = std::string(dir) + "/torquell-spool-XXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0)
            unlink(name.c_str());
    }
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "w+b");
    if (!f)
        close(fd);
    return file_ptr(f);
}

}  // namespace

bool is_special_file(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

file_ptr open_out_file(int* write_errno)
{
    *write_errno = 0;
    const char* path = g_outfile->c_str();
    if (is_special_file(path))
        return nullptr;

    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return nullptr;
        }
        uint8_t bytes[sizeof(image_header)];
        size_t got = read_up_to(fd, bytes, sizeof bytes);
        close(fd);
        switch (check_image_header(bytes, got, *g_signature)) {
        case header_ok:
            if (g_verbose)
                printf("append image to out file: %s\n", path);
            fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0)
                return nullptr;
            return guarded_stream(fd, false);
        case header_short:
            if (g_verbose)
                puts("out file is already exist, but has not valid header!");
            break;
        case header_other_signature:
            if (g_verbose)
                puts("out file is already exist, but with different signature!");
            break;
        case header_other_magic:
            if (g_verbose)
                printf("out file is already exist, but with unknown magic 0x%x!\n",
                       get_le32(bytes + offsetof(image_header, magic)));
            break;
        }
        if (g_verbose)
            printf("remove the out file %s, create a new one!\n", path);
        if (unlink(path) != 0) {
            if (g_verbose)
                printf("ERROR: unable to remove file %s\n", path);
            return nullptr;
        }
    }
    return create_container(write_errno);
}

int torquell_digest(block_header& h, FILE* in, FILE* spool, uint32_t* size)
{
    if (!spool)
        rewind(in);
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, h.offset, sizeof h.offset);
    MD5Update(&ctx, h.devname, sizeof h.devname);

    // Positions of the peek past a short input show as zeros.
    uint8_t peek[k_peek_len] = {};
    uint64_t total = 0;
    std::vector<uint8_t> buf(k_chunk_size);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
        if (total == 0)
            memcpy(peek, buf.data(), n < k_peek_len ? n : k_peek_len);
        total += n;
        if (total > k_max_payload) {
            report_too_large();
            return -1;
        }
        MD5Update(&ctx, buf.data(), n);
        if (spool && write_all(spool, buf.data(), n) != 0) {
            report_buffer_error(errno);
            return -1;
        }
    }
    if (ferror(in)) {
        report_read_error(errno);
        return -1;
    }
    if (spool && fflush(spool) != 0) {
        report_buffer_error(errno);
        return -1;
    }
    MD5Final(h.digest, &ctx);
    *size = static_cast<uint32_t>(total);
    report_input(*size, peek, h.digest);
    return 0;
}

int copy_payload(FILE* in, FILE* out, uint32_t size)
{
    std::vector<uint8_t> buf(k_chunk_size);
    uint64_t left = size;
    progress_start(size);
    while (left > 0) {
        size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        size_t n = fread(buf.data(), 1, want, in);
        if (n == 0) {
            progress_finish();
            if (ferror(in))
                report_read_error(errno);
            else
                report_changed();
            return -1;
        }
        if (write_all(out, buf.data(), n) != 0) {
            progress_finish();
            report_write_error(errno);
            return -1;
        }
        left -= n;
        progress_update(size - left);
    }
    progress_finish();
    // The first pass counted size bytes; one more means the input grew since.
    if (fgetc(in) != EOF) {
        report_changed();
        return -1;
    }
    if (ferror(in)) {
        report_read_error(errno);
        return -1;
    }
    return 0;
}

int add_torquell(FILE* in, FILE* out)
{
    block_header h;
    memset(&h, 0, sizeof h);
    put_le32(h.magic, k_magic);  // never swapped
    put_le32(h.offset, _swap32(static_cast<uint32_t>(g_location)));
    put_field_text(h.devname, k_devname_len, *g_devname);

    struct stat st;
    if (fstat(fileno(in), &st) != 0) {
        report_read_error(errno);
        return -1;
    }
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > k_max_payload) {
        report_too_large();
        return -1;
    }
    // Only regular files and block devices can be read twice from the start.
    file_ptr spool;
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        spool = open_spool();
        if (!spool) {
            report_buffer_error(errno);
            return -1;
        }
    }

    uint32_t size = 0;
    if (torquell_digest(h, in, spool.get(), &size) != 0)
        return -1;
    put_le32(h.size, _swap32(size));
    report_block(h, size);

    if (write_all(out, &h, sizeof h) != 0) {
        report_write_error(errno);
        return -1;
    }
    FILE* src = spool ? spool.get() : in;
    if (fseek(src, 0, SEEK_SET) != 0) {
        report_read_error(errno);
        return -1;
    }
    return copy_payload(src, out, size);
}
