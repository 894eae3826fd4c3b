// torquell-dump on containers made by torquell and on damaged ones.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

namespace {

using nlohmann::json;

// Two helpers around one container, out.img in the scratch folder: pack_all appends blocks to it
// by running the packer, and listing reads it back through the tool's JSON output. A test that
// needs bytes the packer would not make writes out.img itself and still uses listing.
class dump_tool : public scratch_test {
protected:
    // One packer run: file is the name the payload gets in the scratch folder, offset goes to -l
    // as signed decimal text, and big adds -b.
    struct image {
        std::string file, devname, payload;
        int32_t offset;
        bool big;
    };

    // Packs images into out.img, one run each.
    void pack_all(const std::vector<image>& images)
    {
        // The packer adds a block to out.img at each run, so the order of images is the order of
        // the blocks, and an out.img that is already there grows instead of being replaced.
        for (const auto& im : images) {
            write_file(path(im.file), im.payload);
            std::vector<std::string> args = {"-i",       im.file, "-o",      "out.img", "-d",
                                             im.devname, "-s",    "board-7", "-l",      std::to_string(im.offset)};
            if (im.big)
                args.push_back("-b");
            // A fatal assertion needs a function that returns void, and leaves only that function:
            // after a failed run the rest of images is not packed, but the calling test goes on.
            ASSERT_EQ(torquell(args).status, 0);
        }
    }

    // A damaged container's listing ends with its first problem, and how many
    // more there are, on standard error.
    json listing(int expect_status) const
    {
        // Checks three things in one call: the exit status, that standard output parses as JSON,
        // and that standard error agrees with the problems in that JSON. A test that calls it
        // therefore need not look at standard error again.
        run_result r = dump({"-j", "out.img"});
        EXPECT_EQ(r.status, expect_status);
        json j = json::parse(r.out);
        const size_t n = j["problems"].size();
        std::string err;
        // One problem gives its message alone, two add "(and 1 more problem)", three add "(and 2
        // more problems)"; hence the singular at n == 2. With no problems err stays empty, so a
        // clean listing must print nothing on standard error.
        if (n > 0)
            err = "torquell-dump: out.img: " + j["problems"][0]["message"].get<std::string>() +
                  (n == 1 ? "" : " (and " + std::to_string(n - 1) + (n == 2 ? " more problem)" : " more problems)")) +
                  "\n";
        EXPECT_EQ(r.err, err);
        return j;
    }
};

// EXPECT_EQ cannot take a bare {} as an argument, so the empty list needs a name and a type.
const std::vector<std::string> k_no_problems;

// The messages of a JSON listing's problems, in order.
std::vector<std::string> messages(const json& j)
{
    // Each message is converted from JSON to a string as it is pushed; a message of another type
    // throws and fails the test.
    std::vector<std::string> m;
    for (const auto& p : j["problems"])
        m.push_back(p["message"]);
    return m;
}

// The kind of each problem in the same order as messages gives their texts, so entry i of both
// lists speaks of one problem.
std::vector<std::string> kinds(const json& j)
{
    std::vector<std::string> k;
    for (const auto& p : j["problems"])
        k.push_back(p["kind"]);
    return k;
}

// 64 hexadecimal digits for a 32-byte field holding text, zero-filled.
std::string field_hex(const std::string& text)
{
    // Pads with zeros to the field's 32 bytes, and would cut longer text: "ab" becomes 6162
    // followed by 60 zero digits.
    std::string f = text;
    f.resize(32, '\0');
    std::string hex;
    // The bytes must be unsigned here: where char is signed, 0x80 would be widened to ffffff80,
    // and the three-byte buffer would keep "ff" of it instead of "80".
    for (unsigned char c : f) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

TEST_F(dump_tool, round_trip_lists_and_extracts_every_image)
{
    // The images mix both byte orders and take in the edges: an empty payload, a payload of one
    // byte, a device name that fills all 32 bytes and leaves no room for a terminator, and the
    // offsets -1, 0 and 0x7fffffff.
    const std::vector<image> images = {
        {"boot.bin", "mmcblk0boot0", pattern_bytes(5000, 1), 0x400, false},
        {"kernel.bin", "nand0", pattern_bytes(70000, 2), -1, true},
        {"empty.bin", "spare", "", 0, false},
        {"full.bin", std::string(32, 'N'), pattern_bytes(1, 3), 0x7fffffff, true},
        {"last.bin", "spi-nor", pattern_bytes(300000, 4), -1, false},
    };
    pack_all(images);

    json j = listing(0);
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["signature"], "board-7");
    EXPECT_EQ(j["signature_hex"], field_hex("board-7"));
    EXPECT_EQ(j["magic"], "0x20040220");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(messages(j), k_no_problems);
    ASSERT_EQ(j["blocks"].size(), images.size());
    // The first block follows the 36-byte image header, 32 bytes of signature and 4 of magic. With
    // the 60-byte block headers the five blocks start at 36, 5096, 75156, 75216 and 75277.
    uint64_t position = 36;
    for (size_t i = 0; i < images.size(); ++i) {
        SCOPED_TRACE(images[i].file);
        const json& b = j["blocks"][i];
        EXPECT_EQ(b["index"], i + 1);
        EXPECT_EQ(b["position"], position);
        EXPECT_EQ(b["size"], images[i].payload.size());
        // A size that reads the same both ways cannot tell its order.
        const char* order = images[i].payload.empty() ? "unknown" : images[i].big ? "big" : "little";
        EXPECT_EQ(b["byte_order"], order);
        // JSON gives the offset as a signed number, so -1 must come back as -1; the text listing
        // shows the same four bytes as 4294967295.
        EXPECT_EQ(b["offset"], images[i].offset);
        EXPECT_EQ(b["devname"], images[i].devname);
        EXPECT_EQ(b["devname_hex"], field_hex(images[i].devname));
        // The expected digest is worked out from the device name, offset and byte order as well as
        // the payload, so a fault in reading one of those fields shows here too.
        EXPECT_EQ(b["digest"], expect_digest(images[i].payload, images[i].devname, images[i].offset, images[i].big));
        EXPECT_EQ(b["magic_ok"], true);
        EXPECT_EQ(b["digest_ok"], true);
        position += 60 + images[i].payload.size();

        // -x takes the listing's index, which counts from 1, while i counts from 0.
        std::string n = std::to_string(i + 1);
        run_result r = dump({"-x", n, "-o", "payload." + n, "out.img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("payload." + n)), images[i].payload);
        // With "-" the payload goes to standard output, and the comparison below leaves no room
        // there for any other text.
        r = dump({"-x", n, "-o", "-", "out.img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, images[i].payload);
    }
}

TEST_F(dump_tool, text_listing)
{
    // Both blocks hold the same 29 bytes, so the digests differ through the header fields alone.
    // Block 2 starts at 36 + 60 + 29 = 125.
    pack_all({{"a.bin", "mmcblk0", "hello world, this is an image", 0x1000, false},
              {"b.bin", "nand", "hello world, this is an image", -1, true}});
    run_result r = dump({"out.img"});
    EXPECT_EQ(r.status, 0);
    // The digests are spelled out instead of being computed with expect_digest, so this test does
    // not depend on the harness for them.
    EXPECT_EQ(r.out,
              "signature: \"board-7\"\n"
              "magic: 0x20040220\n"
              "block 1 at 36: size 29, little endian, offset 4096 (stored 00 10 00 00), devname \"mmcblk0\", "
              "digest 870ae5960ae2fb810d2e8b9bf41cc62f, ok\n"
              "block 2 at 125: size 29, big endian, offset 4294967295 (stored ff ff ff ff), devname \"nand\", "
              "digest 28b524fe92575526d634e984fb0d79bc, ok\n"
              "2 blocks, all digests match\n");
}

TEST_F(dump_tool, the_stored_offset_is_shown_as_its_bytes_in_the_file)
{
    // The first two cases store the same bytes, 00 20 00 00, for 8192 in little endian and 2097152
    // in big endian: the stored bytes alone do not give the value, the block's byte order is
    // needed too.
    const struct {
        int32_t offset;
        bool big;
        const char* shown;
    } cases[] = {
        {0x2000, false, "offset 8192 (stored 00 20 00 00)"},
        {0x200000, true, "offset 2097152 (stored 00 20 00 00)"},
        {0x12345678, false, "offset 305419896 (stored 78 56 34 12)"},
        {0x12345678, true, "offset 305419896 (stored 12 34 56 78)"},
        {-2, true, "offset 4294967294 (stored ff ff ff fe)"},
        {0, false, "offset 0 (stored 00 00 00 00)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        // Two bytes of payload: a size that tells its byte order.
        pack_all({{"a.bin", "d", "xy", c.offset, c.big}});
        run_result r = dump({"out.img"});
        EXPECT_EQ(r.status, 0);
        // Takes the line of block 1 alone, without its newline, so that text elsewhere in the
        // listing cannot satisfy the searches below.
        const size_t at = r.out.find("block 1 ");
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(std::string(c.big ? "big" : "little") + " endian, " + c.shown + ", devname"),
                  std::string::npos)
            << line;
        // The same bytes as in the file, at the block header's offset field.
        const std::string field = read_file(path("out.img")).substr(36 + 8, 4);
        // Four pairs of digits, three spaces and the terminator make exactly 12 bytes.
        char bytes[12];
        snprintf(bytes, sizeof bytes, "%02x %02x %02x %02x", static_cast<unsigned char>(field[0]),
                 static_cast<unsigned char>(field[1]), static_cast<unsigned char>(field[2]),
                 static_cast<unsigned char>(field[3]));
        EXPECT_NE(line.find(std::string("(stored ") + bytes + ")"), std::string::npos) << line;
        // The packer would append the next case's block to this container, and block 1 would still
        // be the block of the first case.
        remove(path("out.img").c_str());
    }
}

TEST_F(dump_tool, text_fields_that_are_not_utf8_stay_valid_json)
{
    // The literal is split because a hex escape takes every hex digit that follows it: in one
    // piece, \xfe would swallow the "de" of "dev".
    pack_all({{"a.bin",
               "\xff\xfe"
               "dev\x01",
               "x", 0, false}});
    json j = listing(0);
    // Each byte that is not UTF-8 becomes U+FFFD, the bytes ef bf bd, so 0xff and 0xfe look alike
    // here. The control byte 0x01 is valid UTF-8 and survives the JSON round trip.
    EXPECT_EQ(j["blocks"][0]["devname"],
              "\xef\xbf\xbd\xef\xbf\xbd"
              "dev\x01");
    // The text listing escapes such bytes by value instead, which keeps 0xff and 0xfe apart.
    run_result r = dump({"out.img"});
    EXPECT_NE(r.out.find("devname \"\\xff\\xfedev\\x01\""), std::string::npos) << r.out;
}

TEST_F(dump_tool, json_hex_fields_carry_the_whole_field)
{
    // Strings with a zero inside are given their length, since a plain literal would end at the
    // zero. The device name in not_utf8 holds an overlong zero and a surrogate, two forms UTF-8
    // forbids; full_fields leaves no terminator in either field.
    const struct {
        const char* name;
        std::string signature, devname;
    } cases[] = {
        {"plain", "board-7", "mmcblk0"},
        {"bytes_after_a_zero", std::string("sig\0tail", 8), std::string("dev\0\x01\x02", 6)},
        {"not_utf8", "\xff\xfe", "\xc0\x80 \xed\xa0\x80"},
        {"full_fields", std::string(32, 'S'), std::string(32, '\x80')},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built by the harness, not by the packer: a command-line argument cannot carry a zero
        // byte. Block 2 is named with the first three bytes of block 1's name, so bytes left over
        // from block 1, such as "blk0" after "mmc", would show in its hex field.
        const std::string bytes = expect_image_header(c.signature) + expect_block("ab", c.devname, 1) +
                                  expect_block("", c.devname.substr(0, 3), 2, true);
        write_file(path("out.img"), bytes);
        json j = listing(0);
        EXPECT_EQ(j["signature_hex"], field_hex(c.signature));
        ASSERT_EQ(j["blocks"].size(), 2u);
        EXPECT_EQ(j["blocks"][0]["devname_hex"], field_hex(c.devname));
        EXPECT_EQ(j["blocks"][1]["devname_hex"], field_hex(c.devname.substr(0, 3)));
        // The same from a pipe.
        run_result piped = dump_pipe({"-j"}, bytes);
        EXPECT_EQ(piped.status, 0);
        EXPECT_EQ(piped.out, dump({"-j", "out.img"}).out);
    }

    // Without an image header there is no field to show.
    write_file(path("out.img"), "short");
    // Null tells a missing field from an empty one: the "empty" case above gives 64 zero digits
    // for signature_hex, not null.
    json j = listing(1);
    EXPECT_TRUE(j["signature_hex"].is_null());
    EXPECT_TRUE(j["signature"].is_null());
}

TEST_F(dump_tool, damaged_containers_are_named_and_fail)
{
    // Block 1 takes 1060 bytes from position 36 and block 2 takes 2060 from 1096, so the whole
    // container is 3156 bytes long. The positions and byte counts in the messages below rest on
    // these sizes.
    pack_all({{"a.bin", "one", pattern_bytes(1000, 5), 7, false}, {"b.bin", "two", pattern_bytes(2000, 6), 8, true}});
    const std::string good = read_file(path("out.img"));
    const size_t second = 36 + 60 + 1000;  // where block 2 starts
    // The empty block adds only its header, so what follows it starts at 3156 + 60 = 3216.
    const std::string with_empty = good + expect_block("", "e", 0);
    // Works on a copy, so good stays whole for the other cases; the XOR changes the byte whatever
    // its value was.
    auto flipped = [&](size_t at) {
        std::string s = good;
        s[at] = static_cast<char>(s[at] ^ 0x40);
        return s;
    };
    const struct {
        const char* name;
        std::string bytes;
        // How many blocks the listing still shows. A block with a wrong digest or a zeroed magic
        // counts, a torn one does not: cut_tail removes a single byte and leaves 1.
        size_t blocks;
        // All the problems in order, not just the first; kinds runs parallel to it.
        std::vector<std::string> problems;
        std::vector<std::string> kinds;
    } cases[] = {
        {"flipped_payload_byte",
         flipped(second + 60 + 1500),
         2,
         {"block 2 at position 1096: digest does not match"},
         {"digest"}},
        {"flipped_device_name", flipped(36 + 12), 2, {"block 1 at position 36: digest does not match"}, {"digest"}},
        {"cut_tail",
         good.substr(0, good.size() - 1),
         1,
         {"block 2 at position 1096 is torn: its header promises 2000 bytes, 1999 remain"},
         {"torn"}},
        {"cut_inside_a_header",
         good.substr(0, second + 30),
         1,
         {"block 2 at position 1096 is torn: its header has 30 of 60 bytes"},
         {"torn"}},
        // Fewer than 60 bytes after the last block are a torn header only
        // when they start like one (as the packer, which cuts those, judges).
        {"trailing_bytes",
         good + "garbage",
         2,
         {"7 bytes at position 3156 after the last block are not a block"},
         {"trailing"}},
        {"torn_header_of_3_bytes",
         good + good.substr(36, 3),
         2,
         {"block 3 at position 3156 is torn: its header has 3 of 60 bytes"},
         {"torn"}},
        // Block 2's big-endian reading no longer ends at the end of the file,
        // and its little-endian one runs past it; its digest shows it whole.
        {"trailing_long_garbage",
         good + std::string(100, 'g'),
         2,
         {"100 bytes at position 3156 after the last block are not a block"},
         {"trailing"}},
        {"garbage_after_an_empty_block",
         with_empty + std::string(100, 'g'),
         3,
         {"100 bytes at position 3216 after the last block are not a block"},
         {"trailing"}},
        {"zeroed_block_magic",
         good.substr(0, second) + std::string(4, '\0') + good.substr(second + 4),
         2,
         {"block 2 at position 1096 has a bad magic 0x00000000"},
         {"magic"}},
        {"short_header",
         good.substr(0, 20),
         0,
         {"not a container: 20 bytes are too few for an image header"},
         {"header"}},
        {"empty_file", "", 0, {"not a container: 0 bytes are too few for an image header"}, {"header"}},
        {"bad_header_magic",
         good.substr(0, 32) + "XXXX" + good.substr(36),
         0,
         {"not a container: image header magic is 0x58585858, not 0x20040220"},
         {"header"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), c.bytes);
        json j = listing(1);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(messages(j), c.problems);
        EXPECT_EQ(kinds(j), c.kinds);
        EXPECT_EQ(j["blocks"].size(), c.blocks);
        run_result r = dump({"out.img"});
        EXPECT_EQ(r.status, 1);
        std::string tail;
        // The text listing must end with one line for each problem, in the order JSON gives them.
        for (const auto& p : c.problems)
            tail += "problem: " + p + "\n";
        // Has to stop the test: with a shorter output the subtraction below would wrap around and
        // substr would throw.
        ASSERT_GE(r.out.size(), tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    }
}

TEST_F(dump_tool, flipped_byte_shows_bad_digest_and_still_extracts)
{
    // The changed byte is the payload's eleventh, behind 36 bytes of image header and 60 of block
    // header.
    pack_all({{"a.bin", "one", pattern_bytes(1000, 5), 7, false}});
    std::string bytes = read_file(path("out.img"));
    bytes[36 + 60 + 10] ^= 1;
    write_file(path("out.img"), bytes);
    run_result r = dump({"out.img"});
    EXPECT_NE(r.out.find(", BAD DIGEST\n"), std::string::npos) << r.out;
    r = dump({"-x", "1", "-o", "p.bin", "out.img"});
    // Extraction writes the payload despite the bad digest, but the status still says so; a script
    // can keep the file and know it is damaged.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "torquell-dump: out.img: block 1: digest does not match; payload written anyway\n");
    // The payload starts at 36 + 60 = 96, and the changed byte must come out as it stands in the
    // container.
    EXPECT_EQ(read_file(path("p.bin")), bytes.substr(96));
}

TEST_F(dump_tool, the_digest_decides_when_both_byte_orders_fit)
{
    // Block 1 is big-endian with 256 bytes (size bytes 00 00 01 00); read
    // little-endian the same bytes say 65536, which ends exactly at the end of
    // the file. Both readings fit; only the big-endian digest matches.
    const std::string first = pattern_bytes(256, 8);
    // 65220 bytes plus their 60-byte header and the 256 bytes of block 1 make 65536, which is what
    // lets the little-endian reading of block 1 end at the end of the file.
    const std::string second = pattern_bytes(65536 - 256 - 60, 9);
    write_file(path("out.img"),
               expect_image_header("s") + expect_block(first, "a", 1, true) + expect_block(second, "b", 2, false));
    // Status 0 and two blocks rule out the wrong reading, which would show a single block of 65536
    // bytes. The offset checks it again: 1 read in the other order would be 16777216.
    json j = listing(0);
    ASSERT_EQ(j["blocks"].size(), 2u);
    EXPECT_EQ(j["blocks"][0]["byte_order"], "big");
    EXPECT_EQ(j["blocks"][0]["size"], 256);
    EXPECT_EQ(j["blocks"][0]["offset"], 1);
    EXPECT_EQ(j["blocks"][1]["byte_order"], "little");
}

TEST_F(dump_tool, usage_and_file_errors_exit_2)
{
    pack_all({{"a.bin", "one", "x", 0, false}});
    // err_start is compared as a prefix, so a case does not fix what the tool may print after it.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err_start;
    } cases[] = {
        {"no_container", {}, "torquell-dump: no container given\n"},
        {"two_containers", {"out.img", "out.img"}, "torquell-dump: one container at a time\n"},
        {"x_without_o", {"-x", "1", "out.img"}, "torquell-dump: -x and -o go together\n"},
        {"o_without_x", {"-o", "p.bin", "out.img"}, "torquell-dump: -x and -o go together\n"},
        {"block_zero", {"-x", "0", "-o", "p.bin", "out.img"}, "torquell-dump: -x takes a block number from 1\n"},
        {"block_word", {"-x", "one", "-o", "p.bin", "out.img"}, "torquell-dump: -x takes a block number from 1\n"},
        {"json_and_x",
         {"-j", "-x", "1", "-o", "p.bin", "out.img"},
         "torquell-dump: -j and -n list; they do not go with -x\n"},
        {"bad_option", {"-q", "out.img"}, "torquell-dump: invalid option -- 'q'\n"},
        {"missing_container", {"missing.img"}, "torquell-dump: missing.img: No such file or directory\n"},
        {"block_not_there",
         {"-x", "2", "-o", "p.bin", "out.img"},
         "torquell-dump: out.img: no whole block 2 (it holds 1)\n"},
        {"onto_itself", {"-x", "1", "-o", "out.img", "out.img"}, "torquell-dump: out.img: is the container itself\n"},
        {"unwritable_destination",
         {"-x", "1", "-o", "no/such/p.bin", "out.img"},
         "torquell-dump: no/such/p.bin: No such file or directory\n"},
    };
    // Kept to show that no refused command changes the container, above all onto_itself, which
    // names it as the destination.
    const std::string before = read_file(path("out.img"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = dump(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
        // p.bin must not exist even where the command line is sound and only the block is missing,
        // as in block_not_there.
        EXPECT_FALSE(file_exists(path("p.bin")));
    }
    EXPECT_EQ(read_file(path("out.img")), before);

    // A listing that cannot be written is no listing.
    for (const char* flag : {"-j", "--"}) {
        // /dev/full can be opened but refuses every write for lack of space. "--" only ends the
        // options, so that round checks the text listing as "-j" checks the JSON one.
        pid_t pid = spawn_program(k_dump_bin, {flag, "out.img"}, dir_, "/dev/full");
        EXPECT_EQ(wait_program(pid).status, 2) << flag;
    }

    run_result r = dump({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, 41), "Usage: torquell-dump [-j] [-n] CONTAINER\n");
}

// A payload is read, hashed and written in one pass, a chunk at a time:
// lengths around one chunk, more chunks than are in flight at once, and one
// long enough for the other MD5 core. A byte changed anywhere, or a bad
// magic, is found all the same, and the bytes are written as they are.
TEST_F(dump_tool, payloads_of_any_length_are_written_whole_and_their_digests_checked)
{
    // many is 589924 bytes, nine whole chunks and a short one; libcrypto is 17 MiB and 5 bytes, so
    // it does not end on a chunk boundary either.
    const size_t chunk = 64 * 1024, many = 9 * chunk + 100, libcrypto = (17 << 20) + 5;
    const std::string mismatch = "torquell-dump: out.img: block 2: digest does not match; payload written anyway\n";
    const struct {
        const char* name;
        size_t size;
        // Counted from the start of the payload, not of the block. Empty means no change, which a
        // plain 0 could not say, being a position itself.
        std::optional<size_t> flip_at;
        bool zero_magic;
        std::string err;
    } cases[] = {
        {"one_byte", 1, {}, false, ""},
        {"one_chunk", chunk, {}, false, ""},
        {"one_chunk_and_a_byte", chunk + 1, {}, false, ""},
        {"more_chunks_than_in_flight", many, {}, false, ""},
        {"long", libcrypto, {}, false, ""},
        {"flipped_in_the_first_chunk", many, 10, false, mismatch},
        {"flipped_in_the_last_byte", many, many - 1, false, mismatch},
        {"flipped_in_a_long_one", libcrypto, libcrypto / 2, false, mismatch},
        {"flipped_in_one_chunk", chunk, chunk - 1, false, mismatch},
        {"bad_magic",
         many,
         {},
         true,
         "torquell-dump: out.img: block 2: bad magic 0x00000000; payload written anyway\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string block = expect_block(pattern_bytes(c.size, 7), "dev", -5);
        if (c.flip_at)
            block[60 + *c.flip_at] ^= 0x01;
        // Only the magic is wiped and the payload stays as it was, so the expected message names
        // the magic and no digest mismatch.
        if (c.zero_magic)
            block.replace(0, 4, std::string(4, '\0'));
        // The block under test stands between two others, so a read that starts early or runs on
        // past its end brings in bytes of a neighbour.
        write_file(path("out.img"), expect_image_header("s") + expect_block("first", "a", 1) + block +
                                        expect_block(pattern_bytes(3000, 8), "b", 2));
        const int status = c.err.empty() ? 0 : 1;
        run_result r = dump({"-x", "2", "-o", "p.bin", "out.img"});
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, c.err);
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, up to
        // 17 MiB each.
        EXPECT_TRUE(read_file(path("p.bin")) == block.substr(60));
        // The same run to standard output: the verdict goes to standard error and must not mix
        // with the payload.
        r = dump({"-x", "2", "-o", "-", "out.img"});
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(r.out == block.substr(60));
    }
}

// Where no second thread can be had (a user at the process limit), the
// payload is read, hashed and written on the run's own thread, to the same
// bytes and with the same verdict.
TEST_F(dump_tool, without_a_thread_a_payload_is_written_and_checked_all_the_same)
{
    // Root is needed to switch to another user, and the switch is needed because Linux does not
    // hold root to the process limit.
    if (geteuid() != 0 || !file_exists("/usr/bin/setpriv") || !file_exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "needs root, setpriv and prlimit to run as a user at the process limit";
    const std::string bin = program_for_others(k_dump_bin);
    if (bin.empty())
        GTEST_SKIP() << k_no_folder_for_others;
    const std::string payload = pattern_bytes(9 * 64 * 1024 + 100, 4);
    std::string bad = expect_block(payload, "d", 0);
    // Byte 70000 lies in the second 64 KiB chunk, so the check has to carry on past the first one.
    bad[60 + 70000] ^= 0x01;
    write_file(path("good.img"), expect_image_header("s") + expect_block(payload, "d", 0));
    write_file(path("bad.img"), expect_image_header("s") + bad);
    // The run below is made as user 65534, who must be able to create p.bin in this folder.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    run_options opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker needs a thread of its own at exit
    for (const char* name : {"good.img", "bad.img"}) {
        SCOPED_TRACE(name);
        // setpriv changes the user first, then prlimit sets the limit and runs the tool in its own
        // place. The tool itself is the one process allowed, so starting a thread fails.
        run_result r = run_program("/usr/bin/setpriv",
                                   {"--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/prlimit",
                                    "--nproc=1", bin, "-x", "1", "-o", "p.bin", name},
                                   dir_, opts);
        const bool good = std::string(name) == "good.img";
        EXPECT_EQ(r.status, good ? 0 : 1);
        // The tool is run by its full path here, and its message begins with that path instead of
        // the bare name.
        EXPECT_EQ(r.err, good ? "" : bin + ": bad.img: block 1: digest does not match; payload written anyway\n");
        // In the second round p.bin still holds the good payload from the first; the changed byte
        // shows that the bad one was really written over it.
        EXPECT_TRUE(read_file(path("p.bin")) == (good ? payload : bad.substr(60)));
        // Nothing else may be left in the folder beside the two containers and the result.
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"bad.img", "good.img", "p.bin"}));
    }
}

}  // namespace
