// The verbose trace, pinned byte for byte.
#include "harness.h"

#include <cstdio>

namespace {

class verbose : public scratch_test {};

const std::string k_image = "hello world, this is an image";  // 29 bytes

TEST_F(verbose, new_container_little_endian)
{
    write_file(path("a.bin"), k_image);
    run_result r = torquell({"-v", "-i", "a.bin", "-o", "out.img", "-d", "mmcblk0", "-s", "SIG", "-l", "0x1000"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "Create a new image file out.img\n"
              "image header ----------------------------------------\n"
              "  signature : [SIG]\n"
              "  magic : 0x20040220\n"
              "-----------------------------------------------------\n"
              "input image file ------------------------------------\n"
              "  file length : 29 (0x1d)\n"
              "  file peek   : 68656c6c6f20776f726c642c20746869\n"
              "  digest      : 870ae5960ae2fb810d2e8b9bf41cc62f\n"
              "-----------------------------------------------------\n"
              "torquell block header -------------------------------\n"
              "  Little endian image !\n"
              "  magic     : 0x20040220\n"
              "  size      : 29 (0x1d)\n"
              "  offset    : 4096 (0x1000)\n"
              "  devname   : mmcblk0\n"
              "  digest    : 870ae5960ae2fb810d2e8b9bf41cc62f\n"
              "-----------------------------------------------------\n");
}

TEST_F(verbose, reused_container_big_endian)
{
    write_file(path("a.bin"), k_image);
    ASSERT_EQ(torquell({"-i", "a.bin", "-o", "out.img", "-d", "mmcblk0", "-s", "SIG"}).status, 0);
    run_result r = torquell({"-v", "-b", "-i", "a.bin", "-o", "out.img", "-d", "nand", "-s", "SIG", "-l", "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "append image to out file: out.img\n"
              "input image file ------------------------------------\n"
              "  file length : 29 (0x1d)\n"
              "  file peek   : 68656c6c6f20776f726c642c20746869\n"
              "  digest      : 28b524fe92575526d634e984fb0d79bc\n"
              "-----------------------------------------------------\n"
              "torquell block header -------------------------------\n"
              "  Big endian image !\n"
              "  magic     : 0x20040220\n"
              "  size      : 29 (0x1d000000)\n"
              "  offset    : -1 (0xffffffff)\n"
              "  devname   : nand\n"
              "  digest    : 28b524fe92575526d634e984fb0d79bc\n"
              "-----------------------------------------------------\n");
}

std::string new_container_trace(const std::string& out, const std::string& sig)
{
    return "Create a new image file " + out +
           "\n"
           "image header ----------------------------------------\n"
           "  signature : [" +
           sig +
           "]\n"
           "  magic : 0x20040220\n"
           "-----------------------------------------------------\n";
}

std::string input_trace(const std::string& length, const std::string& peek, const std::string& digest)
{
    return "input image file ------------------------------------\n"
           "  file length : " +
           length +
           "\n"
           "  file peek   : " +
           peek +
           "\n"
           "  digest      : " +
           digest +
           "\n"
           "-----------------------------------------------------\n";
}

std::string block_trace(bool big, const std::string& size, const std::string& offset, const std::string& dev,
                        const std::string& digest)
{
    return "torquell block header -------------------------------\n"
           "  " +
           std::string(big ? "Big" : "Little") +
           " endian image !\n"
           "  magic     : 0x20040220\n"
           "  size      : " +
           size +
           "\n"
           "  offset    : " +
           offset +
           "\n"
           "  devname   : " +
           dev +
           "\n"
           "  digest    : " +
           digest +
           "\n"
           "-----------------------------------------------------\n";
}

TEST_F(verbose, new_container_big_endian)
{
    write_file(path("a.bin"), k_image);
    run_result r =
        torquell({"-v", "-b", "-i", "a.bin", "-o", "out.img", "-d", "nand", "-s", "SIG", "-l", "0x12345678"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string digest = expect_digest(k_image, "nand", 0x12345678, true);
    EXPECT_EQ(r.out, new_container_trace("out.img", "SIG") +
                         input_trace("29 (0x1d)", "68656c6c6f20776f726c642c20746869", digest) +
                         block_trace(true, "29 (0x1d000000)", "305419896 (0x78563412)", "nand", digest));
}

// The offset line gives the value as given, signed, then the word as the
// file stores it read least significant byte first: byte-swapped under -b.
TEST_F(verbose, an_address_offset_is_traced_as_given_and_as_stored)
{
    write_file(path("a.bin"), k_image);
    const struct {
        const char* given;
        int32_t offset;
        bool big;
        const char* traced;
    } cases[] = {
        {"0x80000000", INT32_MIN, false, "-2147483648 (0x80000000)"},
        {"0x80000000", INT32_MIN, true, "-2147483648 (0x80)"},
        {"0xFFFFFFFF", -1, false, "-1 (0xffffffff)"},
        {"0xFFFFFFFF", -1, true, "-1 (0xffffffff)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.given) + (c.big ? " big" : " little"));
        remove(path("out.img").c_str());
        std::vector<std::string> args = {"-v",   "-i", "a.bin", "-o", "out.img", "-d",
                                         "nand", "-s", "SIG",   "-l", c.given};
        if (c.big)
            args.push_back("-b");
        run_result r = torquell(args);
        EXPECT_EQ(r.status, 0);
        const std::string digest = expect_digest(k_image, "nand", c.offset, c.big);
        EXPECT_EQ(r.out, new_container_trace("out.img", "SIG") +
                             input_trace("29 (0x1d)", "68656c6c6f20776f726c642c20746869", digest) +
                             block_trace(c.big, c.big ? "29 (0x1d000000)" : "29 (0x1d)", c.traced, "nand", digest));
    }
}

TEST_F(verbose, replaced_container_in_either_byte_order)
{
    const std::string payload(300, 'Z');  // 0x12c bytes
    write_file(path("a.bin"), payload);
    const struct {
        const char* name;
        std::string old_bytes;
        std::string notice;
    } cases[] = {
        {"short_header", "tiny", "out file is already exist, but has not valid header!\n"},
        {"other_signature", expect_image_header("OTHER"), "out file is already exist, but with different signature!\n"},
        {"other_magic", std::string("SIG") + std::string(29, '\0') + le32(0xdeadbeef),
         "out file is already exist, but with unknown magic 0xdeadbeef!\n"},
    };
    for (const auto& c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (big ? " big" : " little"));
            write_file(path("out.img"), c.old_bytes);
            std::vector<std::string> args = {"-v",   "-i", "a.bin", "-o", "out.img", "-d",
                                             "emmc", "-s", "SIG",   "-l", "256"};
            if (big)
                args.push_back("-b");
            run_result r = torquell(args);
            EXPECT_EQ(r.status, 0);
            std::string digest = expect_digest(payload, "emmc", 256, big);
            EXPECT_EQ(r.out, c.notice + "remove the out file out.img, create a new one!\n" +
                                 new_container_trace("out.img", "SIG") +
                                 input_trace("300 (0x12c)", "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a", digest) +
                                 block_trace(big, big ? "300 (0x2c010000)" : "300 (0x12c)",
                                             big ? "256 (0x10000)" : "256 (0x100)", "emmc", digest));
        }
    }
}

TEST_F(verbose, short_and_empty_inputs_show_zeros_past_their_end)
{
    write_file(path("empty.bin"), "");
    write_file(path("three.bin"), "abc");
    run_result r = torquell({"-v", "-i", "empty.bin", "-o", "out.img", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 0);
    std::string digest = expect_digest("", "d", 0);
    EXPECT_EQ(r.out, new_container_trace("out.img", "S") + input_trace("0 (0x0)", std::string(32, '0'), digest) +
                         block_trace(false, "0 (0x0)", "0 (0x0)", "d", digest));

    r = torquell({"-v", "-i", "three.bin", "-o", "out.img", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 0);
    digest = expect_digest("abc", "d", 0);
    EXPECT_EQ(r.out, "append image to out file: out.img\n" +
                         input_trace("3 (0x3)", "616263" + std::string(26, '0'), digest) +
                         block_trace(false, "3 (0x3)", "0 (0x0)", "d", digest));
}

// A pipe that gives its first bytes a few at a time traces the same peek
// as the file holding them.
TEST_F(verbose, a_pipe_that_gives_its_bytes_in_pieces_traces_as_a_file_does)
{
    write_file(path("a.bin"), k_image);
    run_result file = torquell({"-v", "-i", "a.bin", "-o", "file.img", "-d", "d", "-s", "S"});
    ASSERT_EQ(file.status, 0);
    run_result piped = run_program("/bin/sh",
                                   {"-c",
                                    "{ printf hello; sleep 0.2; printf ' world, this is an image'; } | \"$0\" -v -i "
                                    "/dev/stdin -o pipe.img -d d -s S",
                                    k_torquell_bin},
                                   dir_);
    ASSERT_EQ(piped.status, 0);
    EXPECT_NE(file.out.find("  file peek   : 68656c6c6f20776f726c642c20746869\n"), std::string::npos);
    const auto from = [](const std::string& out) { return out.substr(out.find("input image file")); };
    EXPECT_EQ(from(piped.out), from(file.out));
    EXPECT_TRUE(read_file(path("pipe.img")) == read_file(path("file.img")));
}

TEST_F(verbose, long_texts_show_their_first_32_bytes)
{
    write_file(path("a.bin"), "0123456789abcdef");  // exactly one peek
    std::string dev(40, 'D'), sig(33, 'S');
    run_result r = torquell({"-v", "-i", "a.bin", "-o", "out.img", "-d", dev, "-s", sig});
    EXPECT_EQ(r.status, 0);
    std::string digest = expect_digest("0123456789abcdef", dev, 0);
    EXPECT_EQ(r.out, new_container_trace("out.img", std::string(32, 'S')) +
                         input_trace("16 (0x10)", "30313233343536373839616263646566", digest) +
                         block_trace(false, "16 (0x10)", "0 (0x0)", std::string(32, 'D'), digest));
}

TEST_F(verbose, a_missing_input_is_reported_before_any_trace)
{
    // The input is checked before the output is looked at.
    write_file(path("out.img"), expect_image_header("S"));
    run_result r = torquell({"-v", "-i", "missing.bin", "-o", "out.img", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open input image file: missing.bin\n");

    r = torquell({"-v", "-i", "missing.bin", "-o", "new.img", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open input image file: missing.bin\n");
    EXPECT_FALSE(file_exists(path("new.img")));
}

TEST_F(verbose, an_output_that_cannot_be_removed_is_reported)
{
    // A regular file that nobody, root included, can remove; it is never
    // opened for writing because its removal comes first.
    write_file(path("a.bin"), "x");
    run_result r = torquell({"-v", "-i", "a.bin", "-o", "/proc/version", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "out file is already exist, but with different signature!\n"
              "remove the out file /proc/version, create a new one!\n"
              "ERROR: unable to remove file /proc/version\n"
              "ERROR: failed to open output image file: /proc/version\n");

    r = torquell({"-i", "a.bin", "-o", "/proc/version", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open output image file: /proc/version\n");
}

TEST_F(verbose, clean_removes_silently_before_the_trace)
{
    write_file(path("a.bin"), "x");
    write_file(path("out.img"), expect_image_header("S"));
    run_result r = torquell({"-v", "-c", "-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "S"});
    EXPECT_EQ(r.status, 0);
    std::string digest = expect_digest("x", "d", 0);
    EXPECT_EQ(r.out, new_container_trace("out.img", "S") + input_trace("1 (0x1)", "78" + std::string(30, '0'), digest) +
                         block_trace(false, "1 (0x1)", "0 (0x0)", "d", digest));
}

}  // namespace
