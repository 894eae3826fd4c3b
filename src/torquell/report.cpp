// The verbose trace of a run, in sections of a title line, labelled values
// and a closing rule.
#include "report.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int k_section_width = 53;

void print_title(const char* title)
{
    int dashes = k_section_width - static_cast<int>(strlen(title)) - 1;
    printf("%s ", title);
    for (int i = 0; i < dashes; ++i)
        putchar('-');
    putchar('\n');
}

void print_rule()
{
    for (int i = 0; i < k_section_width; ++i)
        putchar('-');
    putchar('\n');
}

void print_field_text(const uint8_t* field, size_t cap)
{
    fwrite(field, 1, field_text_len(field, cap), stdout);
}

}  // namespace

void mdprint(const uint8_t* digest)
{
    char hex[2 * k_digest_len + 1];
    digest_hex(digest, hex);
    fputs(hex, stdout);
}

void report_new_container(const run_settings& run, const image_header& h)
{
    if (!run.verbose)
        return;
    printf("Create a new image file %s\n", run.outfile.c_str());
    print_title("image header");
    fputs("  signature : [", stdout);
    print_field_text(h.signature, k_signature_len);
    fputs("]\n", stdout);
    printf("  magic : 0x%x\n", get_le32(h.magic));
    print_rule();
}

void report_input(bool verbose, uint32_t length, const uint8_t* peek, const uint8_t* digest)
{
    if (!verbose)
        return;
    print_title("input image file");
    printf("  file length : %u (0x%x)\n", length, length);
    fputs("  file peek   : ", stdout);
    mdprint(peek);
    fputs("\n  digest      : ", stdout);
    mdprint(digest);
    putchar('\n');
    print_rule();
}

void report_block(bool verbose, const block_header& h, uint32_t size, bool big_endian)
{
    if (!verbose)
        return;
    const uint32_t offset = get_le32(h.offset);
    print_title("torquell block header");
    printf("  %s endian image !\n", big_endian ? "Big" : "Little");
    printf("  magic     : 0x%08x\n", get_le32(h.magic));
    printf("  size      : %u (0x%x)\n", size, get_le32(h.size));
    printf("  offset    : %d (0x%x)\n", static_cast<int32_t>(big_endian ? reverse32(offset) : offset), offset);
    fputs("  devname   : ", stdout);
    print_field_text(h.devname, k_devname_len);
    fputs("\n  digest    : ", stdout);
    mdprint(h.digest);
    putchar('\n');
    print_rule();
}
