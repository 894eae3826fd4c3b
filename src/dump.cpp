// torquell-dump: lists and verifies what a container holds, or writes one
// block's payload back out.
#include "io.h"
#include "walk.h"

#include <fcntl.h>
#include <getopt.h>
#include <md5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr int k_exit_whole = 0;    // whole, every digest matches
constexpr int k_exit_damaged = 1;  // damaged in some way, or a digest mismatch
constexpr int k_exit_trouble = 2;  // usage error, or a file that cannot be read or written

bool g_json = false;
std::optional<std::string> g_extract;  // block number, as given
std::optional<std::string> g_dest;     // where the payload goes
std::optional<std::string> g_container;

void show_usage(FILE* to)
{
    fputs("Usage: torquell-dump [-j] CONTAINER\n"
          "       torquell-dump -x N -o FILE CONTAINER\n"
          "       torquell-dump -h\n"
          "Lists and verifies the blocks of an image container, or writes one payload out.\n"
          "   -j       : list as one JSON object.\n"
          "   -x N     : write the payload of block N (counting from 1).\n"
          "   -o FILE  : where -x writes; \"-\" is standard output.\n"
          "   -h       : show this message.\n"
          "Exit status: 0 whole and every digest matches, 1 damaged, 2 usage or file error.\n",
          to);
}

const char* order_name(byte_order o)
{
    return o == order_little ? "little" : o == order_big ? "big" : "unknown";
}

// Text fields may hold any bytes; show them so that a terminal cannot be fooled.
std::string quoted(const std::string& s)
{
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            q += static_cast<char>(c);
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            q += esc;
        }
    }
    return q + "\"";
}

std::string hex_digest(const uint8_t* d)
{
    char hex[2 * k_digest_len + 1];
    digest_hex(d, hex);
    return hex;
}

void print_text(const container_report& r)
{
    if (r.header_read) {
        printf("signature: %s\n", quoted(r.signature).c_str());
        printf("magic: 0x%08x\n", r.magic);
    }
    for (const auto& b : r.blocks) {
        printf("block %llu at %llu: size %u, %s endian, offset %d (stored 0x%08x), devname %s, digest %s, %s\n",
               static_cast<unsigned long long>(b.index), static_cast<unsigned long long>(b.position), b.size,
               order_name(b.order), b.offset, b.offset_word, quoted(b.devname).c_str(),
               hex_digest(b.digest).c_str(), b.digest_ok ? "ok" : "BAD DIGEST");
    }
    if (r.problems.empty()) {
        printf("%zu block%s, all digests match\n", r.blocks.size(), r.blocks.size() == 1 ? "" : "s");
        return;
    }
    for (const auto& p : r.problems)
        printf("problem: %s\n", p.c_str());
}

void print_json(const container_report& r)
{
    nlohmann::ordered_json j;
    j["signature"] = r.signature;
    if (r.header_read) {
        char magic[11];
        snprintf(magic, sizeof magic, "0x%08x", r.magic);
        j["magic"] = magic;
    } else {
        j["magic"] = nullptr;
    }
    j["ok"] = r.problems.empty();
    j["problems"] = r.problems;
    j["blocks"] = nlohmann::ordered_json::array();
    for (const auto& b : r.blocks) {
        j["blocks"].push_back({{"index", b.index},
                               {"position", b.position},
                               {"size", b.size},
                               {"byte_order", order_name(b.order)},
                               {"offset", b.offset},
                               {"devname", b.devname},
                               {"digest", hex_digest(b.digest)},
                               {"digest_ok", b.digest_ok}});
    }
    // Bytes that are not UTF-8 become U+FFFD, so the output is always JSON.
    puts(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
}

int fail(const std::string& what, int err)
{
    fprintf(stderr, "torquell-dump: %s: %s\n", what.c_str(), strerror(err));
    return k_exit_trouble;
}

// Parses a block number: decimal digits only, at least 1.
bool parse_index(const std::string& text, uint64_t* index)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *index = strtoull(text.c_str(), nullptr, 10);
    return *index >= 1;
}

// Writes block b's payload to g_dest, checking its digest on the way.
int extract(const byte_source& src, const block_info& b)
{
    block_header h;
    if (read_at(src, b.position, reinterpret_cast<uint8_t*>(&h), sizeof h) != 0)
        return fail(*g_container, errno);

    const bool to_stdout = *g_dest == "-";
    if (!to_stdout) {
        struct stat a, c;
        if (stat(g_dest->c_str(), &a) == 0 && fstat(src.fd, &c) == 0 && a.st_dev == c.st_dev &&
            a.st_ino == c.st_ino) {
            fprintf(stderr, "torquell-dump: %s: is the container itself\n", g_dest->c_str());
            return k_exit_trouble;
        }
    }
    file_ptr owned(to_stdout ? nullptr : fopen(g_dest->c_str(), "wb"));
    FILE* out = to_stdout ? stdout : owned.get();
    if (!out)
        return fail(*g_dest, errno);

    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, h.offset, sizeof h.offset);
    MD5Update(&ctx, h.devname, sizeof h.devname);
    std::vector<uint8_t> buf(k_chunk_size);
    uint64_t pos = b.position + sizeof h, left = b.size;
    while (left > 0) {
        size_t n = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        if (read_at(src, pos, buf.data(), n) != 0)
            return fail(*g_container, errno);
        MD5Update(&ctx, buf.data(), n);
        if (write_all(out, buf.data(), n) != 0)
            return fail(*g_dest, errno);
        pos += n;
        left -= n;
    }
    if (fflush(out) != 0)
        return fail(*g_dest, errno);
    if (owned && fclose(owned.release()) != 0)
        return fail(*g_dest, errno);

    uint8_t d[k_digest_len];
    MD5Final(d, &ctx);
    if (memcmp(d, h.digest, sizeof d) != 0) {
        fprintf(stderr, "torquell-dump: block %llu: digest does not match; payload written anyway\n",
                static_cast<unsigned long long>(b.index));
        return k_exit_damaged;
    }
    return k_exit_whole;
}

int usage_error(const char* message)
{
    if (message)
        fprintf(stderr, "torquell-dump: %s\n", message);
    show_usage(stderr);
    return k_exit_trouble;
}

}  // namespace

int main(int argc, char** argv)
{
    int c;
    while ((c = getopt(argc, argv, "hjx:o:")) > 0) {
        switch (c) {
        case 'h': show_usage(stdout); return k_exit_whole;
        case 'j': g_json = true; break;
        case 'x': g_extract = optarg; break;
        case 'o': g_dest = optarg; break;
        default: return usage_error(nullptr);
        }
    }
    if (optind + 1 != argc)
        return usage_error(optind == argc ? "no container given" : "one container at a time");
    g_container = argv[optind];
    uint64_t index = 0;
    if (g_extract && !parse_index(*g_extract, &index))
        return usage_error("-x takes a block number from 1");
    if (g_extract.has_value() != g_dest.has_value())
        return usage_error("-x and -o go together");
    if (g_extract && g_json)
        return usage_error("-j lists; it does not go with -x");

    int fd = open(g_container->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(*g_container, errno);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail(*g_container, errno);
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "torquell-dump: %s: not a regular file\n", g_container->c_str());
        return k_exit_trouble;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    byte_source src;
    src.fd = fd;
    src.size = static_cast<uint64_t>(st.st_size);

    container_report report;
    if (walk_container(src, report, !g_extract, g_extract ? index : UINT64_MAX) != 0)
        return fail(*g_container, errno);

    if (g_extract) {
        if (report.blocks.size() < index) {
            fprintf(stderr, "torquell-dump: %s: no whole block %llu (it holds %zu)\n", g_container->c_str(),
                    static_cast<unsigned long long>(index), report.blocks.size());
            return k_exit_trouble;
        }
        return extract(src, report.blocks.back());
    }
    if (g_json)
        print_json(report);
    else
        print_text(report);
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", errno ? errno : EIO);
    return report.problems.empty() ? k_exit_whole : k_exit_damaged;
}
