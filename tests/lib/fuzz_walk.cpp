// Fuzz target: the container walker over arbitrary bytes, read both with
// random access and as a stream. Besides the sanitizers' checks, every block
// it reports must lie inside the input, back to back from the image header
// but where damage was passed, and the two walks must agree wherever a
// stream can decide alone.
#include "torn_tail.h"
#include "walk.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace {

struct seen {
    std::vector<uint64_t> ends;  // where each block ends
    uint64_t problems = 0;
    bool torn = false;
    bool passed_damage = false;  // the next block may start past the last one's end
};

walk_events recorder(seen* s, size_t size)
{
    walk_events ev;
    ev.on_block = [s, size](const block_info& b) {
        uint64_t pos = s->ends.empty() ? sizeof(image_header) : s->ends.back();
        if ((s->passed_damage ? b.position <= pos : b.position != pos) ||
            b.position + sizeof(block_header) + b.size > size)
            abort();
        s->passed_damage = false;
        s->ends.push_back(b.position + sizeof(block_header) + b.size);
        return 0;
    };
    ev.on_problem = [s](const walk_problem& p) {
        ++s->problems;
        s->torn = s->torn || p.kind == problem_torn;
        s->passed_damage = s->passed_damage || p.kind == problem_damage;
        return 0;
    };
    return ev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    byte_source src;
    src.data = data;
    src.size = size;
    seen file;
    walk_options opts;
    if (walk_container(src, opts, recorder(&file, size)) != 0)
        abort();  // memory cannot fail to read
    if (file.problems == 0 && size >= sizeof(image_header) &&
        (file.ends.empty() ? sizeof(image_header) : file.ends.back()) != size)
        abort();  // a container said to be whole must be all blocks

    // The same bytes through a pipe.
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    std::thread feeder([&]() {
        size_t done = 0;
        while (done < size) {
            ssize_t w = write(fds[1], data + done, size - done);
            if (w <= 0)
                break;
            done += static_cast<size_t>(w);
        }
        close(fds[1]);
    });
    seen stream;
    int r = walk_stream(fds[0], opts, recorder(&stream, size));
    feeder.join();
    close(fds[0]);
    if (r != 0)
        abort();
    // A stream takes the first reading that fits, a file may take the other
    // one; up to the first block where they part, they agree.
    size_t common = 0;
    while (common < file.ends.size() && common < stream.ends.size() && file.ends[common] == stream.ends[common])
        ++common;
    if (common == file.ends.size() && common == stream.ends.size() && file.torn != stream.torn)
        abort();

    // What the packer would cut before appending to a container, a listing
    // calls torn. (The packer never appends to a file without a good image
    // header, so neither is checked here.)
    if (size < sizeof(image_header) || get_le32(data + 32) != k_magic)
        return 0;
    int mfd = memfd_create("container", 0);
    if (mfd < 0 || write(mfd, data, size) != static_cast<ssize_t>(size))
        abort();
    uint64_t cut = 0;
    if (find_torn_tail(mfd, size, &cut) != 0)
        abort();
    close(mfd);
    if (cut != size && (!file.torn || cut != (file.ends.empty() ? sizeof(image_header) : file.ends.back())))
        abort();
    return 0;
}
