// The writer's promises around a block's commit point: torn tails cut back,
// a trace that cannot be written fails the run, replacements that keep what
// the old file was, and the warning before a file is replaced.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

namespace {

class writer : public scratch_test {
protected:
    std::vector<std::string> pack_args(const std::string& input, const std::string& out = "out.img")
    {
        return {"-i", input, "-o", out, "-d", "d", "-s", "fw"};
    }
    std::string out_bytes() const { return read_file(path("out.img")); }
};

std::string pending_slot()
{
    return le32(~0x20040220u) + std::string(56, '\0');
}

TEST_F(writer, a_torn_or_unfinished_last_block_is_cut_back_before_an_append)
{
    write_file(path("next.bin"), "next image");
    const std::string next = expect_block("next image", "d", 0);
    // Two whole blocks, the second big-endian, so the walk must read both orders.
    const std::string whole =
        expect_image_header("fw") + expect_block("first", "d", 1) + expect_block(std::string(300, 'b'), "d", 2, true);
    const std::string big_be = expect_block(pattern_bytes(300000), "e", 3, true);
    const std::string small = expect_block(std::string(200, 's'), "s", 4);
    std::string bad_digest = expect_block(std::string(100, 'y'), "d", 0);
    bad_digest[80] ^= 1;
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"one_byte", big_be.substr(0, 1)},
        {"59_bytes", small.substr(0, 59)},
        {"header_without_payload", small.substr(0, 60)},
        {"half_a_payload", small.substr(0, 160)},
        {"big_endian_block_cut_in_half", big_be.substr(0, 60 + 150000)},
        {"unfinished_slot", pending_slot()},
        {"unfinished_slot_and_payload", pending_slot() + "partial payload"},
        // A run killed while it packed a container as a payload.
        {"unfinished_slot_holding_a_container", pending_slot() + whole},
        // A power cut in a 1 MiB big-endian block: read little-endian, its
        // size (4096) stays inside the file, but ends nowhere a block could.
        {"big_endian_mib_cut_in_half", expect_block(pattern_bytes(1 << 20), "e", 3, true).substr(0, 60 + (1 << 19))},
        {"bad_digest_block_then_garbage", bad_digest + std::string(80, 'g')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), whole + c.tail);
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "torquell: out.img: removed a torn last block at position " + std::to_string(whole.size()) +
                             " (" + std::to_string(c.tail.size()) + " bytes)\n");
        EXPECT_TRUE(out_bytes() == whole + next);
    }
}

TEST_F(writer, a_run_that_fails_after_cutting_a_torn_tail_puts_it_back)
{
    write_file(path("big.bin"), pattern_bytes(200000));
    const std::string whole = expect_image_header("fw") + expect_block("first", "d", 1);
    const std::string torn = whole + expect_block(pattern_bytes(300000, 5), "t", 0).substr(0, 150000);
    const std::string write_failed = "ERROR: failed to write output image file: out.img: File too large\n";
    const struct {
        const char* name;
        uint64_t limit;  // 0: none, and the trace goes to a full device instead
        std::string out;
    } cases[] = {
        {"write_fails_early", whole.size() + 155000, write_failed},
        {"write_fails_late", whole.size() + 190000, write_failed},
        {"trace_cannot_be_written", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), torn);
        std::vector<std::string> args = pack_args("big.bin");
        const run_options opts = failing_writes(c.limit, &args);
        run_result r = torquell(args, opts);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err,
                  c.limit ? "torquell: out.img: File too large\n"
                          : "torquell: standard output: failed to write the verbose trace: No space left on device\n");
        EXPECT_TRUE(out_bytes() == torn) << "the torn tail is back, byte for byte";
    }
}

// A clearly torn tail that cannot be kept for putting back (no room for its
// copy, or a file size limit that a put-back would pass) is cut all the
// same, and said at once: a later failure of the run leaves the container
// without it, its whole blocks as they were, and the next append goes on.
TEST_F(writer, a_torn_tail_with_no_room_for_a_copy_is_cut_anyway)
{
    write_file(path("small.bin"), "x");
    write_file(path("big.bin"), pattern_bytes(200000));
    const std::string whole = expect_image_header("fw") + expect_block("first", "d", 1);
    const std::string torn = whole + expect_block(pattern_bytes(300000, 5), "t", 0).substr(0, 150000);
    const std::string cut_line = "torquell: out.img: removed a torn last block at position " +
                                 std::to_string(whole.size()) + " (150000 bytes), with no room to keep a copy: ";
    const struct {
        const char* name;
        uint64_t limit;
        const char* input;
        int status;
        std::string out;  // and its reason on standard error, after the cut's line
        std::string after;
    } cases[] = {
        // A limit below the tail's size: it cannot be copied.
        {"copy_passes_the_limit", whole.size() + 100000, "small.bin", 0, "", whole + expect_block("x", "d", 0)},
        {"copy_passes_the_limit_then_the_write_fails", whole.size() + 100000, "big.bin", 255,
         "ERROR: failed to write output image file: out.img: File too large\n", whole},
        // Below the container's size but above its tail's: a put-back would pass it.
        {"put_back_would_pass_the_limit", 150050, "small.bin", 0, "", whole + expect_block("x", "d", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), torn);
        run_options opts;
        opts.file_size_limit = c.limit;
        run_result r = torquell(pack_args(c.input), opts);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, cut_line + "File too large\n" + (c.status ? "torquell: out.img: File too large\n" : ""));
        EXPECT_TRUE(out_bytes() == c.after);
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"big.bin", "out.img", "small.bin"}));
    }

    // A 600 kB torn tail on a file system of 1 MiB.
    const std::string fs = path("small");
    mounted_file_system mounted(fs, "tmpfs", "size=1m");
    if (!mounted.on())
        GTEST_SKIP() << "needs root and a mount namespace for a tmpfs of 1 MiB";
    const std::string large_torn = whole + expect_block(pattern_bytes(700000, 6), "t", 0).substr(0, 600000);
    write_file(fs + "/out.img", large_torn);
    write_file(path("too_big.bin"), pattern_bytes(1100000, 8));
    const std::string no_room = "torquell: out.img: removed a torn last block at position " +
                                std::to_string(whole.size()) +
                                " (600000 bytes), with no room to keep a copy: No space left on device\n";
    run_result r = run_program(k_torquell_bin, pack_args(path("too_big.bin")), fs);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to write output image file: out.img: No space left on device\n");
    EXPECT_EQ(r.err, no_room + "torquell: out.img: No space left on device\n");
    EXPECT_TRUE(read_file(fs + "/out.img") == whole);

    write_file(fs + "/out.img", large_torn);
    r = run_program(k_torquell_bin, pack_args(path("small.bin")), fs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, no_room);
    EXPECT_TRUE(read_file(fs + "/out.img") == whole + expect_block("x", "d", 0));
    r = run_program(k_torquell_bin, pack_args(path("small.bin")), fs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(read_file(fs + "/out.img") == whole + expect_block("x", "d", 0) + expect_block("x", "d", 0));
    EXPECT_EQ(names_in(fs), std::vector<std::string>{"out.img"});
}

// A container whose headers chain to its end takes an append, also when a
// block in it has a bad magic or a bad digest but a size that ends it where
// the next block or the file begins: the reader steps over it to the new
// block.
TEST_F(writer, a_container_whose_blocks_chain_to_its_end_takes_an_append)
{
    write_file(path("next.bin"), "next image");
    const std::string whole = expect_image_header("fw") + expect_block("first", "d", 1);
    std::string bad_magic = expect_block(std::string(100, 'x'), "d", 0);
    bad_magic[0] = 'X';
    std::string bad_digest = expect_block(std::string(300, 'q'), "d", 3);
    bad_digest.back() ^= 1;
    const struct {
        const char* name;
        std::string tail;
    } cases[] = {
        {"nothing", ""},
        {"bad_magic_block_whole", bad_magic},
        {"bad_digest_block_last", bad_digest},
        {"bad_digest_block_between", bad_digest + expect_block("after", "d", 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), whole + c.tail);
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(out_bytes() == whole + c.tail + expect_block("next image", "d", 0));
        run_result list = dump({"out.img"});
        EXPECT_NE(list.out.find("devname \"d\", digest " + expect_digest("next image", "d", 0) + ", ok\n"),
                  std::string::npos)
            << list.out;
    }
}

// Where the walk before an append meets what is not a block header where
// one must stand, no reader would see a block appended behind it, and
// cutting could lose blocks: the append is refused and the container left
// byte for byte as it was. Where nothing whole follows, the message says
// how to cut back to the last whole block.
TEST_F(writer, an_append_refuses_where_the_walk_meets_damage)
{
    write_file(path("next.bin"), "next image");
    const std::string whole = expect_image_header("fw") + expect_block("first", "d", 1);  // 101 bytes
    const std::string after = expect_block("after", "d", 2);
    std::string bad_magic = expect_block(std::string(100, 'x'), "d", 0);
    bad_magic[0] = 'X';
    std::string damaged_size = expect_block(std::string(100, 'z'), "d", 0);
    damaged_size.replace(4, 4, "\xff\xff\xff\x7f");
    std::string bad_digest = expect_block(std::string(300, 'q'), "d", 3);
    bad_digest.back() ^= 1;
    const std::string cut_back =
        "; the last whole block ends there: `truncate -s 101 out.img` cuts the container "
        "back to it\n";
    const std::string torn_or_damage =
        ": damage with blocks after it, or a torn block that holds them; if it is a torn block, `truncate -s 101 "
        "out.img` cuts it off\n";
    const std::string hidden = ", and no reader would see a block appended behind them\n";
    const std::string past_end =
        "torquell: out.img: at position 101: a block header whose size, 2147483647 bytes, "
        "runs past the end of the file; a whole block follows at position 261";
    const struct {
        const char* name;
        std::string tail;
        std::string err;
    } cases[] = {
        {"stray_byte", "\n",
         "torquell: out.img: at position 101, where a block header should be: 1 stray byte" + cut_back},
        {"two_stray_bytes", "\r\n",
         "torquell: out.img: at position 101, where a block header should be: 2 stray bytes" + cut_back},
        {"trailer_text", "TRAILER-v1.2\n",
         "torquell: out.img: at position 101, where a block header should be: 13 stray bytes" + cut_back},
        {"zero_padding_to_512", std::string(512 - whole.size(), '\0'),
         "torquell: out.img: at position 101, where a block header should be: 411 bytes of 0x00" + cut_back},
        {"erased_flash_padding", std::string(4096 - whole.size(), '\xff'),
         "torquell: out.img: at position 101, where a block header should be: 3995 bytes of 0xff" + cut_back},
        {"bad_magic_block_cut", bad_magic.substr(0, 120),
         "torquell: out.img: at position 101, where a block header should be: magic 0x20040258, not 0x20040220" +
             cut_back},
        {"stray_bytes_before_a_block", "xyz" + after,
         "torquell: out.img: at position 101, where a block header should be: magic 0x207a7978, not 0x20040220; "
         "a whole block follows at position 104" +
             hidden},
        {"bad_magic_before_a_block", bad_magic.substr(0, 120) + after,
         "torquell: out.img: at position 101, where a block header should be: magic 0x20040258, not 0x20040220; "
         "a whole block follows at position 221" +
             hidden},
        {"damaged_size_before_a_whole_block", damaged_size + after, past_end + torn_or_damage},
        {"damaged_size_before_a_block_with_a_bad_digest", damaged_size + bad_digest, past_end + torn_or_damage},
        {"damaged_size_before_a_whole_block_and_stray_bytes", damaged_size + after + "TRAILER",
         past_end + torn_or_damage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), whole + c.tail);
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: cannot tell where output image file ends: out.img\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(out_bytes() == whole + c.tail);
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"next.bin", "out.img"}));
    }
}

// A block whose payload is a container of three blocks, torn inside that
// payload: the nested blocks before the tear are whole, and they end in a
// torn block. That is a torn block holding a container as well as damage
// with whole blocks and a torn tail after it; a block appended behind it
// would be seen by no reader. The append is refused, and the container is
// left as it was.
TEST_F(writer, a_torn_block_whose_payload_is_a_container_is_not_appended_behind)
{
    write_file(path("next.bin"), "next image");
    std::string nested = expect_image_header("RECOVERY");
    for (unsigned i = 0; i < 3; ++i)
        nested += expect_block(pattern_bytes(4096, 20 + i), "p" + std::to_string(i + 1), 0);
    const std::string whole = expect_image_header("fw") + expect_block(pattern_bytes(1000, 7), "boot", 0);
    const std::string full = whole + expect_block(nested, "recovery", 0);
    const size_t outer = whole.size(), first = outer + 60 + 36, second = first + 60 + 4096, third = second + 60 + 4096;
    const struct {
        const char* name;
        size_t len;
        size_t torn;  // the nested block that is torn
    } cases[] = {
        {"torn_in_its_second_block", 9000, second},
        {"torn_in_the_header_of_its_third_block", third + 30, third},
        {"torn_in_its_third_block", full.size() - 100, third},
        {"torn_right_after_the_header_of_its_third_block", third + 60, third},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string torn = full.substr(0, c.len);
        write_file(path("out.img"), torn);
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: cannot tell where output image file ends: out.img\n");
        EXPECT_EQ(r.err, "torquell: out.img: at position " + std::to_string(outer) + ": a block header whose size, " +
                             std::to_string(36 + 3 * (60 + 4096)) +
                             " bytes, runs past the end of the file; a whole block follows at position " +
                             std::to_string(first) +
                             ": damage with blocks after it, or a torn block that holds them; if it is a torn "
                             "block, `truncate -s " +
                             std::to_string(outer) + " out.img` cuts it off\n");
        EXPECT_TRUE(out_bytes() == torn);
    }
}

// A torn block whose payload is full of block headers (each claiming 1 MiB
// that ends nowhere) makes every header a candidate for a whole block
// further on. Judging them must stay quick; and since such a tail is not
// clearly torn, the append is refused and the container left alone.
TEST_F(writer, a_torn_tail_full_of_headers_is_judged_quickly)
{
    write_file(path("next.bin"), "next image");
    std::string record = le32(0x20040220) + le32(1 << 20) + std::string(56, '\0');
    std::string payload(8, '\0');
    for (int i = 0; i < 65535; ++i)
        payload += record;
    const std::string whole = expect_image_header("fw") + expect_block("first", "d", 1);
    const std::string big = expect_block(payload, "in", 0);
    const std::string torn = whole + big.substr(0, big.size() - 100000);
    write_file(path("out.img"), torn);
    const auto start = std::chrono::steady_clock::now();
    run_result r = torquell(pack_args("next.bin"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: cannot tell where output image file ends: out.img\n");
    EXPECT_EQ(r.err, "torquell: out.img: at position 101: a block header whose size, " +
                         std::to_string(payload.size()) +
                         " bytes, runs past the end of the file; whole blocks may follow it: damage with blocks "
                         "after it, or a torn block that holds them; if it is a torn block, `truncate -s 101 "
                         "out.img` cuts it off\n");
    EXPECT_TRUE(out_bytes() == torn);
}

// A block of 1 MiB whose payload holds the magic at byte 4096, where its
// size read big-endian would end, fits both readings. Finding the torn tail
// behind such blocks must not hash each of them whole at every append: the
// packer needs only the end of the last whole block. Where it cuts, it cuts
// as before.
TEST_F(writer, blocks_whose_payload_holds_a_magic_where_the_other_reading_ends)
{
    write_file(path("next.bin"), "next image");
    std::string whole = expect_image_header("fw");
    for (unsigned i = 0; i < 20; ++i) {
        std::string payload = pattern_bytes(1 << 20, i);
        payload.replace(4096, 4, le32(0x20040220));
        whole += expect_block(payload, "d", 0);
    }
    std::string damaged =
        expect_block(std::string(4096, 'a') + le32(0x20040220) + pattern_bytes((1 << 20) - 4100), "d", 0);
    damaged.back() ^= 1;  // neither reading gives its digest
    const std::string torn = expect_block(std::string(200, 't'), "t", 0).substr(0, 70);
    const std::string cut = "torquell: out.img: removed a torn last block at position " + std::to_string(whole.size()) +
                            " (" + std::to_string(torn.size()) + " bytes)\n";
    const struct {
        const char* name;
        std::string tail;
        std::string err;
        std::string after;  // with the next block
    } cases[] = {
        {"no_tail", "", "", whole},
        {"torn_tail", torn, cut, whole},
        {"unfinished_slot", pending_slot() + "partial", cut.substr(0, cut.find(" (")) + " (67 bytes)\n", whole},
        // Not clearly torn: the block before it cannot be followed for sure.
        {"damaged_block_then_a_torn_tail", damaged + torn, "", whole + damaged + torn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), whole + c.tail);  // no tail record: the blocks are walked
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(out_bytes() == c.after + expect_block("next image", "d", 0));
    }

    if (!have_strace())
        GTEST_SKIP() << "needs strace to count the bytes read";
    write_file(path("out.img"), whole);
    run_result r = torquell_under_strace(dir_, "pread64", pack_args("next.bin"), 0, path("trace"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(sum_of_returns(read_file(path("trace")), "pread64"), whole.size() / 2)
        << "the payloads are not read, only the headers around them";
}

TEST_F(writer, a_trace_that_cannot_be_written_fails_the_run_and_adds_nothing)
{
    write_file(path("a.bin"), "image");
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    const struct {
        const char* name;
        std::string stdout_to;
        std::string reason;
    } sinks[] = {
        {"closed_pipe", k_closed_pipe, "Broken pipe"},
        {"full_device", "/dev/full", "No space left on device"},
    };
    for (const auto& s : sinks) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(s.name) + (existing ? " append" : " new"));
            remove(path("out.img").c_str());
            if (existing)
                write_file(path("out.img"), old);
            run_options opts;
            opts.stdout_to = s.stdout_to;
            std::vector<std::string> args = pack_args("a.bin");
            args.push_back("-v");
            run_result r = torquell(args, opts);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.err, "torquell: standard output: failed to write the verbose trace: " + s.reason + "\n");
            if (existing)
                EXPECT_TRUE(out_bytes() == old);
            else
                EXPECT_FALSE(file_exists(path("out.img")));

            // Without -v nothing goes to standard output, and the run succeeds.
            r = torquell(pack_args("a.bin"), opts);
            EXPECT_EQ(r.status, 0);
            EXPECT_TRUE(out_bytes() == (existing ? old : expect_image_header("fw")) + expect_block("image", "d", 0));
        }
    }
}

TEST_F(writer, closed_standard_descriptors_never_become_the_container)
{
    write_file(path("a.bin"), "image");
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    const std::string torn = expect_block(std::string(200, 'c'), "d", 0).substr(0, 70);
    const struct {
        const char* name;
        std::vector<int> closed;
        std::vector<std::string> extra;
        int status;
        std::string err;
    } cases[] = {
        // The trace has nowhere to go: the run fails rather than lose it.
        {"stdout_with_trace",
         {0, 1},
         {"-v"},
         255,
         "torquell: standard output: failed to write the verbose trace: Bad file descriptor\n"},
        {"stdout_without_trace",
         {1},
         {},
         0,
         "torquell: out.img: removed a torn last block at position 99 (70 bytes)\n"},
        // The line about the cut tail is lost, not written into the file.
        {"stderr", {2}, {}, 0, ""},
        {"all_three", {0, 1, 2}, {}, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), old + torn);
        run_options opts;
        opts.closed_fds = c.closed;
        std::vector<std::string> args = pack_args("a.bin");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r = torquell(args, opts);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(out_bytes() == (c.status == 0 ? old + expect_block("image", "d", 0) : old + torn));
    }

    // A closed standard input is no empty image, under any of its names:
    // what is opened is its stand-in, whatever the path to it.
    for (const char* name : {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "//dev/stdin", "/dev/./stdin",
                             "/proc/thread-self/fd/0", "/proc/self/../self/fd/0"}) {
        SCOPED_TRACE(name);
        write_file(path("out.img"), old);
        run_options opts;
        opts.closed_fds = {0};
        run_result r = torquell(pack_args(name), opts);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, std::string("ERROR: failed to open input image file: ") + name + "\n");
        EXPECT_EQ(r.err, std::string("torquell: ") + name + ": Bad file descriptor\n");
        EXPECT_TRUE(out_bytes() == old);
    }
    // /dev/null named as such is still an empty image.
    write_file(path("out.img"), old);
    run_options opts;
    opts.closed_fds = {0};
    run_result r = torquell(pack_args("/dev/null"), opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(out_bytes() == old + expect_block("", "d", 0));
}

TEST_F(writer, a_file_that_does_not_know_its_size_is_read_to_its_end)
{
    // Files of /proc say they hold 0 bytes; the block holds what they give.
    const std::string version = read_file("/proc/version");
    ASSERT_FALSE(version.empty());
    run_result r = torquell(pack_args("/proc/version"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(out_bytes() == expect_image_header("fw") + expect_block(version, "d", 0));
}

TEST_F(writer, a_replacement_keeps_the_files_mode_owner_and_links)
{
    write_file(path("a.bin"), "image");
    const std::string fresh = expect_image_header("fw") + expect_block("image", "d", 0);
    const std::string old = expect_image_header("old") + expect_block("old", "d", 0);
    for (bool clean : {false, true}) {
        SCOPED_TRACE(clean ? "-c" : "other signature");
        ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
        write_file(path("real/out.img"), old);
        ASSERT_EQ(chmod(path("real/out.img").c_str(), 0640), 0);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(path("real/out.img").c_str(), 1234, 5678), 0);
        }
        ASSERT_EQ(link(path("real/out.img").c_str(), path("hard.img").c_str()), 0);
        ASSERT_EQ(symlink("real/out.img", path("link.img").c_str()), 0);

        std::vector<std::string> args = pack_args("a.bin", "link.img");
        if (clean)
            args.push_back("-c");
        run_result r = torquell(args);
        EXPECT_EQ(r.status, 0);
        struct stat st;
        ASSERT_EQ(lstat(path("link.img").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_TRUE(read_file(path("real/out.img")) == fresh);
        ASSERT_EQ(stat(path("real/out.img").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        // A hard link is another name of the old file, which keeps its bytes.
        EXPECT_TRUE(read_file(path("hard.img")) == old);
        remove(path("hard.img").c_str());
        remove(path("link.img").c_str());
        remove(path("real/out.img").c_str());
        rmdir(path("real").c_str());
    }
}

// Renaming over a file needs only the folder's permission; a replacement
// is refused all the same when the user may not write the file, as an
// append to it is.
TEST_F(writer, a_file_the_user_may_not_write_is_neither_replaced_nor_appended_to)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run as a user without privileges";
    const std::string bin = program_for_others(k_torquell_bin);
    if (bin.empty())
        GTEST_SKIP() << k_no_folder_for_others;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string own = path("own");
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    write_file(path("a.bin"), "image");
    const struct {
        const char* name;
        std::string old;
        bool clean;
    } cases[] = {
        {"append", expect_image_header("fw") + expect_block("old", "d", 0), false},
        {"clean", expect_image_header("fw") + expect_block("old", "d", 0), true},
        {"other_signature", expect_image_header("other") + expect_block("old", "d", 0), false},
        {"not_a_container", "some text\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = own + "/out.img";
        remove(out.c_str());
        write_file(out, c.old);
        ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(out.c_str(), 0444), 0);
        std::vector<std::string> args = {"--reuid=65534",
                                         "--regid=65534",
                                         "--clear-groups",
                                         bin,
                                         "-i",
                                         path("a.bin"),
                                         "-o",
                                         "out.img",
                                         "-d",
                                         "d",
                                         "-s",
                                         "fw"};
        if (c.clean)
            args.push_back("-c");
        run_result r = run_program("/usr/bin/setpriv", args, own);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: failed to open output image file: out.img\n");
        EXPECT_EQ(r.err, bin + ": out.img: Permission denied\n");  // setpriv passes the path
        EXPECT_TRUE(read_file(out) == c.old);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0444u);
        EXPECT_EQ(names_in(own), std::vector<std::string>{"out.img"});
    }
}

// Without /proc (a chroot that never mounted it), an unnamed file could not
// be given its name at the end, through /proc/self/fd: new and replaced
// containers are then built in a named file of their own, and still leave
// nothing else behind.
TEST_F(writer, containers_are_built_and_replaced_without_proc)
{
    write_file(path("a.bin"), "image");
    write_file(path("b.bin"), "second");
    // Runs the packer in a mount namespace of its own, where an empty folder
    // hides its /proc/PID/fd: the sanitizers still find the rest of /proc.
    // 77 when that cannot be had here (not root, no unshare).
    const std::string no_fds = "mount -t tmpfs none /proc/$$/fd 2>/dev/null || exit 77; exec \"$@\"";
    auto pack = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"--mount", "--propagation", "private", "/bin/sh", "-c", no_fds, "sh", k_torquell_bin});
        return run_program("/usr/bin/unshare", args, dir_);
    };
    const std::string first = expect_image_header("fw") + expect_block("image", "d", 0);
    const std::string second = expect_block("second", "d", 0);
    const struct {
        const char* name;
        std::optional<std::string> old;  // none: no file yet
        std::vector<std::string> args;
        std::string want;
        bool through_link = false;  // -o names link.img, a symbolic link to out.img
    } cases[] = {
        {"new", std::nullopt, pack_args("a.bin"), first},
        {"append", first, pack_args("b.bin"), first + second},
        {"clean",
         first + second,
         {"-c", "-i", "b.bin", "-o", "out.img", "-d", "d", "-s", "fw"},
         expect_image_header("fw") + second},
        {"other_signature", expect_image_header("old") + expect_block("old", "d", 0), pack_args("a.bin"), first},
        // The name of the file to replace is found by following the link.
        {"other_signature_through_a_link", expect_image_header("old") + expect_block("old", "d", 0),
         pack_args("a.bin", "link.img"), first, true},
        {"new_through_a_link", std::nullopt, pack_args("a.bin", "link.img"), first, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(path("out.img").c_str());
        remove(path("link.img").c_str());
        if (c.old)
            write_file(path("out.img"), *c.old);
        if (c.through_link) {
            ASSERT_EQ(symlink("out.img", path("link.img").c_str()), 0);
        }
        run_result r = pack(c.args);
        if (r.status == 77)
            GTEST_SKIP() << "no mount namespace without /proc here (needs root and unshare)";
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(out_bytes() == c.want);
        std::vector<std::string> names = {"a.bin", "b.bin", "out.img"};
        if (c.through_link)
            names.insert(names.begin() + 2, "link.img");
        EXPECT_EQ(names_in(dir_), names);
    }
}

TEST_F(writer, a_file_is_replaced_only_after_a_warning_that_says_its_size)
{
    write_file(path("a.bin"), "image");
    const char* not_container = "is not an image container";
    const char* other_signature = "holds another signature";
    const std::string fw_other_magic = std::string("fw") + std::string(30, '\0') + le32(0x12345678);
    const struct {
        const char* name;
        std::string old_bytes;
        bool clean;
        const char* why;  // none: no warning
    } cases[] = {
        {"empty_file", "", false, nullptr},
        {"35_bytes", std::string(35, 'x'), false, not_container},
        {"other_signature", expect_image_header("fw2") + expect_block("old", "d", 0), false, other_signature},
        {"other_magic", fw_other_magic, false, not_container},
        {"other_magic_and_signature", std::string("zz") + fw_other_magic.substr(2), false, not_container},
        {"clean_other_signature", expect_image_header("fw2"), true, nullptr},
        {"clean_not_container", std::string(35, 'x'), true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), c.old_bytes);
        std::vector<std::string> args = pack_args("a.bin");
        if (c.clean)
            args.push_back("-c");
        run_result r = torquell(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.why ? "torquell: warning: out.img " + std::string(c.why) + "; replacing it (" +
                                     std::to_string(c.old_bytes.size()) + " bytes) with a new container\n"
                               : "");
        EXPECT_TRUE(out_bytes() == expect_image_header("fw") + expect_block("image", "d", 0));
    }
}

// Under --no-clobber, a file that a run would replace without -c is left as
// it is, and the run fails; every other run goes on as without it.
TEST_F(writer, no_clobber_leaves_a_file_that_is_not_this_container_as_it_is)
{
    write_file(path("a.bin"), "image");
    const std::string fresh = expect_image_header("fw") + expect_block("image", "d", 0);
    const std::string fw_other_magic = std::string("fw") + std::string(30, '\0') + le32(0x12345678);
    const std::string other = expect_image_header("fw2") + expect_block("old", "d", 0);
    const std::string refused = "ERROR: failed to open output image file: out.img\n";
    const std::string not_container = "torquell: out.img: is not an image container; not replaced under --no-clobber\n";
    const std::string other_signature = "torquell: out.img: holds another signature; not replaced under --no-clobber\n";
    const struct {
        const char* name;
        std::optional<std::string> old_bytes;  // none: no file
        std::vector<std::string> extra;
        int status;
        std::string out, err, bytes;
    } cases[] = {
        {"other_signature", other, {}, 255, refused, other_signature, other},
        {"35_bytes", std::string(35, 'x'), {}, 255, refused, not_container, std::string(35, 'x')},
        {"one_byte", std::string("\0", 1), {}, 255, refused, not_container, std::string("\0", 1)},
        {"other_magic", fw_other_magic, {}, 255, refused, not_container, fw_other_magic},
        // The trace says what the file holds, and nothing after that.
        {"verbose_other_signature",
         other,
         {"-v"},
         255,
         "out file is already exist, but with different signature!\n" + refused,
         other_signature,
         other},
        {"verbose_35_bytes",
         std::string(35, 'x'),
         {"-v"},
         255,
         "out file is already exist, but has not valid header!\n" + refused,
         not_container,
         std::string(35, 'x')},
        {"verbose_other_magic",
         fw_other_magic,
         {"-v"},
         255,
         "out file is already exist, but with unknown magic 0x12345678!\n" + refused,
         not_container,
         fw_other_magic},
        {"given_twice", other, {"--no-clobber"}, 255, refused, other_signature, other},
        // What it does not guard.
        {"empty_file", std::string(), {}, 0, "", "", fresh},
        {"no_file", std::nullopt, {}, 0, "", "", fresh},
        {"append", fresh, {}, 0, "", "", fresh + expect_block("image", "d", 0)},
        // Nor does -c replace what is not this container.
        {"clean", other, {"-c"}, 255, refused, other_signature, other},
        {"clean_not_container", std::string(35, 'x'), {"-c"}, 255, refused, not_container, std::string(35, 'x')},
        {"clean_over_this_container", fresh + expect_block("old", "d", 0), {"-c"}, 0, "", "", fresh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(path("out.img").c_str());
        if (c.old_bytes)
            write_file(path("out.img"), *c.old_bytes);
        std::vector<std::string> args = pack_args("a.bin");
        args.push_back("--no-clobber");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r = torquell(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(out_bytes() == c.bytes);
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.bin", "out.img"}));
    }

    // Through a symbolic link, neither the link nor the file it names changes.
    remove(path("out.img").c_str());
    write_file(path("target.img"), other);
    ASSERT_EQ(symlink("target.img", path("link.img").c_str()), 0);
    run_result r = torquell({"--no-clobber", "-i", "a.bin", "-o", "link.img", "-d", "d", "-s", "fw"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "torquell: link.img: holds another signature; not replaced under --no-clobber\n");
    EXPECT_TRUE(read_file(path("target.img")) == other);
    struct stat st;
    ASSERT_EQ(lstat(path("link.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

}  // namespace
