// Every way a run of the reader fails: its status, what it lists on standard
// output, and why on standard error, also when standard output is sent away
// as a build script sends it.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

// Builds small containers in a scratch folder, runs the reader on them as a separate program and
// compares exit status, standard output and standard error with the expected text. The set-up
// leaves one whole container, one whose payload no longer fits its digest, and the files and
// folders that the runs trip over. The first test is a table of runs that must leave the folder's
// names as they were; the others take unwritable output, a tiny file system and offsets above the
// signed range. Among the failures, status 1 goes with a container that is wrong and status 2 with
// a run that could not be done.
class reader_failure : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        // One block: 36 bytes of image header, 60 of block header, then 5 of payload, 101 in all.
        // The numbers 36 and 96 further down rest on this layout.
        write_file(path("own.img"), expect_image_header("fw") + expect_block("image", "d", 7));
        std::string bad = expect_image_header("fw") + expect_block("image", "d", 7);
        // Index 97 is the second payload byte, so 'm' (0x6d) becomes 'l' (0x6c) while both
        // headers, with the stored digest, stay as they were.
        bad[36 + 60 + 1] ^= 1;
        write_file(path("bad.img"), bad);
        write_file(path("notes.txt"), "notes\n");
        ASSERT_EQ(mkdir(path("fo").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(path("devices").c_str(), 0755), 0);  // -a writes into nothing but this
        write_file(path("full/kept.txt"), "kept\n");
        write_file(path("a.bin"), "image");
        // Differs from own.img in two ways: the devname is "e" instead of "d", and an offset left
        // out counts as 0 where the block has 7. That gives two problem lines, of which standard
        // error quotes the first and counts the other.
        write_file(path("m.json"),
                   R"({"format": 1, "signature": "fw", "blocks": [{"file": "a.bin", "devname": "e"}]})");
    }
};

// The digest listed is the stored one, so it is computed from "image" and not from the damaged
// bytes that bad.img holds.
const std::string k_bad_line =
    "block 1 at 36: size 5, little endian, offset 7 (stored 07 00 00 00), devname \"d\", "
    "digest " +
    expect_digest("image", "d", 7) + ", BAD DIGEST\n";

TEST_F(reader_failure, every_failing_run_says_why_on_standard_error)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string out, err;
        // Zero, which a row gets when it gives no value, sets no limit. With 3, the 5-byte payload
        // cannot be written whole.
        uint64_t file_size_limit = 0;
    } cases[] = {
        {"container_missing", {"none.img"}, 2, "", "torquell-dump: none.img: No such file or directory\n"},
        {"container_is_a_folder", {"fo"}, 2, "", "torquell-dump: fo: Is a directory\n"},
        {"not_a_container",
         {"notes.txt"},
         1,
         "problem: not a container: 6 bytes are too few for an image header\n",
         "torquell-dump: notes.txt: not a container: 6 bytes are too few for an image header\n"},
        {"a_digest_does_not_match",
         {"bad.img"},
         1,
         "signature: \"fw\"\nmagic: 0x20040220\n" + k_bad_line +
             "problem: block 1 at position 36: digest does not match\n",
         "torquell-dump: bad.img: block 1 at position 36: digest does not match\n"},
        {"no_such_block",
         {"-x", "9", "-o", "p.bin", "own.img"},
         2,
         "",
         "torquell-dump: own.img: no whole block 9 (it holds 1)\n"},
        {"destination_is_a_folder", {"-x", "1", "-o", "fo", "own.img"}, 2, "", "torquell-dump: fo: Is a directory\n"},
        {"destination_is_the_container",
         {"-x", "1", "-o", "own.img", "own.img"},
         2,
         "",
         "torquell-dump: own.img: is the container itself\n"},
        {"destination_in_a_missing_folder",
         {"-x", "1", "-o", "no/p.bin", "own.img"},
         2,
         "",
         "torquell-dump: no/p.bin: No such file or directory\n"},
        {"destination_past_the_file_size_limit",
         {"-x", "1", "-o", "p.bin", "own.img"},
         2,
         "",
         "torquell-dump: p.bin: File too large\n",
         3},
        {"unpack_into_a_folder_not_empty",
         {"-u", "full", "own.img"},
         2,
         "",
         "torquell-dump: full: folder is not empty; nothing written\n"},
        {"unpack_past_the_file_size_limit",
         {"-u", "u", "own.img"},
         2,
         "",
         "torquell-dump: u/01-d.bin: File too large\n",
         3},
        {"manifest_missing",
         {"-m", "none.json", "own.img"},
         2,
         "",
         "torquell-dump: none.json: failed to read manifest file: No such file or directory\n"},
        {"not_as_the_manifest_says",
         {"-m", "m.json", "own.img"},
         1,
         "problem: block 1: devname \"d\", the manifest says \"e\"\n"
         "problem: block 1: offset 7, the manifest says 0\n",
         "torquell-dump: own.img: block 1: devname \"d\", the manifest says \"e\" (and 1 more problem)\n"},
        {"apply_to_a_device_not_there",
         {"-a", "--devices", "devices", "own.img"},
         2,
         "block 1 \"d\": refused: devices/d: No such file or directory\n",
         "torquell-dump: own.img: 1 block refused; nothing written\n"},
        {"apply_a_damaged_container",
         {"-a", "--devices", "devices", "bad.img"},
         1,
         "problem: block 1 at position 36: digest does not match\n"
         "block 1 \"d\": refused: devices/d: No such file or directory\n",
         "torquell-dump: bad.img: damaged; nothing written\n"},
    };
    // Taken before the first run, so that a leftover of a failed one, such as a partial p.bin or a
    // folder u, shows up as an extra name. Names are compared, not contents.
    const auto before = names_in(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options opts;
        if (c.file_size_limit)
            opts.file_size_limit = c.file_size_limit;
        // Output that is sent away cannot be captured, so r.out is then empty, while status and
        // standard error must be the same as when it is kept.
        run_kept_and_sent_away(k_dump_bin, c.args, dir_, opts, [&](const run_result& r, bool sent_away) {
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.out, sent_away ? "" : c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(names_in(dir_), before);
        });
    }

    // A block written all the same: the file is there, and the run failed.
    run_kept_and_sent_away(k_dump_bin, {"-x", "1", "-o", "p.bin", "bad.img"}, dir_, {}, [&](const run_result& r, bool) {
        // Extraction keeps a payload whose digest is wrong, and the status of 1 is what tells a
        // script so. This run leaves p.bin behind, so it has to come after the loop that compares
        // names with before.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "torquell-dump: bad.img: block 1: digest does not match; payload written anyway\n");
        // 36 + 60 = 96 skips both headers; with a single block, the rest of the container is the
        // payload, flipped byte included.
        EXPECT_EQ(read_file(path("p.bin")), read_file(path("bad.img")).substr(96));
    });
}

// What the reader was asked to write on standard output, and could not,
// fails the run with why.
TEST_F(reader_failure, standard_output_that_cannot_be_written_is_told)
{
    // Short text, a listing, JSON and a raw payload: -o - sends the block itself to standard
    // output.
    const std::vector<std::string> runs[] = {
        {"--version"}, {"--help"}, {"own.img"}, {"-j", "own.img"}, {"-x", "1", "-o", "-", "own.img"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[0]);
        run_options opts;
        // /dev/full can be opened, but writes to it fail with ENOSPC. Output held in a buffer
        // meets that error no sooner than when it is flushed, so the last flush has to be checked
        // before a run may exit with 0.
        opts.stdout_to = "/dev/full";
        run_result r = run_program(k_dump_bin, args, dir_, opts);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "torquell-dump: standard output: No space left on device\n");
    }
}

// On a full file system, -u and -x name the user's folder or file and the
// reason, never a file of their own, and leave nothing behind.
TEST_F(reader_failure, a_full_file_system_is_told_against_the_users_names)
{
    const std::string fs = path("small");
    mounted_file_system mounted(fs, "tmpfs", "size=256k");
    if (!mounted.on())
        GTEST_SKIP() << "needs root and a mount namespace for a tmpfs of 256 KiB";
    // 409600 bytes of payload cannot fit in a file system of 262144. The container itself lies
    // outside the mount, or writing it would already fail.
    write_file(path("big.img"), expect_image_header("fw") + expect_block(pattern_bytes(400 * 1024, 2), "two", 0));
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"unpack", {"-u", "small/u", "big.img"}, "torquell-dump: small/u/01-two.bin: No space left on device\n"},
        {"unpack_into_an_empty_folder",
         {"-u", "small", "big.img"},
         "torquell-dump: small/01-two.bin: No space left on device\n"},
        {"extract",
         {"-x", "1", "-o", "small/p.bin", "big.img"},
         "torquell-dump: small/p.bin: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = dump(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Empty also means that u, which the first run had to create, is gone again, while small
        // stays as the mount point. The next run thus starts with the whole space free.
        EXPECT_EQ(names_in(fs), std::vector<std::string>{});
    }
}

// Offsets from 2 GiB up are addresses: the listing shows them unsigned,
// -j gives both readings, and -u then a build from its manifest gives the
// same container back.
TEST_F(reader_failure, offsets_from_2_gib_read_as_addresses_and_round_trip)
{
    // The same 32 bits in several readings: 0x80000000 is 2147483648 unsigned and -2147483648
    // signed, stored little-endian as 00 00 00 80. The last row gives its offset in decimal, and
    // 4294967294 reads as -2.
    const struct {
        const char* given;
        int64_t as_signed;
        const char* as_unsigned;
        const char* stored_little;
        const char* stored_big;
    } cases[] = {
        {"0x80000000", -2147483648LL, "2147483648", "00 00 00 80", "80 00 00 00"},
        {"0xFFFFFFFF", -1, "4294967295", "ff ff ff ff", "ff ff ff ff"},
        {"4294967294", -2, "4294967294", "fe ff ff ff", "ff ff ff fe"},
    };
    for (const auto& c : cases) {
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::string(c.given) + (big ? " big-endian" : ""));
            // Removed before the build, so that the bytes read back come from this round. In the
            // first round there is nothing to remove, and the failure is ignored.
            remove(path("c.img").c_str());
            std::vector<std::string> args = {"-i", "a.bin", "-o", "c.img", "-d", "d", "-s", "fw", "-l", c.given};
            if (big)
                args.push_back("-b");
            ASSERT_EQ(torquell(args).status, 0);
            const std::string bytes = read_file(path("c.img"));
            EXPECT_TRUE(bytes ==
                        expect_image_header("fw") + expect_block("image", "d", static_cast<int32_t>(c.as_signed), big));

            run_result r = dump({"c.img"});
            EXPECT_EQ(r.status, 0);
            EXPECT_NE(r.out.find(std::string(big ? "big" : "little") + " endian, offset " + c.as_unsigned +
                                 " (stored " + (big ? c.stored_big : c.stored_little) + "), devname \"d\""),
                      std::string::npos)
                << r.out;
            r = dump({"-j", "c.img"});
            EXPECT_EQ(r.status, 0);
            const nlohmann::json block = nlohmann::json::parse(r.out)["blocks"][0];
            // One set of bits, two numbers: 0xFFFFFFFF must give -1 here and 4294967295 as
            // offset_unsigned.
            EXPECT_EQ(block["offset"].get<int64_t>(), c.as_signed);
            EXPECT_EQ(block["offset_unsigned"].get<uint64_t>(), std::stoull(c.as_unsigned));

            ASSERT_EQ(dump({"-u", "u", "c.img"}).status, 0);
            r = torquell({"--manifest", "u/manifest.json", "-o", "again.img"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(read_file(path("again.img")) == bytes);
            // -u refuses a folder that is not empty, so without this the next round would stop at
            // its ASSERT. The files go first because rmdir takes an empty folder only.
            for (const auto& name : names_in(path("u")))
                remove(path("u/" + name).c_str());
            rmdir(path("u").c_str());
            remove(path("again.img").c_str());
        }
    }
}

}  // namespace
