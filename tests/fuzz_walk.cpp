// Fuzz target: the container walker over arbitrary bytes. Besides the
// sanitizers' checks, every block it reports must lie inside the input,
// back to back from the image header.
#include "walk.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    byte_source src;
    src.data = data;
    src.size = size;
    container_report report;
    if (walk_container(src, report, true) != 0)
        abort();  // memory cannot fail to read
    uint64_t pos = sizeof(image_header);
    for (const auto& b : report.blocks) {
        if (b.position != pos || b.position + sizeof(block_header) + b.size > size)
            abort();
        pos = b.position + sizeof(block_header) + b.size;
    }
    if (report.problems.empty() && report.header_read && pos != size)
        abort();  // a container said to be whole must be all blocks
    return 0;
}
