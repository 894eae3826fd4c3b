// torquell: packs a raw image, bound for a named device, into an image
// container, one block per run.
#include "output.h"
#include "settings.h"
#include "writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

// True when the open input and the file named by path are one file.
bool same_file(FILE* in, const std::string& path)
{
    struct stat a, b;
    return fstat(fileno(in), &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

}  // namespace

// Adds one block to the output container. Returns 0, or -1 after saying why.
int build()
{
    install_signal_handlers();

    // The input is opened first, outside the lock: opening a FIFO may wait for
    // its writer. Nothing is read from it before the output is ready.
    file_ptr in(fopen(g_infile->c_str(), "rb"));
    if (in && same_file(in.get(), *g_outfile)) {
        printf("ERROR: input and output image file are the same file: %s\n", g_outfile->c_str());
        return -1;
    }

    int lock = lock_output_folder(*g_outfile);
    if (g_clean && !is_special_file(*g_outfile))
        remove(g_outfile->c_str());

    int result = -1;
    int write_errno = 0;
    file_ptr out = open_out_file(&write_errno);
    if (write_errno != 0)
        report_write_error(write_errno);
    else if (!out)
        printf("ERROR: failed to open output image file: %s\n", g_outfile->c_str());
    else if (!in)
        printf("ERROR: failed to open input image file: %s\n", g_infile->c_str());
    else
        result = add_torquell(in.get(), out.get());

    if (out)
        result = finish_output(std::move(out), result);
    in.reset();
    if (lock >= 0)
        close(lock);
    return result;
}

int main(int argc, char** argv)
{
    int status = parse_args(argc, argv);
    if (status == 0)
        status = build();
    free_args();
    return status;
}
