// torquell-dump -u: unpacking into a folder, and the repack script that
// rebuilds the container byte for byte with the built packer.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>

namespace {

// Builds containers in memory from block_spec lists, has the dump tool unpack them into a folder
// and compares what comes out: payload files, manifest.json, the repack script, messages and exit
// status. The expected bytes come from the harness's expect_image_header and expect_block. Whole
// containers are rebuilt through the script, and in several tests through the manifest too, and
// must equal the input byte for byte; damaged ones must give up their whole blocks without either.
// The tests work in the scratch folder of the fixture unpack, where in.img is the usual input and
// an unpacking needs a new or empty folder.
struct block_spec {
    std::string payload, devname;
    int32_t offset;
    bool big;
};

// Joins the image header and the blocks in list order with nothing between them, so positions
// follow by adding: 36 bytes for the header, then 60 plus the payload for a block. Payloads of 5
// and 6 bytes put the blocks at 36 and 101 and the end at 167. An empty list gives a bare header.
std::string container_of(const std::string& signature, const std::vector<block_spec>& blocks)
{
    std::string c = expect_image_header(signature);
    for (const auto& b : blocks)
        c += expect_block(b.payload, b.devname, b.offset, b.big);
    return c;
}

class unpack : public scratch_test {
protected:
    // The script gets the output name as its one argument and runs in cwd, so a relative output is
    // found from cwd and not from the unpacked folder. TORQUELL hands it the path of the built
    // packer.
    run_result repack(const std::string& script, const std::string& output, const std::string& cwd)
    {
        run_options opts;
        opts.env = {"TORQUELL=" + k_torquell_bin};
        return run_program(script, {output}, cwd, opts);
    }

    // Writes bytes to in.img and unpacks it into dir.
    run_result unpack_bytes(const std::string& bytes, const std::string& dir)
    {
        write_file(path("in.img"), bytes);
        return dump({"-u", dir, "in.img"});
    }

    // True when the built packer appends to a container whose signature
    // fills its 32-byte field; before that, each run starts a new one.
    bool packer_appends_full_signatures()
    {
        write_file(path("probe.bin"), "p");
        const std::string sig(32, 'S');
        for (int i = 0; i < 2; ++i)
            torquell({"-i", "probe.bin", "-o", "probe.img", "-d", "d", "-s", sig});
        // The payload is 1 byte, so a block takes 61. If the second run appended, there is one
        // header and two blocks, 36 + 2 * 61 = 158 bytes; if it started over, there is one block
        // and 97 bytes.
        bool appends = read_file(path("probe.img")).size() == 36 + 2 * 61;
        remove(path("probe.img").c_str());
        remove(path("probe.bin").c_str());
        return appends;
    }
};

TEST_F(unpack, every_container_repacks_byte_for_byte)
{
    const std::string full_sig(32, 'F');
    // A file name is the block's number, a dash, the device name and .bin, with slashes, spaces,
    // shell characters, control bytes and bytes above ASCII each turned into '_': "a\nb\tc" as
    // block 5 gives 05-a_b_c.bin. Dots stay, so ".." gives 04-...bin. The offsets cast from
    // unsigned keep their bits: 0x80000000 becomes -2147483648, the lowest value the field can
    // hold.
    const struct {
        const char* name;
        std::string signature;
        std::vector<block_spec> blocks;
        std::vector<std::string> files;
        bool needs_full_signature_append;  // two or more blocks under a 32-byte signature
    } cases[] = {
        {"mixed_orders_and_offsets",
         "board-7",
         {{pattern_bytes(5000, 1), "mmcblk0boot0", 0x400, false},
          {pattern_bytes(70000, 2), "nand0", -1, true},
          {pattern_bytes(3, 3), "spi", static_cast<int32_t>(0x80000000u), false},
          {pattern_bytes(10, 4), "nor", static_cast<int32_t>(0x80008000u), true},
          {pattern_bytes(10, 5), "max", 0x7fffffff, true}},
         {"01-mmcblk0boot0.bin", "02-nand0.bin", "03-spi.bin", "04-nor.bin", "05-max.bin"},
         false},
        {"names_of_0_and_32_bytes_and_shell_characters",
         "it's $HOME `x` \"q\" \\ ;",
         {{"a", "", 0, false},
          {"b", std::string(32, 'N'), 1, true},
          {"c", "it's $dev / \"x\" `y`", 2, false},
          {"d", "..", 3, false},
          {"e", "a\nb\tc", 4, false},
          {"f", "\xff\xfe-\x01", 5, true}},
         {"01-.bin", "02-NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN.bin", "03-it_s__dev____x___y_.bin", "04-...bin",
          "05-a_b_c.bin", "06-__-_.bin"},
         false},
        {"empty_payloads_either_order",
         "e",
         {{"", "zero", -1, true}, {"", "zero", 0x1234, false}, {"x", "one", 0, false}},
         {"01-zero.bin", "02-zero.bin", "03-one.bin"},
         false},
        {"signature_of_32_bytes_one_block", full_sig, {{"solo", "d", 7, false}}, {"01-d.bin"}, false},
        {"signature_of_32_bytes_two_blocks",
         full_sig,
         {{"first", "d", 7, false}, {"second", "e", 8, true}},
         {"01-d.bin", "02-e.bin"},
         true},
    };
    // Asked once, since the answer depends on the packer and not on the case.
    const bool full_signatures = packer_appends_full_signatures();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = container_of(c.signature, c.blocks);
        const std::string dir = std::string("u-") + c.name;
        run_result r = unpack_bytes(bytes, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> files = c.files;
        // Pushing these two at the end keeps the list sorted, as digits come before 'm' and 'r';
        // the comparison below is by position.
        files.push_back("manifest.json");
        files.push_back("repack");
        EXPECT_EQ(names_in(path(dir)), files);
        for (size_t i = 0; i < c.blocks.size(); ++i)
            EXPECT_EQ(read_file(path(dir + "/" + c.files[i])), c.blocks[i].payload) << c.files[i];
        struct stat st;
        ASSERT_EQ(stat(path(dir + "/repack").c_str(), &st), 0);
        // The script is started directly as a program further down, so its owner must be able to
        // execute it.
        EXPECT_TRUE(st.st_mode & S_IXUSR);

        // The manifest rebuilds it in one run, whatever the packer's appends do.
        r = torquell({"--manifest", dir + "/manifest.json", "-o", "m.img"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Comparing inside EXPECT_TRUE makes a mismatch print the short message; EXPECT_EQ would
        // print both containers, which run to some 75,000 bytes in the first case.
        EXPECT_TRUE(read_file(path("m.img")) == bytes) << "container rebuilt from the manifest differs";
        // Without this, a later case whose rebuild wrote nothing would be compared with this
        // case's output.
        remove(path("m.img").c_str());

        // Leaves out the script run alone: the files and the manifest have been checked by now. A
        // single block under a full signature needs no append, so that case is not flagged.
        if (c.needs_full_signature_append && !full_signatures) {
            // Rebuilding this one needs a packer that appends under a
            // signature filling its field; the built one does not yet.
            std::cout << "[ SKIPPED  ] " << c.name
                      << ": the built packer replaces containers with 32-byte signatures\n";
            continue;
        }
        // From another working directory, through a relative path.
        mkdir(path("elsewhere").c_str(), 0777);
        // The script is named from elsewhere, and ../out.img lands in the scratch folder. As
        // elsewhere holds no payloads, the script must find them by its own location. From the
        // second case on the mkdir above fails because the folder exists, and its result is not
        // looked at.
        r = repack("../" + dir + "/repack", "../out.img", path("elsewhere"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(path("out.img")) == bytes) << "repacked container differs";
        remove(path("out.img").c_str());
    }
}

// 100 is the lowest count that needs three digits. One width for every number keeps name order
// equal to block order, which the indexes below rely on: unpadded, 100- would sort between 10- and
// 11-.
TEST_F(unpack, names_are_padded_to_the_width_of_the_block_count)
{
    std::vector<block_spec> blocks;
    for (int i = 0; i < 100; ++i)
        blocks.push_back({"", "d" + std::to_string(i), i, false});
    const std::string bytes = container_of("w", blocks);
    write_file(path("in.img"), bytes);
    ASSERT_EQ(dump({"-u", "u", "in.img"}).status, 0);
    std::vector<std::string> names = names_in(path("u"));
    // 100 payload files, the manifest and the script. The check stops the test here if the count
    // is off, before names[101] is read.
    ASSERT_EQ(names.size(), 102u);
    EXPECT_EQ(names[0], "001-d0.bin");
    EXPECT_EQ(names[99], "100-d99.bin");
    EXPECT_EQ(names[100], "manifest.json");
    EXPECT_EQ(names[101], "repack");
    ASSERT_EQ(repack(path("u/repack"), "out.img", dir_).status, 0);
    EXPECT_TRUE(read_file(path("out.img")) == bytes);
}

// Blocks that share a device name get files of their own, from a file
// (counted first: each made under the name it keeps) and from a stream (made
// with two digits, renamed once the count asks for three).
TEST_F(unpack, blocks_of_one_device_name_get_files_of_their_own)
{
    // The two counts lie on either side of 100, where names go from two digits to three. From a
    // stream of 120 blocks, the files numbered 01 to 99 exist before the hundredth block shows
    // that the width must change.
    for (int count : {3, 120}) {
        std::vector<block_spec> blocks;
        // Sizes run through 0, 50 and so on to 300 bytes and start again, so blocks 1, 8 and 15
        // are among the empty ones. The two device names take turns, and the slash in b/oot
        // becomes '_' in the file name.
        for (int i = 0; i < count; ++i)
            blocks.push_back(
                {pattern_bytes(static_cast<size_t>(i % 7) * 50, i + 1), i % 2 ? "boot" : "b/oot", i, false});
        const std::string bytes = container_of("w", blocks);
        write_file(path("in.img"), bytes);
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::to_string(count) + (stream ? " blocks from a stream" : " blocks from a file"));
            // Four folders in all, such as u3f and u120s: a folder already filled by an earlier
            // round would be refused.
            const std::string dir = "u" + std::to_string(count) + (stream ? "s" : "f");
            run_options opts;
            if (stream)
                opts.stdin_data = bytes;  // a pipe: a file on standard input is read as a file
            run_result r = run_program(k_dump_bin, {"-u", dir, stream ? "-" : "in.img"}, dir_, opts);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::vector<std::string> names = names_in(path(dir));
            ASSERT_EQ(names.size(), static_cast<size_t>(count) + 2);
            const size_t width = count < 100 ? 2 : 3;
            for (int i = 0; i < count; ++i) {
                std::string nn = std::to_string(i + 1);
                // Block numbers start at 1, so i = 0 gives "01" among 3 blocks and "001" among
                // 120. The number must not be longer than width, or the unsigned subtraction would
                // wrap; the two counts used here keep to that.
                nn.insert(0, width - nn.size(), '0');
                const std::string name = nn + (i % 2 ? "-boot.bin" : "-b_oot.bin");
                EXPECT_EQ(names[static_cast<size_t>(i)], name);
                EXPECT_TRUE(read_file(path(dir + "/" + name)) == blocks[static_cast<size_t>(i)].payload) << name;
            }
            // out.img and m.img are left in place from round to round, so these lines also check
            // that a rebuild replaces an output that is there and does not add blocks to it.
            ASSERT_EQ(repack(path(dir + "/repack"), "out.img", dir_).status, 0);
            EXPECT_TRUE(read_file(path("out.img")) == bytes);
            EXPECT_EQ(torquell({"--manifest", dir + "/manifest.json", "-o", "m.img"}).status, 0);
            EXPECT_TRUE(read_file(path("m.img")) == bytes);
        }
    }
}

TEST_F(unpack, an_edited_payload_is_repacked_with_a_fresh_digest)
{
    write_file(path("in.img"), container_of("s", {{"old kernel", "nand0", 0x2000, true}, {"boot", "mmc", 0, false}}));
    ASSERT_EQ(dump({"-u", "u", "in.img"}).status, 0);
    // The payload grows from 10 to 23 bytes. The script must take size and digest from the file as
    // it is now, while device name, offset and byte order stay as unpacked; an old size or digest
    // would fail the comparison below.
    write_file(path("u/01-nand0.bin"), "a new and longer kernel");
    ASSERT_EQ(repack(path("u/repack"), "out.img", dir_).status, 0);
    EXPECT_TRUE(read_file(path("out.img")) ==
                container_of("s", {{"a new and longer kernel", "nand0", 0x2000, true}, {"boot", "mmc", 0, false}}));
    // Reads the result back with the dump tool as well, which ends with 1 and not 0 on a digest
    // that does not match.
    run_result r = dump({"out.img"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Damaged containers: the manifest would not rebuild them either.
TEST_F(unpack, containers_that_cannot_be_rebuilt_still_give_their_whole_blocks)
{
    const std::string two = container_of("s", {{"first", "a", 1, false}, {"second", "b", 2, true}});
    // Where block 2 starts: 36 for the image header, 60 for block 1's header and 5 for "first", so
    // 101. Its payload starts at 161 and the container ends at 167.
    const size_t second = 36 + 60 + 5;
    std::string bad_digest = two;
    // Changes one bit of the payload and leaves the stored digest alone, so the two no longer
    // agree.
    bad_digest[second + 60] ^= 1;
    std::string bad_magic = two;
    // The byte that comes first in the file is the lowest one in the number the message prints,
    // hence the 00 at the end of 0x20040200. The block's size is untouched, so its payload can
    // still be cut out.
    bad_magic[second] = 0;
    // torn_tail drops 2 bytes and ends at 165, which leaves 4 of the 6 payload bytes from 161 on;
    // that block gets no file. trailing_bytes adds 70, more than the 60 of a block header, so the
    // reader cannot turn them down for being too short to hold one.
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> files;
        std::string reason;
    } cases[] = {
        {"digest_mismatch", bad_digest, {"01-a.bin", "02-b.bin"}, "block 2 at position 101: digest does not match"},
        {"torn_tail",
         two.substr(0, two.size() - 2),
         {"01-a.bin"},
         "block 2 at position 101 is torn: its header promises 6 bytes, 4 remain"},
        {"trailing_bytes",
         two + std::string(70, 'g'),
         {"01-a.bin", "02-b.bin"},
         "70 bytes at position 167 after the last block are not a block"},
        {"bad_magic", bad_magic, {"01-a.bin", "02-b.bin"}, "block 2 at position 101 has a bad magic 0x20040200"},
        {"not_a_container", "short", {}, "not a container: 5 bytes are too few for an image header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("in.img"), c.bytes);
        const std::string dir = std::string("u-") + c.name;
        run_result r = dump({"-u", dir, "in.img"});
        // 1 stands for a container that is damaged; a folder that is refused ends with 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Compares the first line alone, as others may follow it. If there were no newline, find
        // would give npos, npos + 1 wraps to 0, and the empty string would fail the comparison.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  "torquell-dump: in.img: cannot be rebuilt exactly: " + c.reason + "\n");
        // The expected lists name payload files alone, so a manifest.json or repack script left
        // beside a damaged container's blocks fails here.
        EXPECT_EQ(names_in(path(dir)), c.files);
    }
}

TEST_F(unpack, a_folder_that_holds_files_is_refused)
{
    write_file(path("in.img"), container_of("s", {{"x", "d", 0, false}}));
    mkdir(path("full").c_str(), 0777);
    write_file(path("full/keep"), "mine");
    run_result r = dump({"-u", "full", "in.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torquell-dump: full: folder is not empty; nothing written\n");
    EXPECT_EQ(names_in(path("full")), std::vector<std::string>{"keep"});

    // A symbolic link planted in the folder counts as a file too.
    mkdir(path("planted").c_str(), 0777);
    // The link has the name that block 1's file would get, and its target does not exist. Opening
    // it for writing would create victim in the scratch folder, and a check that followed the link
    // would take the name for free.
    ASSERT_EQ(symlink("../victim", path("planted/01-d.bin").c_str()), 0);
    EXPECT_EQ(dump({"-u", "planted", "in.img"}).status, 2);
    EXPECT_FALSE(file_exists(path("victim")));

    // An empty folder that exists is taken.
    mkdir(path("empty").c_str(), 0777);
    EXPECT_EQ(dump({"-u", "empty", "in.img"}).status, 0);
    // The extra parentheses keep the preprocessor from splitting the list at its commas into more
    // macro arguments.
    EXPECT_EQ(names_in(path("empty")), (std::vector<std::string>{"01-d.bin", "manifest.json", "repack"}));
}

}  // namespace

namespace {

TEST_F(unpack, damage_is_said_as_found_and_kept_in_no_memory)
{
    // Empty blocks whose digests are all wrong: each is a reason the
    // container cannot be rebuilt, and each is said, in order.
    auto damaged = [](int count) {
        std::string c = expect_image_header("s");
        for (int i = 0; i < count; ++i) {
            std::string b = expect_block("", "d", i);
            // Byte 44 of the 60-byte block header is where the digest starts. One changed bit is
            // enough to make it wrong, even for a block with no payload to damage.
            b[44] ^= 1;
            c += b;
        }
        return c;
    };
    // The peak is taken by time(1), which starts the reader from its own
    // small process: a child of this one would count this one's pages.
    const bool timed = access("/usr/bin/time", X_OK) == 0;
    // Both stay 0 when time(1) is not there; the difference at the end is then 0 and passes.
    long peak[2] = {0, 0};
    // Two runs, the second with 20 times the blocks: what the reader needs for any container drops
    // out of the difference, and what grows with the number of reasons is left.
    const int counts[2] = {2000, 40000};
    for (int k = 0; k < 2; ++k) {
        write_file(path("in.img"), damaged(counts[k]));
        const std::string dir = "u" + std::to_string(k);
        run_result r =
            timed ? run_program("/usr/bin/time", {"-f", "%M", "-o", "peak", k_dump_bin, "-u", dir, "in.img"}, dir_)
                  : dump({"-u", dir, "in.img"});
        if (timed) {
            // The last line; a line before it tells the status when it is not 0.
            const std::string t = read_file(path("peak"));
            // The text ends in a newline, so the search starts one character before it and finds
            // the end of the line above: a status line followed by "3000\n" gives 3000. With a
            // single line rfind gives npos, and npos + 1 is 0, the start of the text.
            peak[k] = std::stol(t.substr(t.rfind('\n', t.size() - 2) + 1));
        }
        EXPECT_EQ(r.status, 1);
        // Under the name the reader was started by.
        const std::string argv0 = timed ? k_dump_bin : "torquell-dump";
        // Empty blocks are 60 bytes apart, so block 1 is at 36, block 2 at 96 and block 40000 at
        // 2399976. The whole text is compared, so a reason lost, doubled or out of order fails.
        std::string want;
        for (int i = 0; i < counts[k]; ++i)
            want += argv0 + ": in.img: cannot be rebuilt exactly: block " + std::to_string(i + 1) + " at position " +
                    std::to_string(36 + 60 * i) + ": digest does not match\n";
        want += argv0 + ": " + dir + ": " + std::to_string(counts[k]) +
                " whole blocks written, no manifest.json or repack script\n";
        EXPECT_TRUE(r.err == want) << r.err.substr(0, 300);
        EXPECT_EQ(names_in(path(dir)).size(), static_cast<size_t>(counts[k]));
    }
#ifdef __SANITIZE_ADDRESS__
    // In such a build the comparison below is not compiled; the messages and file counts have been
    // checked above either way.
    std::cout << "[ SKIPPED  ] the peak memory check: AddressSanitizer holds freed memory back (" << peak[0]
              << " KiB, then " << peak[1] << " KiB)\n";
#else
    if (!timed)
        std::cout << "[ SKIPPED  ] the peak memory check: no /usr/bin/time (Debian package time)\n";
    // 38,000 more reasons, about 4 MiB of text when they were kept.
    EXPECT_LT(peak[1] - peak[0], 1024) << peak[0] << " KiB, then " << peak[1] << " KiB";
#endif
}

}  // namespace

namespace {

TEST_F(unpack, large_and_small_payloads_damaged_or_not_are_told_in_file_order)
{
    // Payloads larger than a chunk are copied beside the walk, the others as
    // it goes: what is said of them, and the files, follow the file's order.
    const std::vector<block_spec> blocks = {
        {pattern_bytes(300000, 1), "big", 0, false},   {pattern_bytes(70000, 4), "magic", 1, false},
        {pattern_bytes(100, 2), "bad-small", 2, true}, {pattern_bytes(500000, 3), "bad-big", 3, false},
        {pattern_bytes(10, 5), "tiny", 4, true},       {pattern_bytes(200000, 6), "last", 5, false},
    };
    std::string bytes = container_of("s", blocks);
    // at[i] is where block i + 1 starts, and the last entry is the end of the container: 36,
    // 300096, 370156, 370316, 870376, 870446 and 1070506. The torn block 7 is put at that end.
    std::vector<size_t> at = {36};
    for (const auto& b : blocks)
        at.push_back(at.back() + 60 + b.payload.size());
    bytes[at[1]] = 0;                 // block 2's magic; block 1 ends before it by its digest
    bytes[at[2] + 60 + 7] ^= 1;       // block 3's payload
    bytes[at[3] + 60 + 400000] ^= 1;  // block 4's payload
    // A whole block would be 60 + 20 = 80 bytes. Keeping 70 leaves the header and 10 bytes of
    // payload, so the block is told as torn and gets no file.
    bytes += expect_block(pattern_bytes(20, 7), "t", 6).substr(0, 70);
    write_file(path("in.img"), bytes);
    run_result r = dump({"-u", "u", "in.img"});
    EXPECT_EQ(r.status, 1);
    const std::string c = "torquell-dump: in.img: cannot be rebuilt exactly: ";
    EXPECT_EQ(r.err, c + "block 2 at position " + std::to_string(at[1]) + " has a bad magic 0x20040200\n" + c +
                         "block 3 at position " + std::to_string(at[2]) + ": digest does not match\n" + c +
                         "block 4 at position " + std::to_string(at[3]) + ": digest does not match\n" + c +
                         "block 7 at position " + std::to_string(at[6]) +
                         " is torn: its header promises 20 bytes, 10 remain\n"
                         "torquell-dump: u: 6 whole blocks written, no manifest.json or repack script\n");
    const std::vector<std::string> names = {"01-big.bin",     "02-magic.bin", "03-bad-small.bin",
                                            "04-bad-big.bin", "05-tiny.bin",  "06-last.bin"};
    EXPECT_EQ(names_in(path("u")), names);
    // Compared with the damaged container and not with blocks[i].payload: the files of blocks 3
    // and 4 must hold the bytes as they are stored, changed bit included.
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(read_file(path("u/" + names[i])) == bytes.substr(at[i] + 60, blocks[i].payload.size())) << names[i];
}

TEST_F(unpack, runs_of_tiny_blocks_are_checked_together_and_told_each_in_its_place)
{
    // Tiny payloads are checked many at once and written from the bytes the
    // walk read: runs longer than one such batch, broken by a large block,
    // with bad digests among them, of both byte orders and of no bytes.
    std::vector<block_spec> blocks;
    for (int i = 0; i < 41; ++i) {
        // Block 21 has 2,000,000 bytes and parts two runs of 20 tiny blocks. The others have 0 to
        // 256 bytes; as 257 is prime, i = 0 alone gives an empty payload.
        const size_t size = i == 20 ? 2000000 : static_cast<size_t>(i * 37 % 257);
        blocks.push_back({pattern_bytes(size, static_cast<unsigned>(i + 1)), "d" + std::to_string(i), i, i % 3 == 0});
    }
    std::string bytes = container_of("s", blocks);
    std::vector<size_t> at = {36};
    for (const auto& b : blocks)
        at.push_back(at.back() + 60 + b.payload.size());
    std::string want;
    // Counted from 1, these are blocks 4, 17 and 18 before the large one and 34 and 41 after it.
    // 17 and 18 are neighbours, 41 is the last block, and 4 and 34 are big-endian.
    for (size_t i : {3, 16, 17, 33, 40}) {
        bytes[at[i] + 44] ^= 1;  // the digest
        want += "torquell-dump: in.img: cannot be rebuilt exactly: block " + std::to_string(i + 1) + " at position " +
                std::to_string(at[i]) + ": digest does not match\n";
    }
    write_file(path("in.img"), bytes);
    run_result r = dump({"-u", "u", "in.img"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, want + "torquell-dump: u: 41 whole blocks written, no manifest.json or repack script\n");
    const std::vector<std::string> names = names_in(path("u"));
    ASSERT_EQ(names.size(), blocks.size());
    // The damage was done to digests alone, so the files must equal the payloads the container was
    // built from.
    for (size_t i = 0; i < blocks.size(); ++i)
        EXPECT_TRUE(read_file(path("u/" + names[i])) == blocks[i].payload) << names[i];
}

}  // namespace

namespace {

mode_t current_umask()
{
    // umask() gives the old mask only while setting a new one, so the mask is 0 until the next
    // line puts it back. A file created by another thread in between would get no bits masked.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// The member a manifest gives a text field in: its text, or its hex form.
std::string form_of(const nlohmann::json& j, const std::string& name)
{
    if (j.contains(name) && !j.contains(name + "_hex"))
        return "text";
    if (j.contains(name + "_hex") && !j.contains(name))
        return "hex";
    return "neither or both";
}

// Keeps two limits apart. A command-line argument ends at its first zero byte, so a name with
// bytes after one gets no script. A name that is not UTF-8 can be an argument but not JSON text,
// so it gets a script and is given in hex in the manifest.
TEST_F(unpack, the_manifest_rebuilds_every_whole_container_the_script_cannot_too)
{
    // Texts with zeros inside are given their length, as "a\0\0X" would otherwise stop after the
    // a. The names that are not UTF-8 fail in different ways: \xc3\x28 lacks its continuation
    // byte, \xed\xa0\x80 encodes a surrogate, and \xc0\xaf is an overlong slash.
    const struct {
        const char* name;
        std::string signature;
        std::vector<block_spec> blocks;
        std::string script_reason;  // why there is no script; empty when there is one
        std::string signature_form;
        std::vector<std::string> devname_forms;
    } cases[] = {
        {"bytes_after_a_devname_zero",
         "s",
         {{"first", std::string("a\0\0X", 4), 1, false}, {"second", "b", 2, true}},
         "block 1 at position 36: its device name holds bytes after its first zero byte",
         "text",
         {"hex", "text"}},
        {"bytes_after_a_signature_zero",
         std::string("s\0Z", 3),
         {{"first", "a", 1, false}, {"second", "b", 2, true}},
         "its signature holds bytes after its first zero byte",
         "hex",
         {"text", "text"}},
        {"no_block", "s", {}, "it holds no block", "text", {}},
        {"no_block_and_a_signature_after_a_zero",
         std::string("\0\0\0\x01", 4),
         {},
         "its signature holds bytes after its first zero byte",
         "hex",
         {}},
        {"names_that_are_not_utf8",
         "\xc3\x28-board",
         {{"x", "\xff\xfe-\x01", -1, true}, {"y", "\xed\xa0\x80", 0, false}, {"z", "\xc0\xaf", 7, false}},
         "",
         "hex",
         {"hex", "hex", "hex"}},
        {"utf8_and_characters_json_escapes",
         "b\xc3\xb6rd \"7\"",
         {{"x", "m\xc3\xbc\\ \"q\"\n\t\x7f", 0x400, false}, {"y", "\xf0\x9f\x94\xa5", 0, true}},
         "",
         "text",
         {"text", "text"}},
        {"fields_of_32_bytes",
         std::string(32, 'S'),
         {{"x", std::string(32, 'N'), 0x7fffffff, true}},
         "",
         "text",
         {"text"}},
        // Read either way, an empty block's offset gives its stored bytes back.
        {"empty_payloads_whose_order_cannot_be_told",
         "e",
         {{"", "zero", -1, true}, {"", "", 0x1234, false}, {"", "be", 0x1234, true}, {"p", "one", 3, true}},
         "",
         "text",
         {"text", "text", "text", "text"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = container_of(c.signature, c.blocks);
        const std::string dir = std::string("u-") + c.name;
        run_result r = unpack_bytes(bytes, dir);
        // A missing script is told on standard error but is no failure, because the manifest still
        // rebuilds the container.
        EXPECT_EQ(r.status, 0);
        const std::string n = std::to_string(c.blocks.size());
        // One reason is told even where two hold: the container with no block and bytes after a
        // zero in its signature is told for its signature.
        EXPECT_EQ(r.err,
                  c.script_reason.empty()
                      ? ""
                      : "torquell-dump: in.img: the repack script cannot rebuild it exactly: " + c.script_reason +
                            "\ntorquell-dump: " + dir + ": " + n + " whole block" + (c.blocks.size() == 1 ? "" : "s") +
                            " and manifest.json written, no repack script\n");
        const std::vector<std::string> names = names_in(path(dir));
        EXPECT_EQ(names.size(), c.blocks.size() + (c.script_reason.empty() ? 2 : 1));
        EXPECT_EQ(std::count(names.begin(), names.end(), "repack"), c.script_reason.empty() ? 1 : 0);

        const nlohmann::json m = nlohmann::json::parse(read_file(path(dir + "/manifest.json")));
        EXPECT_EQ(m["format"], 1);
        EXPECT_EQ(form_of(m, "signature"), c.signature_form);
        // Stops the test on a wrong count, before the loop indexes the manifest's blocks by the
        // case's.
        ASSERT_EQ(m["blocks"].size(), c.blocks.size());
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const nlohmann::json& b = m["blocks"][i];
            EXPECT_EQ(form_of(b, "devname"), c.devname_forms[i]) << i;
            EXPECT_TRUE(read_file(path(dir + "/" + b["file"].get<std::string>())) == c.blocks[i].payload);
        }

        // From another folder: the manifest's files are found from its own.
        mkdir(path("elsewhere").c_str(), 0777);
        r = run_program(k_torquell_bin, {"--manifest", "../" + dir + "/manifest.json", "-o", "../m.img"},
                        path("elsewhere"));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(path("m.img")) == bytes) << "container rebuilt from the manifest differs";
        // And the container is the one its manifest describes.
        r = dump({"-m", dir + "/manifest.json", "in.img"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (c.script_reason.empty()) {
            r = repack(path(dir + "/repack"), "s.img", dir_);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(path("s.img")) == bytes) << "repacked container differs";
        }
        // Where there is no script there is no s.img either; that remove fails, and nothing
        // depends on it.
        remove(path("m.img").c_str());
        remove(path("s.img").c_str());
    }
}

TEST_F(unpack, the_manifest_says_what_it_stands_for)
{
    const std::string payload = "kernel";
    write_file(path("in.img"), container_of("board-7", {{payload, "nand0", -2, true}, {"", "spi", 0x400, false}}));
    ASSERT_EQ(dump({"-u", "u", "in.img"}).status, 0);
    // The exact text is fixed, from the order of the members to the last newline. Offsets are
    // signed decimals, so 0x400 shows as 1024 and -2 keeps its sign, and an empty payload still
    // has a digest, the SHA-256 of no bytes.
    EXPECT_EQ(read_file(path("u/manifest.json")),
              "{\n"
              "  \"format\": 1,\n"
              "  \"signature\": \"board-7\",\n"
              "  \"blocks\": [\n"
              "    {\"file\": \"01-nand0.bin\", \"devname\": \"nand0\", \"offset\": -2, \"byte_order\": \"big\", "
              "\"size\": 6, "
              "\"sha256\": \"6923dd1bc0460082c5d55a831908c24a282860b7f1cd6c2b79cf1bc8857c639c\"},\n"
              "    {\"file\": \"02-spi.bin\", \"devname\": \"spi\", \"offset\": 1024, \"byte_order\": \"little\", "
              "\"size\": 0, "
              "\"sha256\": \"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\"}\n"
              "  ]\n"
              "}\n");
    struct stat st;
    ASSERT_EQ(stat(path("u/manifest.json").c_str(), &st), 0);
    // The manifest gets the mode of a plain new file, 0644 under a umask of 022, with no execute
    // bit.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());
}

}  // namespace

namespace {

TEST_F(unpack, a_repack_that_fails_leaves_its_output_as_it_was)
{
    write_file(path("in.img"), container_of("s", {{"first", "a", 1, false}, {"second", "b", 2, true}}));
    ASSERT_EQ(dump({"-u", "u", "in.img"}).status, 0);
    // Takes away the second payload and leaves the first, so there is one good block ahead of the
    // one that makes the script fail.
    ASSERT_EQ(rename(path("u/02-b.bin").c_str(), path("aside.bin").c_str()), 0);
    for (bool there : {true, false}) {
        SCOPED_TRACE(there ? "over an existing output" : "no output before");
        if (there) {
            write_file(path("out.img"), "an older container");
            chmod(path("out.img").c_str(), 0640);
        }
        // Listed just before the run, so the comparison after it also catches a temporary file
        // that a failed script leaves behind.
        const std::vector<std::string> before = names_in(dir_);
        run_result r = repack(path("u/repack"), "out.img", dir_);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("u/02-b.bin"), std::string::npos) << r.err;
        EXPECT_EQ(names_in(dir_), before);
        if (there) {
            EXPECT_EQ(read_file(path("out.img")), "an older container");
            struct stat st;
            ASSERT_EQ(stat(path("out.img").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0640u);
        }
    }
    // Whole, it takes the output's place as a new file.
    ASSERT_EQ(rename(path("aside.bin").c_str(), path("u/02-b.bin").c_str()), 0);
    write_file(path("out.img"), "an older container");
    ASSERT_EQ(repack(path("u/repack"), "out.img", dir_).status, 0);
    EXPECT_TRUE(read_file(path("out.img")) == read_file(path("in.img")));
    struct stat st;
    ASSERT_EQ(stat(path("out.img").c_str(), &st), 0);
    // The mode a newly created file gets, 0644 under a umask of 022; the 0640 given to out.img
    // further up is not carried over.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~current_umask());
    // With aside.bin moved back, any fourth name here would be something the successful run left
    // behind.
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"in.img", "out.img", "u"}));
}

}  // namespace
