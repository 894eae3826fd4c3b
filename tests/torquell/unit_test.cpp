// What is hard to reach from outside: the offset conversion, header
// recognition, the trace of lengths past 2 GiB, and the copy against failing
// or changing streams.
#include "format.h"
#include "io.h"
#include "md5_core.h"
#include "offset_text.h"
#include "output.h"
#include "pipeline.h"
#include "report.h"
#include "run_settings.h"
#include "settings.h"
#include "writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(parse_location, reads_a_whole_32_bit_number_as_strtol_base_0)
{
    const struct {
        const char* text;
        int32_t value;
    } accepted[] = {
        {"0", 0},
        {"4096", 4096},
        {"0x1000", 4096},
        {"0X1f", 31},
        {"010", 8},
        {"00", 0},
        {"  \t+7", 7},
        {"\n-7", -7},
        {"-1", -1},
        {"-0x10", -16},
        {"+0x10", 16},
        {"2147483647", 2147483647},
        {"0x7fffffff", 2147483647},
        // Past INT32_MAX the value is kept as its 32-bit pattern.
        {"0x80000000", -2147483647 - 1},
        {"0x80008000", static_cast<int32_t>(0x80008000u)},
        {"4294967295", -1},
        {"0xffffffff", -1},
        {"037777777777", -1},
        {"-2147483648", -2147483647 - 1},
        {"-0x80000000", -2147483647 - 1},
        // One last letter multiplies by 1024, 1024^2 or 1024^3.
        {"4M", 4194304},
        {"4m", 4194304},
        {"12k", 12288},
        {"12K", 12288},
        {"0x10k", 16384},
        {"010k", 8192},
        {"-1k", -1024},
        {" +2g", -2147483647 - 1},
        {"1G", 1073741824},
        {"0x1g", 1073741824},
        {"3G", static_cast<int32_t>(3221225472u)},
        {"-2G", -2147483647 - 1},
        {"4194303k", static_cast<int32_t>(4294966272u)},
        {"0k", 0},
    };
    for (const auto& c : accepted) {
        std::optional<int32_t> v = parse_location(c.text);
        ASSERT_TRUE(v.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(*v, c.value) << '"' << c.text << '"';
    }

    const char* refused[] = {
        "",
        " ",
        "+",
        "-",
        "0x",
        "0X",
        "-0x",
        "x10",
        "12abc",
        "k",
        "K",
        "-k",
        "7 ",
        "1e3",
        "1.5",
        "09",
        "0x-1",
        "--1",
        "+-1",
        "1kb",
        "1.5M",
        "1kk",
        "1k ",
        "1 k",
        "1Mk",
        "1t",
        "1T",
        "0xk",
        "09k",
        "k1",
        "4294967296",
        "0x100000000",
        "-2147483649",
        "-0x80000001",
        "4G",
        "4194304k",
        "-3G",
        "-2097153k",
        "0x100000000k",
        "99999999999999999999k",
        "99999999999999999999999",
        "-99999999999999999999999",
    };
    for (const char* text : refused)
        EXPECT_FALSE(parse_location(text).has_value()) << '"' << text << '"';
}

std::string header_bytes(const std::string& field, uint32_t magic)
{
    std::string h = field.substr(0, 32);
    h.resize(32, '\0');
    uint8_t m[4];
    put_le32(m, magic);
    return h + std::string(reinterpret_cast<char*>(m), 4);
}

TEST(check_image_header, tests_length_then_signature_then_magic)
{
    const std::string sig31(31, 'a'), sig32(32, 'a'), sig40 = sig32 + "01234567";
    const struct {
        const char* name;
        std::string bytes;
        std::string signature;
        header_verdict verdict;
    } cases[] = {
        {"empty", "", "sig", header_short},
        {"35_bytes", header_bytes("sig", k_magic).substr(0, 35), "sig", header_short},
        {"match", header_bytes("sig", k_magic), "sig", header_ok},
        {"longer_field", header_bytes("sigX", k_magic), "sig", header_other_signature},
        {"shorter_field", header_bytes("si", k_magic), "sig", header_other_signature},
        {"other_text", header_bytes("abc", k_magic), "sig", header_other_signature},
        {"signature_wins_over_magic", header_bytes("abc", 0), "sig", header_other_signature},
        {"other_magic", header_bytes("sig", 0x20200420), "sig", header_other_magic},
        {"empty_signature", header_bytes("", k_magic), "", header_ok},
        {"31_bytes", header_bytes(sig31, k_magic), sig31, header_ok},
        {"31_bytes_against_a_full_field", header_bytes(sig32, k_magic), sig31, header_other_signature},
        // A full field has no terminator; its 32 bytes are all that was stored.
        {"32_bytes", header_bytes(sig32, k_magic), sig32, header_ok},
        {"longer_than_field", header_bytes(sig32, k_magic), sig32 + "b", header_ok},
        {"40_bytes", header_bytes(sig40, k_magic), sig40, header_ok},
        {"40_bytes_differing_past_the_field", header_bytes(sig40, k_magic), sig32 + "76543210", header_ok},
        {"40_bytes_differing_in_the_last_byte", header_bytes(sig31 + "b", k_magic), sig40, header_other_signature},
        {"40_bytes_against_a_shorter_field", header_bytes(sig31, k_magic), sig40, header_other_signature},
        {"full_field_other_magic", header_bytes(sig32, 0x20200420), sig40, header_other_magic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_image_header(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), c.signature),
                  c.verdict);
    }
}

// Lengths of 2 GiB and more: the trace would need inputs that large.
TEST(trace, lengths_are_shown_unsigned)
{
    const struct {
        uint32_t length;
        const char* shown;
    } cases[] = {
        {0, "0 (0x0)"},
        {0x7fffffff, "2147483647 (0x7fffffff)"},
        {0x80000000, "2147483648 (0x80000000)"},
        {0xfffffffe, "4294967294 (0xfffffffe)"},
    };
    const uint8_t zeros[k_digest_len] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        testing::internal::CaptureStdout();
        report_input(true, c.length, zeros, zeros);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("\n  file length : ") + c.shown + "\n"),
                  std::string::npos);
        block_header h;
        memset(&h, 0, sizeof h);
        put_le32(h.size, c.length);
        testing::internal::CaptureStdout();
        report_block(true, h, c.length, false);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(std::string("\n  size      : ") + c.shown + "\n"),
                  std::string::npos);
    }
}

TEST(field_text, stops_at_zero_and_at_the_field_end)
{
    uint8_t field[32] = {};
    EXPECT_EQ(field_text_len(field, 32), 0u);
    put_field_text(field, 32, "abc");
    EXPECT_EQ(field_text_len(field, 32), 3u);
    put_field_text(field, 32, std::string(40, 'z'));
    EXPECT_EQ(field_text_len(field, 32), 32u);
}

TEST(byte_order, fields_are_stored_least_significant_byte_first)
{
    uint8_t b[4];
    put_le32(b, 0x20040220);
    EXPECT_EQ(memcmp(b, "\x20\x02\x04\x20", 4), 0);
    EXPECT_EQ(get_le32(b), 0x20040220u);
    EXPECT_EQ(reverse32(0x00001000), 0x00100000u);
}

// Both cores give the digest of RFC 1321, whatever the lengths of the
// updates: around the 64-byte block and its padding, and across chunks.
TEST(md5_core, both_cores_give_the_same_digest)
{
    std::string message;
    for (size_t i = 0; i < 300000; ++i)
        message += static_cast<char>((i * 2654435761u) >> 13);
    const struct {
        const char* name;
        std::optional<uint64_t> hint;
        bool libcrypto;
    } cores[] = {
        {"libmd_for_a_short_message", 100, false},
        {"libcrypto_for_a_long_message", k_libcrypto_from, true},
        {"libcrypto_for_a_message_of_unknown_length", std::nullopt, true},
    };
    const size_t lengths[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 65536, 65537, 300000};
    for (const auto& c : cores) {
        for (size_t len : lengths) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(len));
            MD5_CTX ref;
            MD5Init(&ref);
            MD5Update(&ref, reinterpret_cast<const uint8_t*>(message.data()), len);
            uint8_t want[16], got[16];
            MD5Final(want, &ref);
            md5_core core;
            md5_core_begin(&core, c.hint);
            EXPECT_EQ(core.evp != nullptr, c.libcrypto);
            // Updates of uneven lengths: 1, 2, 3, ... bytes.
            for (size_t done = 0, step = 1; done < len; done += step, ++step)
                md5_core_update(&core, message.data() + done, std::min(step, len - done));
            EXPECT_EQ(md5_core_end(&core, got), 0);
            EXPECT_EQ(memcmp(got, want, 16), 0);
        }
    }
}

// The copy's messages name the files, so the run must hold names.
class copy : public ::testing::Test {
protected:
    void SetUp() override
    {
        run_.infile = "in.bin";
        run_.outfile = "out.img";
    }
    void TearDown() override
    {
        for (int fd : fds_)
            close(fd);
        free_args();
    }

    int keep(int fd)
    {
        fds_.push_back(fd);
        return fd;
    }
    int input_of(const std::string& bytes)
    {
        FILE* f = tmpfile();
        fwrite(bytes.data(), 1, bytes.size(), f);
        fflush(f);
        int fd = keep(dup(fileno(f)));
        fclose(f);
        lseek(fd, 0, SEEK_SET);
        return fd;
    }
    int empty_output() { return input_of(""); }

    static std::string read_all(int fd)
    {
        std::string bytes;
        char buf[65536];
        ssize_t n;
        off_t at = 0;
        while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
            bytes.append(buf, static_cast<size_t>(n));
            at += n;
        }
        return bytes;
    }
    static std::string digest_of(md5_core* ctx)
    {
        uint8_t d[16];
        EXPECT_EQ(md5_core_end(ctx, d), 0);
        return std::string(reinterpret_cast<char*>(d), 16);
    }
    // libmd's digest, in one piece.
    static std::string md5_of(const std::string& bytes)
    {
        MD5_CTX ctx;
        MD5Init(&ctx);
        MD5Update(&ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        uint8_t d[16];
        MD5Final(d, &ctx);
        return std::string(reinterpret_cast<char*>(d), 16);
    }

    run_settings run_;
    std::vector<int> fds_;
};

TEST_F(copy, writes_and_hashes_every_byte_once_at_its_place)
{
    // Sizes around a chunk and around the ring of chunks wrapping over.
    const size_t ring = 8 * k_chunk_size;
    for (size_t size : {size_t{0}, size_t{1}, k_chunk_size - 1, k_chunk_size, k_chunk_size + 1, ring, 2 * ring + 3}) {
        SCOPED_TRACE(size);
        std::string payload;
        for (size_t i = 0; i < size; ++i)
            payload += static_cast<char>((i * 2654435761u) >> 13);
        int in = input_of(payload), out = empty_output();
        ASSERT_EQ(pwrite(out, "HEAD", 4, 0), 4);
        md5_core ctx;
        md5_core_begin(&ctx, std::nullopt);
        payload_pass pass;
        testing::internal::CaptureStdout();
        payload_source src;
        EXPECT_EQ(open_payload(in, run_, &src), 0);
        EXPECT_EQ(copy_payload(&src, out, 4, UINT32_MAX, &ctx, &pass), 0);
        close_payload(&src);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(pass.total, payload.size());
        EXPECT_TRUE(read_all(out) == "HEAD" + payload);
        EXPECT_TRUE(digest_of(&ctx) == md5_of(payload));
        std::string peek = payload.substr(0, 16);
        peek.resize(16, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pass.peek), 16), peek);
    }
}

// Holes are left only past the output's end: where it already holds bytes,
// the zeros of a hole are written over them.
TEST_F(copy, a_hole_is_written_as_zeros_over_bytes_already_there)
{
    const struct {
        const char* name;
        size_t size;
        size_t data_at;  // a stretch of data of 5000 bytes, or none when past the size
        off_t at;
    } cases[] = {
        {"all_holes", 512 * 1024, SIZE_MAX, 0},
        {"all_holes_unaligned", 512 * 1024, SIZE_MAX, 4},
        {"data_between_holes", 512 * 1024, 200000, 4},
        {"one_chunk_of_holes", 64 * 1024, SIZE_MAX, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string payload(c.size, '\0');
        int in = input_of("");
        ASSERT_EQ(ftruncate(in, static_cast<off_t>(c.size)), 0);
        if (c.data_at < c.size) {
            payload.replace(c.data_at, 5000, std::string(5000, 'd'));
            ASSERT_EQ(pwrite(in, payload.data() + c.data_at, 5000, static_cast<off_t>(c.data_at)), 5000);
        }
        const std::string before(static_cast<size_t>(c.at) + c.size + 100, 'X');
        int out = input_of(before);
        md5_core ctx;
        md5_core_begin(&ctx, std::nullopt);
        payload_pass pass;
        payload_source src;
        EXPECT_EQ(open_payload(in, run_, &src), 0);
        EXPECT_EQ(copy_payload(&src, out, c.at, UINT32_MAX, &ctx, &pass), 0);
        close_payload(&src);
        EXPECT_TRUE(read_all(out) == before.substr(0, static_cast<size_t>(c.at)) + payload + std::string(100, 'X'));
        EXPECT_TRUE(digest_of(&ctx) == md5_of(payload));
    }
}

TEST_F(copy, a_stream_of_unknown_size_is_taken_to_its_end)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    keep(p[0]);
    const std::string payload(300000, 's');
    std::thread writer([&] {
        size_t done = 0;
        while (done < payload.size()) {
            ssize_t n = write(p[1], payload.data() + done, std::min<size_t>(777, payload.size() - done));
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(p[1]);
    });
    int out = empty_output();
    md5_core ctx;
    md5_core_begin(&ctx, std::nullopt);
    payload_pass pass;
    payload_source src;
    EXPECT_EQ(open_payload(p[0], run_, &src), 0);
    EXPECT_EQ(copy_payload(&src, out, 0, UINT32_MAX, &ctx, &pass), 0);
    close_payload(&src);
    writer.join();
    EXPECT_EQ(pass.total, payload.size());
    EXPECT_TRUE(read_all(out) == payload);
    EXPECT_TRUE(digest_of(&ctx) == md5_of(payload));
}

TEST_F(copy, failures_are_named)
{
    const std::string payload(100, 'p');
    const struct {
        const char* name;
        std::string have;
        std::optional<uint64_t> expect;
        uint64_t limit;
        bool full_output;
        std::string message;
    } cases[] = {
        {"output_full", payload, payload.size(), UINT32_MAX, true,
         "ERROR: failed to write output image file: out.img: No space left on device\n"},
        {"shrank", payload, 101, UINT32_MAX, false, "ERROR: input image file changed while it was read: in.bin\n"},
        {"shrank_to_nothing", "", 5, UINT32_MAX, false, "ERROR: input image file changed while it was read: in.bin\n"},
        {"grew", payload, 99, UINT32_MAX, false, "ERROR: input image file changed while it was read: in.bin\n"},
        {"grew_from_nothing", "x", 0, UINT32_MAX, false, "ERROR: input image file changed while it was read: in.bin\n"},
        {"too_large", payload, std::nullopt, 99, false, "ERROR: input image file is too large: in.bin\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int in = input_of(c.have);
        int out = c.full_output ? keep(open("/dev/full", O_WRONLY)) : empty_output();
        ASSERT_GE(out, 0);
        md5_core ctx;
        md5_core_begin(&ctx, std::nullopt);
        payload_pass pass;
        testing::internal::CaptureStdout();
        payload_source src;
        EXPECT_EQ(open_payload(in, run_, &src), 0);
        src.expect = c.expect;  // the size the input had when its pass began
        EXPECT_EQ(copy_payload(&src, out, 0, c.limit, &ctx, &pass), -1);
        close_payload(&src);
        digest_of(&ctx);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    }
}

TEST_F(copy, reports_a_failing_input)
{
    // Reading a folder fails with EISDIR, where end of file would hide it.
    int in = keep(open("/", O_RDONLY));
    ASSERT_GE(in, 0);
    md5_core ctx;
    md5_core_begin(&ctx, std::nullopt);
    payload_pass pass;
    testing::internal::CaptureStdout();
    payload_source src;
    EXPECT_EQ(open_payload(in, run_, &src), 0);
    EXPECT_EQ(copy_payload(&src, empty_output(), 0, UINT32_MAX, &ctx, &pass), -1);
    close_payload(&src);
    digest_of(&ctx);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERROR: failed to read input image file: in.bin: Is a directory\n");
}

}  // namespace
