// torquell-dump on pipes and FIFOs, on torn and damaged tails, and the
// promises around extraction and locking.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using nlohmann::json;

// Feeds containers built in memory to torquell-dump as files, pipes, FIFOs and redirected standard
// input, and expects the same listing and payloads whichever way they come in. Further tests
// damage or cut the bytes, or stop a run by a size limit or a signal, and then look at what is
// left in the folder. The locking tests hold the container's lock or stop the packer in mid-append
// while a listing is started. Across them status 0 means nothing wrong was found, 1 a damaged
// container and 2 a run that could not do its work. Many expected positions follow from a 36-byte
// image header and 60-byte block headers.
const std::string k_pending_magic = le32(~0x20040220u);

class reader : public scratch_test {
protected:
    // A container of 3156 bytes. Block 1 starts at 36 with its payload at 96, block 2 at 36 + 60 +
    // 1000 = 1096, and a third would start at 3156. Tests use these positions as plain numbers, so
    // the sizes cannot change alone. Block 2 is big-endian, so that both byte orders are covered.
    std::string two_blocks() const
    {
        return expect_image_header("fw") + expect_block(pattern_bytes(1000, 1), "one", 7) +
               expect_block(pattern_bytes(2000, 2), "two", -1, true);
    }
};

// Collects one text member from each reported problem, in order. The value is converted to a
// string, and the JSON library throws if it is something else, so it suits "kind" and "message"
// but not the numbers in "block" or "position".
std::vector<std::string> field_of(const json& j, const char* key)
{
    std::vector<std::string> v;
    for (const auto& p : j["problems"])
        v.push_back(p[key]);
    return v;
}

TEST_F(reader, a_pipe_lists_extracts_and_unpacks_like_a_file)
{
    // Mixes what the reader has to tell apart: both byte orders, an empty payload, and one of
    // 70000 bytes, more than the 65536 a Linux pipe holds by default, so it cannot arrive in one
    // piece.
    const std::string bytes = expect_image_header("fw") + expect_block(pattern_bytes(70000, 1), "one", 0x400) +
                              expect_block(pattern_bytes(256, 2), "two", -1, true) + expect_block("", "e", 3) +
                              expect_block(pattern_bytes(5, 3), "three", 9, true);
    write_file(path("in.img"), bytes);
    // A bare "--" ends the options without setting one, so it stands for the plain text listing
    // next to JSON and headers-only.
    for (const char* flag : {"-j", "-n", "--"}) {
        SCOPED_TRACE(flag);
        run_result file = dump({flag, "in.img"});
        run_result pipe = dump_pipe({flag}, bytes);
        EXPECT_EQ(file.status, 0);
        EXPECT_EQ(pipe.status, 0);
        EXPECT_EQ(pipe.out, file.out);
        EXPECT_EQ(pipe.err, "");
    }
    run_result r = dump_pipe({"-x", "2", "-o", "p.bin"}, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("p.bin")), pattern_bytes(256, 2));
    r = dump_pipe({"-x", "1", "-o", "-"}, bytes);
    EXPECT_EQ(r.status, 0);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print 70000 binary bytes.
    EXPECT_TRUE(r.out == pattern_bytes(70000, 1));
    r = dump_pipe({"-x", "5", "-o", "p5.bin"}, bytes);
    EXPECT_EQ(r.status, 2);
    // The message gives no number of blocks here. When the input is a file, the same error adds
    // how many it holds.
    EXPECT_EQ(r.err, "torquell-dump: -: no whole block 5\n");
    EXPECT_FALSE(file_exists(path("p5.bin")));

    r = dump_pipe({"-u", "u"}, bytes);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("u/01-one.bin")), pattern_bytes(70000, 1));
    // Unpacked files are named by block number and device name, so the fourth block, "three",
    // becomes 04-three.bin.
    EXPECT_EQ(read_file(path("u/04-three.bin")), pattern_bytes(5, 3));
    run_options opts;
    // The repack script written by -u finds the packer through this variable. Its output has to
    // equal the input byte for byte, so offsets, byte orders and the empty block must all have
    // survived in the manifest.
    opts.env = {"TORQUELL=" + k_torquell_bin};
    ASSERT_EQ(run_program(path("u/repack"), {"out.img"}, dir_, opts).status, 0);
    EXPECT_TRUE(read_file(path("out.img")) == bytes);
    // The same manifest as from the file, digests and all.
    ASSERT_EQ(dump({"-u", "from-file", "in.img"}).status, 0);
    EXPECT_EQ(read_file(path("u/manifest.json")), read_file(path("from-file/manifest.json")));
}

// Tiny blocks from a pipe have their digests checked several at a time, and
// are told in order all the same: whatever comes between or after them, a
// pipe's listing is the file's.
TEST_F(reader, tiny_blocks_from_a_pipe_list_as_from_a_file)
{
    // count blocks of sizes cycling from 0 to 20 bytes, every third big-endian.
    auto tiny_run = [](int count, int first = 0) {
        std::string s;
        for (int i = first; i < first + count; ++i)
            s += expect_block(pattern_bytes(static_cast<size_t>(i % 21), static_cast<unsigned>(i)),
                              "d" + std::to_string(i), i, i % 3 == 0);
        return s;
    };
    const std::string head = expect_image_header("fw");
    // Five blocks come before block 6: 36 + 5 * 60 + (0 + 1 + 2 + 3 + 4) = 346. In the same way
    // block 20 starts at 36 + 19 * 60 + 171 = 1347.
    const size_t start_of_6 = 36 + tiny_run(5).size();
    const size_t start_of_20 = 36 + tiny_run(19).size();
    std::string faults = head + tiny_run(40);
    // The digest is the last 16 bytes of the 60-byte header, so it starts at 44. Block 19 begins
    // 60 + 18 = 78 bytes before block 20. Its magic is stored as 20 02 04 20, and 'Q' (0x51) in
    // the second byte makes it read 0x20045120.
    faults[start_of_6 + 44] ^= 1;        // block 6's digest
    faults[start_of_20 + 60 + 3] ^= 1;   // a payload byte of block 20
    faults[start_of_20 - 78 + 1] = 'Q';  // block 19's magic (it holds 18 bytes)
    const std::string blocks_17 = head + tiny_run(17);
    // The counts 15, 16, 17 and 33 lie around multiples of 16, and the tails after 17 blocks
    // follow a run of tiny blocks directly, so an error in handing over pending results would lose
    // or reorder something. The expected positions are computed from the strings, so they move
    // with them.
    const struct {
        const char* name;
        std::string bytes;
        int status;
        size_t blocks;
        std::vector<std::string> problems;
    } cases[] = {
        {"digests_and_a_magic_wrong_across_batches",
         faults,
         1,
         40,
         {"block 6 at position " + std::to_string(start_of_6) + ": digest does not match",
          "block 19 at position " + std::to_string(start_of_20 - 78) + " has a bad magic 0x20045120",
          "block 20 at position " + std::to_string(start_of_20) + ": digest does not match"}},
        {"fifteen", head + tiny_run(15), 0, 15, {}},
        {"sixteen", head + tiny_run(16), 0, 16, {}},
        {"seventeen", blocks_17, 0, 17, {}},
        {"thirty_three", head + tiny_run(33), 0, 33, {}},
        {"then_a_torn_header",
         blocks_17 + expect_block("x", "t", 0).substr(0, 30),
         1,
         17,
         {"block 18 at position " + std::to_string(blocks_17.size()) + " is torn: its header has 30 of 60 bytes"}},
        {"then_three_bytes_of_a_magic",
         blocks_17 + std::string("\x20\x02\x04", 3),
         1,
         17,
         {"block 18 at position " + std::to_string(blocks_17.size()) + " is torn: its header has 3 of 60 bytes"}},
        {"then_trailing_bytes",
         blocks_17 + "garbage",
         1,
         17,
         {"7 bytes at position " + std::to_string(blocks_17.size()) + " after the last block are not a block"}},
        {"then_an_unfinished_slot",
         blocks_17 + k_pending_magic + std::string(70, 'p'),
         1,
         17,
         {"block 18 at position " + std::to_string(blocks_17.size()) + " is unfinished: its header was never written"}},
        {"around_a_large_block",
         head + tiny_run(10) + expect_block(pattern_bytes(70000, 7), "big", 1) + tiny_run(10, 10),
         0,
         21,
         {}},
        {"at_the_tiny_bound",
         head + expect_block(pattern_bytes(255, 1), "a", 1) + expect_block(pattern_bytes(256, 2), "b", 2) +
             expect_block(pattern_bytes(257, 3), "c", 3, true) + expect_block(pattern_bytes(256, 4), "d", 4, true),
         0,
         4,
         {}},
        // Read big-endian, 65536 bytes say 256: a tiny reading that no header
        // follows, so the block's digest sends the walk on to the larger one.
        {"a_tiny_reading_that_is_not_the_block",
         head + tiny_run(5) + expect_block(pattern_bytes(65536, 5), "l", 1) + tiny_run(5),
         0,
         11,
         {}},
        {"no_blocks", head, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.img"), c.bytes);
        for (const char* flag : {"-j", "-n", "--"}) {
            SCOPED_TRACE(flag);
            run_result file = dump({flag, "in.img"});
            run_result pipe = dump_pipe({flag}, c.bytes);
            EXPECT_EQ(pipe.status, file.status);
            // The file's run is the reference for each listing. What a correct answer is gets
            // checked below, once, against the table.
            EXPECT_EQ(pipe.out, file.out);
            // The same reason, against the container as it was named.
            EXPECT_EQ(pipe.status == 0 ? "" : "torquell-dump: in.img: " + pipe.err.substr(strlen("torquell-dump: -: ")),
                      file.err);
        }
        // Uses -j and not -n, because the listing must check digests for the faults in the table
        // to show.
        run_result r = dump_pipe({"-j"}, c.bytes);
        EXPECT_EQ(r.status, c.status);
        json j = json::parse(r.out);
        EXPECT_EQ(j["blocks"].size(), c.blocks);
        EXPECT_EQ(field_of(j, "message"), c.problems);
        // The index starts at 1 and must rise without gaps even where blocks are damaged: block 19
        // with its bad magic still counts.
        for (size_t i = 0; i < j["blocks"].size(); ++i)
            EXPECT_EQ(j["blocks"][i]["index"], i + 1);
    }
}

TEST_F(reader, a_fifo_is_read_in_one_pass)
{
    const std::string bytes = two_blocks();
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until someone opens it for reading, so it is done in a
    // thread while the main one starts the reader. The 3156 bytes fit into the pipe, so a single
    // write is enough.
    std::thread writer([&]() {
        int fd = open(path("fifo").c_str(), O_WRONLY);
        if (fd >= 0) {
            ssize_t ignored = write(fd, bytes.data(), bytes.size());
            (void)ignored;
            close(fd);
        }
    });
    run_result r = dump({"-j", "fifo"});
    // Joined after the run, since the thread gets past its open() once torquell-dump has opened
    // the other end.
    writer.join();
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    ASSERT_EQ(j["blocks"].size(), 2u);
    EXPECT_EQ(j["blocks"][1]["byte_order"], "big");
    EXPECT_EQ(j["blocks"][1]["digest_ok"], true);
}

TEST_F(reader, torn_tails_are_torn_in_files_and_pipes)
{
    const std::string good = two_blocks();
    const uint64_t end = good.size();  // where block 3 would start
    const std::string third = expect_block(pattern_bytes(1000, 3), "three", 1);
    const std::string third_big = expect_block(pattern_bytes(2000, 4), "four", 1, true);
    const std::string at = "block 3 at position " + std::to_string(end);
    // Each tail is cut from a good block. A cut at 560 leaves 560 - 60 = 500 of the promised 1000
    // bytes. The pending slots have an ordinary header behind the inverted magic, once followed by
    // payload bytes and once exactly 60 bytes long, and must be called unfinished and not torn.
    const struct {
        const char* name;
        std::string tail;
        std::string problem;
    } cases[] = {
        {"one_byte", "\x20", at + " is torn: its header has 1 of 60 bytes"},
        {"fifty_nine_bytes", third.substr(0, 59), at + " is torn: its header has 59 of 60 bytes"},
        {"header_without_payload", third.substr(0, 60), at + " is torn: its header promises 1000 bytes, 0 remain"},
        {"half_a_payload", third.substr(0, 560), at + " is torn: its header promises 1000 bytes, 500 remain"},
        {"big_endian_block_cut", third_big.substr(0, third_big.size() - 1),
         at + " is torn: its header promises 2000 bytes, 1999 remain"},
        {"pending_slot", k_pending_magic + third.substr(4, 300), at + " is unfinished: its header was never written"},
        {"pending_slot_alone", k_pending_magic + third.substr(4, 56),
         at + " is unfinished: its header was never written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = good + c.tail;
        write_file(path("in.img"), bytes);
        for (bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "pipe" : "file");
            run_result r = piped ? dump_pipe({"-j"}, bytes) : dump({"-j", "in.img"});
            EXPECT_EQ(r.status, 1);
            json j = json::parse(r.out);
            EXPECT_EQ(j["ok"], false);
            EXPECT_EQ(j["blocks"].size(), 2u);
            // Comparing whole vectors also fixes the number of problems: one torn tail gives one
            // report, for the unfinished slot as well.
            EXPECT_EQ(field_of(j, "kind"), std::vector<std::string>{"torn"});
            EXPECT_EQ(field_of(j, "message"), std::vector<std::string>{c.problem});
            ASSERT_EQ(j["problems"].size(), 1u);
            EXPECT_EQ(j["problems"][0]["block"], 3);
            EXPECT_EQ(j["problems"][0]["position"], end);
            // Never a block read the other way with a bad digest.
            EXPECT_EQ(j["blocks"][1]["digest_ok"], true);

            r = piped ? dump_pipe({}, bytes) : dump({"in.img"});
            EXPECT_EQ(r.status, 1);
            // The newline in front matters: the problem line also contains "block 3 at ", after
            // "problem: ". At the start of a line it would be a listed block, which a torn one
            // must not become.
            EXPECT_EQ(r.out.find("\nblock 3 at "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\nproblem: " + c.problem + "\n"), std::string::npos) << r.out;
            r = piped ? dump_pipe({"-x", "3", "-o", "p.bin"}, bytes) : dump({"-x", "3", "-o", "p.bin", "in.img"});
            EXPECT_EQ(r.status, 2);
            // Extraction needs the whole block, so a torn one gives status 2 and no file, where
            // the listing gives 1.
            EXPECT_FALSE(file_exists(path("p.bin")));
        }
    }
}

TEST_F(reader, a_bad_magic_is_never_ok)
{
    std::string bytes = two_blocks();
    const size_t second = 36 + 60 + 1000;
    // Alters the second byte of block 2's magic. The block is big-endian, yet the message reads
    // 0x20045120, because the magic is stored little-endian in either kind of block.
    bytes[second + 1] = 'Q';
    write_file(path("in.img"), bytes);
    run_result r = dump({"in.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(
        r.out.find("block 2 at 1096: size 2000, big endian, offset 4294967295 (stored ff ff ff ff), devname \"two\", "
                   "digest " +
                   expect_digest(pattern_bytes(2000, 2), "two", -1, true) + ", BAD MAGIC\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("problem: block 2 at position 1096 has a bad magic 0x20045120\n"), std::string::npos);
    json j = json::parse(dump({"-j", "in.img"}).out);
    EXPECT_EQ(j["blocks"][1]["magic_ok"], false);
    // The digest does not cover the magic, so it still matches and the listing reports the two
    // separately.
    EXPECT_EQ(j["blocks"][1]["digest_ok"], true);
    EXPECT_EQ(j["blocks"][0]["magic_ok"], true);
    EXPECT_EQ(field_of(j, "kind"), std::vector<std::string>{"magic"});
    EXPECT_EQ(j["problems"][0]["block"], 2);

    r = dump({"-x", "2", "-o", "p.bin", "in.img"});
    // Unlike a torn block, this one is complete, so the payload is written and status 1 carries
    // the doubt.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "torquell-dump: in.img: block 2: bad magic 0x20045120; payload written anyway\n");
    EXPECT_EQ(read_file(path("p.bin")), pattern_bytes(2000, 2));
}

TEST_F(reader, headers_only_listing_checks_no_digest)
{
    std::string bytes = two_blocks();
    // Byte 106 lies in the payload of block 1, which covers 96 to 1095. The headers stay intact,
    // so -n has nothing to report and ends with 0, while the plain listing at the end of this part
    // ends with 1.
    bytes[36 + 60 + 10] ^= 1;  // a payload byte: only a digest would see it
    write_file(path("in.img"), bytes);
    run_result r = dump({"-n", "in.img"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        r.out,
        "signature: \"fw\"\n"
        "magic: 0x20040220\n"
        "block 1 at 36: size 1000, little endian, offset 7 (stored 07 00 00 00), devname \"one\", digest " +
            expect_digest(pattern_bytes(1000, 1), "one", 7) +
            ", digest not checked\n"
            "block 2 at 1096: size 2000, big endian, offset 4294967295 (stored ff ff ff ff), devname \"two\", digest " +
            expect_digest(pattern_bytes(2000, 2), "two", -1, true) +
            ", digest not checked\n"
            "2 blocks, digests not checked\n");
    json j = json::parse(dump({"-n", "-j", "in.img"}).out);
    // Null, not true or false: the digest was not looked at, and a reader of the JSON must be able
    // to tell that from a result.
    EXPECT_TRUE(j["blocks"][0]["digest_ok"].is_null());
    EXPECT_EQ(dump({"in.img"}).status, 1);

    // Stray bytes after the last block: its digest decides where it ends,
    // but -n still shows no digest as checked, from a file as from a pipe.
    write_file(path("in.img"), two_blocks() + "TRAILER");
    run_options from_pipe;
    from_pipe.stdin_data = two_blocks() + "TRAILER";
    for (bool json_out : {false, true}) {
        SCOPED_TRACE(json_out ? "json" : "text");
        std::vector<std::string> args = {"-n", "in.img"};
        if (json_out)
            args.insert(args.begin(), "-j");
        run_result file = dump(args);
        // The container is the last argument in both variants, since -j is inserted at the front.
        // Replacing that one turns the file run into the pipe run.
        args.back() = "-";
        run_result piped = run_program(k_dump_bin, args, dir_, from_pipe);
        EXPECT_EQ(file.status, 1);
        EXPECT_EQ(piped.status, 1);
        EXPECT_EQ(file.out, piped.out);
        if (json_out) {
            json k = json::parse(file.out);
            ASSERT_EQ(k["blocks"].size(), 2u);
            EXPECT_TRUE(k["blocks"][1]["digest_ok"].is_null());
        } else {
            // The text listing marks a checked digest with ", ok", so it must be absent although
            // the reader used a digest to find where the last block ends.
            EXPECT_EQ(file.out.find(", ok\n"), std::string::npos) << file.out;
        }
    }
}

TEST_F(reader, long_options)
{
    run_result r = dump({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("torquell-dump ") + TORQUELL_VERSION + "\n");
    run_result h = dump({"--help"}), short_h = dump({"-h"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out, short_h.out);
    EXPECT_NE(h.out.find("   -u DIR   :"), std::string::npos);
    EXPECT_NE(h.out.find("   -n       :"), std::string::npos);
    r = dump({"--bogus", "x.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // The first line is the complaint, and all that follows has to be the same text as --help
    // prints, here on standard error with status 2.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "torquell-dump: unrecognized option '--bogus'\n");
    EXPECT_EQ(r.err.substr(r.err.find('\n') + 1), h.out);
}

TEST_F(reader, a_failed_extraction_leaves_no_partial_file)
{
    const std::string payload = pattern_bytes(300 * 1024, 5);
    write_file(path("in.img"), expect_image_header("fw") + expect_block(payload, "d", 0));
    write_file(path("p.bin"), "earlier contents");
    run_options opts;
    // The payload is 300 KiB and the limit 100 KiB, so the write fails partway, after some data
    // has already gone out. The earlier contents must survive that, which writing straight into
    // p.bin would not allow.
    opts.file_size_limit = 100 * 1024;
    run_result r = run_program(k_dump_bin, {"-x", "1", "-o", "p.bin", "in.img"}, dir_, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torquell-dump: p.bin: File too large\n");
    EXPECT_EQ(read_file(path("p.bin")), "earlier contents");
    // Nothing else is left in the folder: no temporary file.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"in.img", "p.bin"}));

    // A folder nobody may create files in, even root.
    r = dump({"-x", "1", "-o", "/proc/torquell-p.bin", "in.img"});
    EXPECT_EQ(r.status, 2);
    // The 36 characters are the program name, the path and the colon. The system's reason after
    // them is left open.
    EXPECT_EQ(r.err.substr(0, 36), "torquell-dump: /proc/torquell-p.bin:");

    // It works once there is room.
    EXPECT_EQ(dump({"-x", "1", "-o", "p.bin", "in.img"}).status, 0);
    EXPECT_TRUE(read_file(path("p.bin")) == payload);
}

// A destination that is not a regular file is written into, never replaced:
// renaming over a device node or a FIFO would remove it, and nothing would
// reach the device. Through a symlink, the file it names is replaced.
TEST_F(reader, an_extraction_writes_into_devices_and_fifos_and_keeps_symlinks)
{
    const std::string payload = pattern_bytes(100 * 1024, 3);
    write_file(path("in.img"), expect_image_header("fw") + expect_block(payload, "d", 0));
    struct stat st;

    // A character device that takes any bytes; root makes it, others skip.
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        run_result r = dump({"-x", "1", "-o", "null", "in.img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // lstat() and not stat(), here and below, because the question is what the name itself is
        // now. stat() would follow a symlink and could not show that the link had been replaced.
        ASSERT_EQ(lstat(path("null").c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }

    // A device that refuses the bytes fails the run, and stays a device.
    run_result full = dump({"-x", "1", "-o", "/dev/full", "in.img"});
    EXPECT_EQ(full.status, 2);
    EXPECT_EQ(full.err, "torquell-dump: /dev/full: No space left on device\n");
    ASSERT_EQ(lstat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    // A FIFO: its reader gets the payload, and the FIFO stays.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The shell takes the first argument after the script as $0, here the program. The status is
    // saved before wait, which would overwrite it, and wait makes sure cat has finished got.bin
    // before it is read.
    run_result via_fifo = run_program(
        "/bin/sh", {"-c", "cat fifo >got.bin & \"$0\" -x 1 -o fifo in.img; s=$?; wait; exit $s", k_dump_bin}, dir_);
    EXPECT_EQ(via_fifo.status, 0) << via_fifo.err;
    EXPECT_TRUE(read_file(path("got.bin")) == payload);
    ASSERT_EQ(lstat(path("fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A symlink stays one; the file it names gets the payload.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    write_file(path("sub/target.bin"), "old");
    // The link's target is relative, so it counts from the folder the link is in.
    ASSERT_EQ(symlink("sub/target.bin", path("link.bin").c_str()), 0);
    EXPECT_EQ(dump({"-x", "1", "-o", "link.bin", "in.img"}).status, 0);
    ASSERT_EQ(lstat(path("link.bin").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(read_file(path("sub/target.bin")) == payload);

    // A file replaced keeps its mode (and, for root, its owners), through a
    // symlink too; a new file gets what the umask leaves.
    ASSERT_EQ(chmod(path("sub/target.bin").c_str(), 0604), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path("sub/target.bin").c_str(), 1234, 5678), 0);
    }
    // The first round goes through the link and the second names the file. Both check the target,
    // so the second also shows that the first left a file whose mode can be kept again.
    for (const char* name : {"link.bin", "sub/target.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dump({"-x", "1", "-o", name, "in.img"}).status, 0);
        ASSERT_EQ(stat(path("sub/target.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0604u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
    }
    // The umask is inherited by the program started next, and 0666 without 022 is 0644. It is put
    // back right away because it belongs to the whole test process.
    const mode_t mask = umask(022);
    EXPECT_EQ(dump({"-x", "1", "-o", "new.bin", "in.img"}).status, 0);
    umask(mask);
    ASSERT_EQ(stat(path("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // A folder is refused.
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    run_result folder = dump({"-x", "1", "-o", "folder", "in.img"});
    EXPECT_EQ(folder.status, 2);
    EXPECT_EQ(folder.err, "torquell-dump: folder: Is a directory\n");
}

// A destination that names the file standard output is open on, by any name,
// is written into through that descriptor as -o - is: at its offset, or at
// its end when it was opened to append. Replacing it would leave the shell
// writing to a deleted file, and what it wrote before would be gone.
TEST_F(reader, a_destination_that_is_standard_output_is_written_into)
{
    const std::string bytes = two_blocks();
    write_file(path("in.img"), bytes);
    const std::string one = pattern_bytes(1000, 1), two = pattern_bytes(2000, 2);
    // The script does the redirection, as the shell opens the file before torquell-dump starts. In
    // between_other_writes the three commands share one file offset: HEAD and its newline take 5
    // bytes, the payload 1000, and TAIL must land at 1005. Started by its full path, the program
    // begins its messages with that path.
    const struct {
        const char* name;
        std::string script;  // $0 is torquell-dump
        std::string file, before, after;
        int status;
        std::string err;
    } cases[] = {
        {"appended_through_dev_stdout", "\"$0\" -x 2 -o /dev/stdout in.img >>acc.bin", "acc.bin", "HEAD\n",
         "HEAD\n" + two, 0, ""},
        {"appended_through_proc_self_fd_1", "\"$0\" -x 2 -o /proc/self/fd/1 in.img >>acc.bin", "acc.bin", "HEAD\n",
         "HEAD\n" + two, 0, ""},
        {"appended_through_dev_fd_1", "\"$0\" -x 2 -o /dev/fd/1 in.img >>acc.bin", "acc.bin", "HEAD\n", "HEAD\n" + two,
         0, ""},
        {"appended_by_its_own_name", "\"$0\" -x 1 -o acc.bin in.img >>acc.bin", "acc.bin", "HEAD\n", "HEAD\n" + one, 0,
         ""},
        {"between_other_writes", "{ echo HEAD; \"$0\" -x 1 -o /dev/stdout in.img; echo TAIL; } >acc.bin", "acc.bin", "",
         "HEAD\n" + one + "TAIL\n", 0, ""},
        {"the_container_itself", "\"$0\" -x 1 -o /dev/stdout in.img >>in.img", "in.img", bytes, bytes, 2,
         k_dump_bin + ": /dev/stdout: is the container itself\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path(c.file), c.before);
        struct stat was, now;
        // Recorded before the run, to compare the inode afterwards. The contents alone could look
        // right even if a new file had taken the name.
        ASSERT_EQ(stat(path(c.file).c_str(), &was), 0);
        run_result r = run_program("/bin/sh", {"-c", c.script, k_dump_bin}, dir_);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(path(c.file)) == c.after);
        ASSERT_EQ(stat(path(c.file).c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, was.st_ino) << "the file was replaced";
        // acc.bin is expected in the last case too, which does not write it: it is still there
        // from the cases before.
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"acc.bin", "in.img"}));
        EXPECT_TRUE(read_file(path("in.img")) == bytes) << "the container changed";
    }
}

// A file the user may not write is not replaced, though the folder would let
// the rename through: the run is refused before anything is written, as a
// write with ">" would be. A file the user may write is replaced as before.
TEST_F(reader, a_file_the_user_may_not_write_is_not_replaced)
{
    // Root can write any file whatever its mode, so the refusals have to be seen as another user,
    // and only root can switch to one and give files away.
    if (geteuid() != 0 || !file_exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run as a plain user";
    // A copy of the program that the other user can reach; an empty result means there is no place
    // for one.
    const std::string bin = program_for_others(k_dump_bin);
    if (bin.empty())
        GTEST_SKIP() << k_no_folder_for_others;
    const std::string payload = pattern_bytes(1000, 1);
    write_file(path("in.img"), two_blocks());
    // Anyone may create and rename files in these folders, so the folder does not stand in the way
    // of a replacement and the refusal must come from the file's own permissions.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    const uid_t user = 65534;
    // A replaced file belongs to the user who ran the program. In the last case it belonged to
    // root before, and a plain user cannot give it back, so the run succeeds with a warning.
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* dest;  // notes.txt, or a symbolic link to it
        bool refused;
        std::string warning;  // for a file replaced
    } cases[] = {
        {"own_file_read_only", 0444, user, "notes.txt", true, ""},
        {"own_file_read_only_through_a_link", 0444, user, "link.txt", true, ""},
        {"another_users_file", 0644, 0, "notes.txt", true, ""},
        {"own_file_writable", 0644, user, "notes.txt", false, ""},
        {"another_users_file_anyone_may_write", 0666, 0, "notes.txt", false,
         "torquell-dump: warning: notes.txt: could not keep its owner and group (0:0): Operation not permitted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sub = path(c.name);
        ASSERT_EQ(mkdir(sub.c_str(), 0777), 0);
        // The mode passed to mkdir() is reduced by the umask, while chmod() sets it as given.
        ASSERT_EQ(chmod(sub.c_str(), 0777), 0);
        write_file(sub + "/notes.txt", "PROTECTED\n");
        ASSERT_EQ(chown((sub + "/notes.txt").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod((sub + "/notes.txt").c_str(), c.mode), 0);
        ASSERT_EQ(symlink("notes.txt", (sub + "/link.txt").c_str()), 0);
        struct stat was, now;
        ASSERT_EQ(stat((sub + "/notes.txt").c_str(), &was), 0);
        // The user and group are changed before the program starts, and the extra groups are
        // dropped, as one of them could otherwise grant access. The working folder is the case's
        // own, so the container is one level up.
        run_result r = run_program(
            "/usr/bin/setpriv",
            {"--reuid", "65534", "--regid", "65534", "--clear-groups", bin, "-x", "1", "-o", c.dest, "../in.img"}, sub);
        EXPECT_EQ(r.status, c.refused ? 2 : 0);
        EXPECT_EQ(r.err, c.refused ? bin + ": " + std::string(c.dest) + ": Permission denied\n" : c.warning);
        EXPECT_TRUE(read_file(sub + "/notes.txt") == (c.refused ? "PROTECTED\n" : payload));
        ASSERT_EQ(stat((sub + "/notes.txt").c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, c.mode);
        // The inode is compared for a refusal alone: a file that was replaced may well have a new
        // one.
        if (c.refused) {
            EXPECT_EQ(now.st_ino, was.st_ino);
        }
        EXPECT_EQ(names_in(sub), (std::vector<std::string>{"link.txt", "notes.txt"}));
    }
}

TEST_F(reader, a_payload_never_goes_into_the_container)
{
    const std::string bytes = two_blocks();
    write_file(path("in.img"), bytes);
    ASSERT_EQ(symlink("in.img", path("link.img").c_str()), 0);
    // The hard link has another name but the same inode, so comparing names or resolving links
    // would not reveal it as the container.
    ASSERT_EQ(link(path("in.img").c_str(), path("hard.img").c_str()), 0);
    const std::string itself = ": is the container itself\n";
    // In each case a payload would be written over or into the bytes being read. The two flags say
    // which standard streams are opened on in.img, and the message names the destination as it was
    // given.
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool stdin_is_container, stdout_is_container;
        std::string err;
    } cases[] = {
        {"named_on_standard_input", {"-x", "1", "-o", "in.img", "-"}, true, false, "torquell-dump: in.img" + itself},
        {"a_symbolic_link_to_standard_input",
         {"-x", "1", "-o", "link.img", "-"},
         true,
         false,
         "torquell-dump: link.img" + itself},
        {"a_hard_link_to_standard_input",
         {"-x", "2", "-o", "hard.img", "-"},
         true,
         false,
         "torquell-dump: hard.img" + itself},
        {"standard_output_on_the_named_container",
         {"-x", "2", "-o", "-", "in.img"},
         false,
         true,
         "torquell-dump: standard output" + itself},
        {"standard_output_on_standard_input",
         {"-x", "1", "-o", "-", "-"},
         true,
         true,
         "torquell-dump: standard output" + itself},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options opts;
        if (c.stdin_is_container)
            opts.stdin_from = path("in.img");
        if (c.stdout_is_container)
            opts.stdout_to = path("in.img");
        run_result r = run_program(k_dump_bin, c.args, dir_, opts);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(path("in.img")) == bytes) << "the container changed";
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"hard.img", "in.img", "link.img"}));
    }
    // Standard output on another file is fine, and so is /dev/null on both sides.
    write_file(path("p.bin"), "");
    run_options opts;
    opts.stdin_from = path("in.img");
    opts.stdout_to = path("p.bin");
    EXPECT_EQ(run_program(k_dump_bin, {"-x", "1", "-o", "-", "-"}, dir_, opts).status, 0);
    EXPECT_EQ(read_file(path("p.bin")), pattern_bytes(1000, 1));
    // Here too input and output are the same file, but a device holds no container that could be
    // overwritten. The run gets past that check and fails because the empty input has no block 1.
    opts.stdin_from = "/dev/null";
    opts.stdout_to = "/dev/null";
    run_result r = run_program(k_dump_bin, {"-x", "1", "-o", "-", "-"}, dir_, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torquell-dump: -: no whole block 1\n");
}

// -x and -u when a write passes the file size limit, as a write error
// (SIGXFSZ ignored) or as the signal that ends the run: nothing is left that
// a retry would trip over.
TEST_F(reader, a_run_past_the_file_size_limit_leaves_nothing_behind)
{
    const std::string second = pattern_bytes(300 * 1024, 2);
    // The first payload of 50 KiB stays under the limit of 100 KiB and the second of 300 KiB
    // passes it. With -u the failure therefore comes after one file is complete, and that one must
    // go as well.
    write_file(path("in.img"), expect_image_header("fw") + expect_block(pattern_bytes(50 * 1024, 1), "one", 0) +
                                   expect_block(second, "two", 1));
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool empty_folder_first;  // lim/u exists, empty, before the run
        std::string err;
        std::vector<std::string> left;  // in lim afterwards
    } cases[] = {
        {"extract", {"-x", "2", "-o", "lim/p.bin", "in.img"}, false, "torquell-dump: lim/p.bin: File too large\n", {}},
        {"unpack_into_a_new_folder",
         {"-u", "lim/u", "in.img"},
         false,
         "torquell-dump: lim/u/02-two.bin: File too large\n",
         {}},
        {"unpack_into_an_empty_folder",
         {"-u", "lim/u", "in.img"},
         true,
         "torquell-dump: lim/u/02-two.bin: File too large\n",
         {"u"}},
    };
    for (const auto& c : cases) {
        // Either way a write beyond the limit fails: with SIGXFSZ ignored it returns an error the
        // program can report, while by default the signal ends the process. In the second case no
        // message is expected, and the cause of death has to be that signal.
        for (bool killed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (killed ? ", killed by SIGXFSZ" : ", SIGXFSZ ignored"));
            ASSERT_EQ(mkdir(path("lim").c_str(), 0777), 0);
            if (c.empty_folder_first) {
                ASSERT_EQ(mkdir(path("lim/u").c_str(), 0777), 0);
            }
            run_options opts;
            opts.file_size_limit = 100 * 1024;
            opts.sigxfsz_default = killed;
            run_result r = run_program(k_dump_bin, c.args, dir_, opts);
            if (killed) {
                EXPECT_EQ(r.signal, SIGXFSZ);
                EXPECT_EQ(r.err, "");
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err, c.err);
            }
            // A folder that was there before stays, empty, and one the run made is gone. Listing
            // lim/u gives no names in both cases, so the list for lim is what tells them apart.
            EXPECT_EQ(names_in(path("lim")), c.left);
            EXPECT_EQ(names_in(path("lim/u")), std::vector<std::string>{});
            // The same command works once there is room.
            EXPECT_EQ(dump(c.args).status, 0);
            if (c.args[0] == "-x")
                EXPECT_TRUE(read_file(path("lim/p.bin")) == second);
            else
                EXPECT_TRUE(read_file(path("lim/u/02-two.bin")) == second);
            ASSERT_EQ(system(("rm -r " + path("lim")).c_str()), 0);
        }
    }
}

// True when process pid has a file in folder open: by its name, or an
// unnamed one, which /proc shows as "FOLDER/#INODE (deleted)".
bool has_file_open_in(pid_t pid, const std::string& folder)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& n : names_in(fds)) {
        char target[4096];
        const ssize_t len = readlink((fds + "/" + n).c_str(), target, sizeof target);
        // readlink() adds no terminating zero, so the string is built from the returned length.
        // The slash after the folder keeps "lim" from matching a neighbour such as "lim2".
        if (len > 0 && std::string(target, static_cast<size_t>(len)).rfind(folder + "/", 0) == 0)
            return true;
    }
    return false;
}

// Starts torquell-dump with SIGINT, SIGTERM and SIGHUP at their defaults,
// whatever the test runs under, and its output on /dev/null.
pid_t start_dump(const std::vector<std::string>& args, const std::string& cwd)
{
    pid_t pid = fork();
    if (pid == 0) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP})
            signal(sig, SIG_DFL);
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null_fd, fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv = {const_cast<char*>("torquell-dump")};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(k_dump_bin.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

TEST_F(reader, a_signal_during_a_run_from_a_pipe_leaves_nothing_behind)
{
    const std::string head = expect_image_header("fw") + expect_block(pattern_bytes(5000, 1), "one", 0);
    const std::string second = expect_block(pattern_bytes(100000, 2), "two", 1);
    const struct {
        const char* name;
        std::vector<std::string> args;
        int sig;
        bool empty_folder_first;
        // The folder and the start of the name of the file written for block
        // 2; none: it is unnamed, and seen among the run's open files.
        std::string partial_in, partial;
        std::vector<std::string> left;
    } cases[] = {
        {"extract", {"-x", "2", "-o", "lim/p.bin", "fifo"}, SIGTERM, false, "lim", "", {}},
        {"unpack_into_a_new_folder", {"-u", "lim/u", "fifo"}, SIGINT, false, "lim/u", "02-two.bin", {}},
        {"unpack_into_an_empty_folder", {"-u", "lim/u", "fifo"}, SIGHUP, true, "lim/u", "02-two.bin", {"u"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir(path("lim").c_str(), 0777), 0);
        if (c.empty_folder_first) {
            ASSERT_EQ(mkdir(path("lim/u").c_str(), 0777), 0);
        }
        pid_t pid = start_dump(c.args, dir_);
        int fd = open(path("fifo").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        // Sends block 1 whole and 30000 of the 100000 payload bytes of block 2, 35156 bytes in
        // all, which fit into the pipe without blocking. The program then waits for the rest, with
        // its output for block 2 begun.
        const std::string sent = head + second.substr(0, 60 + 30000);
        ASSERT_EQ(write(fd, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
        // Wait until the partial file is there, then stop the run.
        bool seen = false;
        // Looks every 10 ms for up to 5 seconds. A signal sent before the output file exists would
        // prove nothing about its removal.
        for (int i = 0; i < 500 && !seen; ++i) {
            if (c.partial.empty())
                seen = has_file_open_in(pid, path(c.partial_in));
            for (const auto& n : names_in(path(c.partial_in)))
                seen = seen || (!c.partial.empty() && n.rfind(c.partial, 0) == 0);
            if (!seen)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(seen) << "no " << c.partial << " appeared";
        kill(pid, c.sig);
        run_result r = wait_program(pid);
        // Closed after the program has ended. Closing it earlier would end the input, and the run
        // could stop because of a torn block before the signal reached it.
        close(fd);
        EXPECT_EQ(r.signal, c.sig);
        EXPECT_EQ(names_in(path("lim")), c.left);
        EXPECT_EQ(names_in(path("lim/u")), std::vector<std::string>{});
        ASSERT_EQ(system(("rm -r " + path("lim") + " " + path("fifo")).c_str()), 0);
    }
}

TEST_F(reader, payload_to_a_terminal_is_refused)
{
    write_file(path("in.img"), two_blocks());
    // A pseudo-terminal stands for the user's screen: the program gets the slave side, and what it
    // writes can be read from the master. O_NOCTTY keeps it from becoming the test's controlling
    // terminal, and the slave can be opened after grantpt() and unlockpt().
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    pid_t pid = spawn_program(k_dump_bin, {"-x", "1", "-o", "-", "in.img"}, dir_, ptsname(master));
    EXPECT_EQ(wait_program(pid).status, 2);
    // A terminal named after -o is refused alike.
    const std::string tty = ptsname(master);
    run_result r = dump({"-x", "1", "-o", tty, "in.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torquell-dump: " + tty + ": is a terminal; nothing written\n");
    // Without this the read below would wait for bytes that are not meant to come. Now it returns
    // an error or 0 when nothing was written.
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char c;
    EXPECT_LE(read(master, &c, 1), 0) << "nothing reached the terminal";
    close(master);
}

TEST_F(reader, a_listing_waits_for_an_append_under_the_lock)
{
    const std::string before = two_blocks();
    write_file(path("in.img"), before);
    // Hold the lock the packer holds while it appends, with half a block written.
    int fd = open(path("in.img").c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string third = expect_block(pattern_bytes(100000, 6), "three", 3);
    ASSERT_EQ(write(fd, third.data(), 5000), 5000);
    pid_t pid = spawn_program(k_dump_bin, {"-j", "in.img"}, dir_, path("listing"));
    // Gives the listing time to finish if it does not wait. waitpid() with WNOHANG returns 0 as
    // long as the child is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, WNOHANG), 0) << "the listing did not wait for the lock";
    ASSERT_EQ(write(fd, third.data() + 5000, third.size() - 5000), static_cast<ssize_t>(third.size() - 5000));
    // Closing the last descriptor releases the lock. The block was completed before, so the
    // listing must find three whole blocks.
    close(fd);
    EXPECT_EQ(wait_program(pid).status, 0);
    json j = json::parse(read_file(path("listing")));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["blocks"].size(), 3u);
}

TEST_F(reader, a_file_on_standard_input_is_read_as_a_file)
{
    std::string bytes = two_blocks();
    bytes[36 + 60 + 10] ^= 1;  // a bad digest, so that the listing has a problem to show
    write_file(path("in.img"), bytes);
    run_options opts;
    opts.stdin_from = path("in.img");
    const struct {
        const char* name;
        std::vector<std::string> args;  // "-" is the container
        int status;
        std::string err;
    } cases[] = {
        {"json_listing", {"-j", "-"}, 1, "torquell-dump: -: block 1 at position 36: digest does not match\n"},
        {"text_listing", {"-"}, 1, "torquell-dump: -: block 1 at position 36: digest does not match\n"},
        {"headers_only", {"-n", "-"}, 0, ""},
        {"extraction", {"-x", "2", "-o", "-", "-"}, 0, ""},
        // Only a file tells how many blocks it holds.
        {"block_not_there", {"-x", "9", "-o", "p.bin", "-"}, 2, "torquell-dump: -: no whole block 9 (it holds 2)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> named = c.args;
        // The container is the last argument in each case, so the same command can be run once
        // with the name and once with "-".
        named.back() = "in.img";
        run_result file = dump(named);
        run_result in = run_program(k_dump_bin, c.args, dir_, opts);
        EXPECT_EQ(in.status, c.status);
        EXPECT_EQ(file.status, c.status);
        EXPECT_TRUE(in.out == file.out);
        EXPECT_EQ(in.err, c.err);
    }
    EXPECT_FALSE(file_exists(path("p.bin")));

    // From the file's first byte, wherever the descriptor was left.
    const std::string listing = dump({"-j", "in.img"}).out;
    run_result r = run_program(
        "/bin/sh", {"-c", "(dd bs=50 count=1 of=/dev/null status=none; exec \"$0\" -j -) <in.img", k_dump_bin}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, listing);
}

TEST_F(reader, a_file_on_standard_input_waits_for_an_append_under_the_lock)
{
    write_file(path("in.img"), two_blocks());
    // Hold the lock the packer holds while it appends, with its slot reserved
    // and half the payload written.
    int fd = open(path("in.img").c_str(), O_RDWR | O_CLOEXEC);  // not O_APPEND: the header goes back into the slot
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    // Without O_APPEND a new descriptor starts at 0, so it has to be moved to the end, 3156, or
    // the write would go over the image header.
    const off_t slot = static_cast<off_t>(two_blocks().size());
    ASSERT_EQ(lseek(fd, slot, SEEK_SET), slot);
    const std::string third = expect_block(pattern_bytes(100000, 6), "three", 3);
    // Equal to the finished block except for the first four bytes, which hold the complement of
    // the magic, the mark of a slot whose header is not written yet.
    const std::string pending = k_pending_magic + third.substr(4);
    ASSERT_EQ(write(fd, pending.data(), 5000), 5000);
    // exec makes the shell become torquell-dump, so the process id belongs to the program itself
    // and the wait below sees its status.
    pid_t pid = spawn_program("/bin/sh", {"-c", "exec \"$0\" -j - <in.img", k_dump_bin}, dir_, path("listing"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int ws = 0;
    EXPECT_EQ(waitpid(pid, &ws, WNOHANG), 0) << "the listing did not wait for the lock";
    ASSERT_EQ(write(fd, pending.data() + 5000, pending.size() - 5000), static_cast<ssize_t>(pending.size() - 5000));
    // The real magic goes in last, after the whole payload, and turns the slot into a block.
    // pwrite() takes its own position, and on Linux it would append all the same if the descriptor
    // had been opened with O_APPEND.
    ASSERT_EQ(pwrite(fd, third.data(), 4, slot), 4);
    close(fd);
    EXPECT_EQ(wait_program(pid).status, 0);
    json j = json::parse(read_file(path("listing")));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["blocks"].size(), 3u);
}

TEST_F(reader, a_listing_during_a_packer_append_sees_before_or_after)
{
    write_file(path("a.bin"), "first image");
    ASSERT_EQ(torquell({"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "fw"}).status, 0);
    {
        int fd = open(path("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // Gives the file its 128 MiB without writing them. The packer still has to copy that many
        // bytes, which leaves time to stop it in the middle.
        ASSERT_EQ(ftruncate(fd, off_t{128} << 20), 0);
        close(fd);
    }
    // The old size plus one block header. Once the container is longer than that, payload bytes
    // are being written and the append is under way.
    const off_t started = static_cast<off_t>(read_file(path("out.img")).size()) + 60;
    pid_t packer = spawn_program(k_torquell_bin, {"-i", "big.bin", "-o", "out.img", "-d", "big", "-s", "fw"}, dir_);
    struct stat st;
    int ws = 0;
    bool exited = false;
    // Looks without a pause, as the copy may take very little time. If the packer ends first, this
    // waitpid() has already collected it, so the test is skipped and does not wait for it again.
    while (!exited && (stat(path("out.img").c_str(), &st) != 0 || st.st_size <= started))
        exited = waitpid(packer, &ws, WNOHANG) == packer;
    if (exited)
        GTEST_SKIP() << "the packer finished before it could be stopped mid-copy";
    kill(packer, SIGSTOP);
    // SIGSTOP takes effect with some delay; with WUNTRACED the call returns once the packer has
    // really stopped.
    waitpid(packer, &ws, WUNTRACED);
    int probe = open(path("out.img").c_str(), O_RDONLY);
    // A shared lock is refused while another process holds the exclusive one, and LOCK_NB reports
    // that at once. Closing the probe gives up the lock in case it was granted.
    const bool held = flock(probe, LOCK_SH | LOCK_NB) != 0;
    close(probe);
    EXPECT_TRUE(held) << "the packer holds the container's lock while it appends";
    pid_t lister = spawn_program(k_dump_bin, {"-j", "out.img"}, dir_, path("listing"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The packer must go on before either process is waited for, since the listing cannot get its
    // lock until the append is done. The lock was already held when the listing began, so it must
    // see both blocks.
    kill(packer, SIGCONT);
    EXPECT_EQ(wait_program(packer).status, 0);
    EXPECT_EQ(wait_program(lister).status, 0);
    json j = json::parse(read_file(path("listing")));
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["blocks"].size(), 2u);
}

// An extraction's payload piped into an append to the same container: the
// extraction lets go of the shared lock once its block is known to be whole,
// and the append waits for its input's first bytes before it takes the
// lock, so neither waits for the other whichever starts first. The payload
// is larger than a pipe holds.
TEST_F(reader, an_extraction_piped_into_an_append_to_its_own_container_completes)
{
    const std::string payload = pattern_bytes(1 << 20, 3);
    const std::string before = expect_image_header("fw") + expect_block(payload, "one", 7);
    // A pipeline's status is that of its last command, so the extraction leaves its own in a file.
    // timeout turns two processes waiting for each other into a failed status after 30 seconds,
    // where the test would otherwise hang.
    const std::string extract = "{ timeout 30 \"$0\" -x 1 -o - in.img; echo $? >dump.status; }";
    const std::string append = "timeout 30 \"$1\" -i /dev/stdin -o in.img -d copy -s fw";
    // The sleep goes on one side or the other to decide which program starts first. In the scripts
    // $0 is torquell-dump and $1 the packer, in the order they are passed to the shell.
    const struct {
        const char* name;
        std::string command;
    } cases[] = {
        {"extraction_first", extract + " | { sleep 0.3; " + append + "; }"},
        {"append_first", "{ sleep 0.3; " + extract + "; } | " + append},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each case, since the append changes it and the second case has to start
        // from a single block too.
        write_file(path("in.img"), before);
        run_result r = run_program("/bin/sh", {"-c", c.command, k_dump_bin, k_torquell_bin}, dir_);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(path("dump.status")), "0\n");
        // Byte equality shows that the payload read from the container was appended whole, and
        // that the block already there was not touched.
        EXPECT_TRUE(read_file(path("in.img")) == before + expect_block(payload, "copy", 0));
    }
}

}  // namespace
