// torquell --manifest: a whole container from one description, byte for byte
// what the runs it stands for would build, and all or nothing.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <map>

namespace {

// The fixture builds one container in two ways: build() from a manifest in a single run, and
// sequential() with one run per block. Comparing out.img with seq.img then tests the manifest form
// against the plain options, without the test having to spell out the bytes.
class manifest_build : public scratch_test {
protected:
    // Writes the manifest and builds out.img from it.
    run_result build(const std::string& text, const std::vector<std::string>& extra = {}, const run_options& opts = {})
    {
        // m.json is written anew at each call, so whatever a test put under that name is lost. The
        // result is handed back unchecked, which lets the failing builds use this method as well
        // as the good ones.
        write_file(path("m.json"), text);
        std::vector<std::string> args = {"--manifest", "m.json", "-o", "out.img"};
        args.insert(args.end(), extra.begin(), extra.end());
        return torquell(args, opts);
    }
    // What the runs give, one block each, into a new seq.img; extra is added
    // to every run's arguments.
    std::string sequential(const std::vector<std::vector<std::string>>& runs, const std::string& signature,
                           const std::vector<std::string>& extra = {}, std::string* trace = nullptr)
    {
        // A run appends to a container that is already there, so blocks left by an earlier call
        // would end up in front of the new ones.
        remove(path("seq.img").c_str());
        // The vector is copied, not referenced, because the output, the signature and the extra
        // options are appended to it below. With an empty list no run is made and seq.img does not
        // exist, so callers must handle a container without blocks themselves.
        for (std::vector<std::string> args : runs) {
            args.insert(args.end(), {"-o", "seq.img", "-s", signature});
            args.insert(args.end(), extra.begin(), extra.end());
            run_result r = torquell(args);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            // The outputs are joined in the order of the runs, so with -v the text can be set
            // against the trace of one manifest build.
            if (trace)
                *trace += r.out;
        }
        return read_file(path("seq.img"));
    }
    std::string out_bytes() const { return read_file(path("out.img")); }

    // Every name in the folder with its mode, size and, for small regular
    // files, its bytes: what a refused run must leave as it was.
    std::map<std::string, std::string> folder_state() const
    {
        std::map<std::string, std::string> state;
        for (const std::string& name : names_in(dir_)) {
            struct stat st;
            // lstat describes a link itself and not its target, and st_mode holds the file type
            // next to the permissions. A link replaced by a regular file therefore shows as a
            // change.
            EXPECT_EQ(lstat(path(name).c_str(), &st), 0);
            std::string s = std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
            // Other kinds of file get their mode and size alone. Opening a FIFO that has no writer
            // would block the test, and the 4 GiB sparse file would be read into memory. From 1
            // MiB upwards a change of content that keeps the size goes unseen.
            if (S_ISREG(st.st_mode) && st.st_size < (1 << 20))
                s += " " + read_file(path(name));
            state[name] = s;
        }
        return state;
    }
};

// The signature argument is the whole member as JSON text, not its value, so a caller can pass
// "signature_hex", both forms at once or a value of the wrong type. Nothing is escaped or checked.
// with_blocks("") gives {"format": 1, "signature": "fw", "blocks": []}.
std::string with_blocks(const std::string& blocks, const std::string& signature = R"("signature": "fw")")
{
    return R"({"format": 1, )" + signature + R"(, "blocks": [)" + blocks + "]}";
}

// The whole 32-byte field for a text, as hexadecimal digits.
std::string field_hex(const std::string& text)
{
    std::string field = text;
    // resize pads with zero bytes, and would cut a text longer than 32. For "nand0" the result is
    // 6e616e6430 followed by 54 zeros, 64 digits in total.
    field.resize(32, '\0');
    return hex_of(field);
}

std::string upper(std::string s)
{
    // toupper is defined for values of unsigned char and EOF, so a plain char that is negative has
    // to be cast before the call.
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// What -v says of a new container signed "fw".
const std::string k_new_container_trace =
    "Create a new image file out.img\n"
    "image header ----------------------------------------\n"
    "  signature : [fw]\n"
    "  magic : 0x20040220\n"
    "-----------------------------------------------------\n";

// Each case pairs a manifest with the runs it stands for, block by block. The packer is compared
// with itself here, so a wrong layout shared by both ways would pass; the tests that use
// expect_block pin the bytes down.
TEST_F(manifest_build, the_container_is_the_one_its_sequential_runs_build)
{
    write_file(path("a.bin"), "boot loader");
    write_file(path("k.bin"), pattern_bytes(200000, 2));
    write_file(path("e.bin"), "");
    // The case about the chunk size rests on these lengths. Against 65536, c.bin is one byte
    // longer, s.bin is one byte shorter and r.bin is exactly three times as long, so the last
    // piece read is a single byte, a short one or a full one.
    write_file(path("c.bin"), pattern_bytes(65537, 3));
    write_file(path("r.bin"), pattern_bytes(3 * 65536, 4));
    write_file(path("s.bin"), pattern_bytes(65535, 5));
    const std::string a_sha = sha256_hex("boot loader");
    std::string many;
    std::vector<std::vector<std::string>> many_runs;
    for (int i = 0; i < 20; ++i) {
        // The file goes by i % 3 and the byte order by i % 2, so in the 20 blocks each file comes
        // up in both orders. Block 0 is k.bin, little, at offset 0; block 1 is a.bin, big, at 512;
        // block 2 is e.bin, little, at 1024.
        const char* file = i % 3 == 0 ? "k.bin" : i % 3 == 1 ? "a.bin" : "e.bin";
        many += std::string(i ? ", " : "") + R"({"file": ")" + file + R"(", "devname": "p)" + std::to_string(i) +
                R"(", "offset": )" + std::to_string(i * 512) + (i % 2 ? R"(, "byte_order": "big"})" : "}");
        // The same block as a run. It has to take its file, name, offset and byte order from i
        // just as the JSON above does, or the comparison fails for a reason that lies in the test.
        std::vector<std::string> run = {"-i", file, "-d", "p" + std::to_string(i), "-l", std::to_string(i * 512)};
        if (i % 2)
            run.push_back("-b");
        many_runs.push_back(run);
    }
    // These texts take up the full 32 bytes, which leaves no room for a zero byte at the end of
    // the field.
    const std::string sig32(32, 'S'), dev32(32, 'D');
    // A case that leaves out the signature gets "fw". The manifest's "offset" answers to -l and a
    // "byte_order" of "big" to -b; a block that gives neither is matched by a run without the
    // option. Integer offsets go from -2147483648 to 4294967295, the signed and the unsigned
    // 32-bit ranges taken together, and text offsets are written as they would be after -l,
    // spaces, signs and suffixes included.
    const struct {
        const char* name;
        std::string manifest;
        std::vector<std::vector<std::string>> runs;
        std::string signature = "fw";
    } cases[] = {
        {"one_block",
         with_blocks(R"({"file": "a.bin", "devname": "mmcblk0boot0"})"),
         {{"-i", "a.bin", "-d", "mmcblk0boot0"}}},
        {"sizes_given",
         with_blocks(R"({"file": "a.bin", "devname": "a", "size": 11},
                                       {"file": "e.bin", "devname": "e", "size": 0, "sha256": ")" +
                     sha256_hex("") + R"("})"),
         {{"-i", "a.bin", "-d", "a"}, {"-i", "e.bin", "-d", "e"}}},
        {"byte_orders_mixed",
         with_blocks(R"({"file": "k.bin", "devname": "nand0", "offset": 2097152, "byte_order": "big"},
                        {"file": "a.bin", "devname": "mmcblk0boot0", "byte_order": "little"},
                        {"file": "c.bin", "devname": "nand1", "byte_order": "big"})"),
         {{"-b", "-i", "k.bin", "-d", "nand0", "-l", "2097152"},
          {"-i", "a.bin", "-d", "mmcblk0boot0"},
          {"-b", "-i", "c.bin", "-d", "nand1"}}},
        {"offsets_as_integers",
         with_blocks(R"({"file": "a.bin", "devname": "d", "offset": 0},
                        {"file": "a.bin", "devname": "d", "offset": 1024},
                        {"file": "a.bin", "devname": "d", "offset": -1, "byte_order": "big"},
                        {"file": "a.bin", "devname": "d", "offset": -2147483648},
                        {"file": "a.bin", "devname": "d", "offset": 2147483647},
                        {"file": "a.bin", "devname": "d", "offset": 2147483648, "byte_order": "big"},
                        {"file": "a.bin", "devname": "d", "offset": 4294967295})"),
         {{"-i", "a.bin", "-d", "d", "-l", "0"},
          {"-i", "a.bin", "-d", "d", "-l", "1024"},
          {"-b", "-i", "a.bin", "-d", "d", "-l", "-1"},
          {"-i", "a.bin", "-d", "d", "-l", "-2147483648"},
          {"-i", "a.bin", "-d", "d", "-l", "2147483647"},
          {"-b", "-i", "a.bin", "-d", "d", "-l", "2147483648"},
          {"-i", "a.bin", "-d", "d", "-l", "4294967295"}}},
        {"offsets_as_strings",
         with_blocks(R"({"file": "a.bin", "devname": "d", "offset": "0x400"},
                        {"file": "a.bin", "devname": "d", "offset": "010"},
                        {"file": "a.bin", "devname": "d", "offset": "-1"},
                        {"file": "a.bin", "devname": "d", "offset": "  12"},
                        {"file": "a.bin", "devname": "d", "offset": "+7", "byte_order": "big"},
                        {"file": "a.bin", "devname": "d", "offset": "0XFFFFFFFF"},
                        {"file": "a.bin", "devname": "d", "offset": "-2147483648"})"),
         {{"-i", "a.bin", "-d", "d", "-l", "0x400"},
          {"-i", "a.bin", "-d", "d", "-l", "010"},
          {"-i", "a.bin", "-d", "d", "-l", "-1"},
          {"-i", "a.bin", "-d", "d", "-l", "  12"},
          {"-b", "-i", "a.bin", "-d", "d", "-l", "+7"},
          {"-i", "a.bin", "-d", "d", "-l", "0XFFFFFFFF"},
          {"-i", "a.bin", "-d", "d", "-l", "-2147483648"}}},
        {"offsets_with_size_suffixes",
         with_blocks(R"({"file": "a.bin", "devname": "d", "offset": "4M"},
                        {"file": "a.bin", "devname": "d", "offset": "0x10k"},
                        {"file": "a.bin", "devname": "d", "offset": "-1k", "byte_order": "big"},
                        {"file": "a.bin", "devname": "d", "offset": "3K"},
                        {"file": "a.bin", "devname": "d", "offset": "2m"},
                        {"file": "a.bin", "devname": "d", "offset": "1g"},
                        {"file": "a.bin", "devname": "d", "offset": "3G"})"),
         {{"-i", "a.bin", "-d", "d", "-l", "4M"},
          {"-i", "a.bin", "-d", "d", "-l", "0x10k"},
          {"-b", "-i", "a.bin", "-d", "d", "-l", "-1k"},
          {"-i", "a.bin", "-d", "d", "-l", "3K"},
          {"-i", "a.bin", "-d", "d", "-l", "2m"},
          {"-i", "a.bin", "-d", "d", "-l", "1g"},
          {"-i", "a.bin", "-d", "d", "-l", "3G"}}},
        {"hex_fields",
         with_blocks(R"({"file": "a.bin", "devname_hex": ")" + field_hex("nand0") + R"("},
                        {"file": "k.bin", "devname_hex": ")" +
                         upper(field_hex("mmcblk0p2")) + R"("})",
                     R"("signature_hex": ")" + field_hex("board-7") + R"(")"),
         {{"-i", "a.bin", "-d", "nand0"}, {"-i", "k.bin", "-d", "mmcblk0p2"}},
         "board-7"},
        {"texts_that_fill_their_fields",
         with_blocks(R"({"file": "a.bin", "devname": ")" + dev32 + R"("})", R"("signature": ")" + sig32 + R"(")"),
         {{"-i", "a.bin", "-d", dev32}},
         sig32},
        {"empty_payloads_and_texts",
         with_blocks(R"({"file": "e.bin", "devname": ""}, {"file": "e.bin", "devname": "x", "offset": 9,
                        "byte_order": "big"})",
                     R"("signature": "")"),
         {{"-i", "e.bin", "-d", ""}, {"-b", "-i", "e.bin", "-d", "x", "-l", "9"}},
         ""},
        {"sizes_around_the_chunk_size",
         with_blocks(R"({"file": "s.bin", "devname": "a"}, {"file": "c.bin", "devname": "b"},
                        {"file": "r.bin", "devname": "c"})"),
         {{"-i", "s.bin", "-d", "a"}, {"-i", "c.bin", "-d", "b"}, {"-i", "r.bin", "-d", "c"}}},
        {"more_blocks_than_threads", with_blocks(many), many_runs},
        {"sha256_given_in_either_case",
         with_blocks(R"({"file": "a.bin", "devname": "a", "sha256": ")" + a_sha + R"("},
                        {"file": "a.bin", "devname": "b", "sha256": ")" +
                     upper(a_sha) + R"("},
                        {"file": "e.bin", "devname": "c", "sha256": ")" +
                     sha256_hex("") + R"("})"),
         {{"-i", "a.bin", "-d", "a"}, {"-i", "a.bin", "-d", "b"}, {"-i", "e.bin", "-d", "c"}}},
        {"no_blocks", with_blocks(""), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, a build that wrote nothing could still pass on the container of the case
        // before.
        remove(path("out.img").c_str());
        run_result r = build(c.manifest);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // With no runs there is no seq.img to read, so the expected container is the image header
        // alone.
        const std::string want = c.runs.empty() ? expect_image_header(c.signature) : sequential(c.runs, c.signature);
        // The comparison is done outside the macro so that a failure prints the two sizes, not
        // hundreds of kilobytes of binary.
        EXPECT_TRUE(out_bytes() == want) << out_bytes().size() << " bytes, not " << want.size();
    }
}

// The _hex forms carry what no -s or -d can: bytes after a zero, and bytes
// that are not UTF-8.
TEST_F(manifest_build, hex_fields_carry_every_byte)
{
    write_file(path("a.bin"), "payload");
    // The lengths are passed because the texts hold zero bytes: built from the literal alone, sig
    // would end after "sig" and dev after two bytes. In "\0after" the escape ends at the letter a,
    // which is not an octal digit.
    const std::string sig("sig\0after", 9), dev("\xff\xfe\0\x01z", 5);
    std::string full_dev(32, '\0');
    // The bytes run from 255 down to 224. None is zero, so the field is full to its last byte, and
    // the first, 0xff, cannot occur in UTF-8.
    for (size_t i = 0; i < full_dev.size(); ++i)
        full_dev[i] = static_cast<char>(255 - i);
    // Two forms of field are in play: field_hex pads a short text to 32 bytes, while hex_of takes
    // full_dev as it is, since it already has the full length. Both must come out as 64 digits to
    // be accepted.
    run_result r = build(with_blocks(R"({"file": "a.bin", "devname_hex": ")" + field_hex(dev) + R"(", "offset": 5},
                                        {"file": "a.bin", "devname_hex": ")" +
                                         hex_of(full_dev) + R"(",
                                         "byte_order": "big"})",
                                     R"("signature_hex": ")" + field_hex(sig) + R"(")"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(out_bytes() == expect_image_header(sig) + expect_block("payload", dev, 5) +
                                   expect_block("payload", full_dev, 0, true));
}

// Blocks are packed a batch at a time, so that memory does not grow with
// their number; positions run on from batch to batch.
TEST_F(manifest_build, many_blocks_are_packed_in_order)
{
    // Three small files serve all the blocks, so the test can have thousands of them without
    // thousands of inputs. The empty one makes a block whose header is followed directly by the
    // next header.
    const std::string payloads[] = {"", "x", pattern_bytes(300)};
    for (int i = 0; i < 3; ++i)
        write_file(path("p" + std::to_string(i) + ".bin"), payloads[i]);
    std::string blocks, want = expect_image_header("fw");
    // The test below for a long manifest counts block 4150 as past a batch, so 9000 blocks cross
    // at least two borders between batches. A position that started again at a border would put a
    // block over an earlier one. Names and offsets carry the number of the block, which makes a
    // swap show.
    for (int i = 0; i < 9000; ++i) {
        const std::string dev = "b" + std::to_string(i);
        blocks += std::string(i ? "," : "") + R"({"file": "p)" + std::to_string(i % 3) + R"(.bin", "devname": ")" +
                  dev + R"(", "offset": )" + std::to_string(i) + (i % 2 ? R"(, "byte_order": "big"})" : "}");
        // This mirrors the JSON above and must be changed together with it. Block 4, for example,
        // is p1.bin with the payload "x", the name "b4", offset 4 and little byte order.
        want += expect_block(payloads[i % 3], dev, i, i % 2);
    }
    run_result r = build(with_blocks(blocks));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(out_bytes() == want) << out_bytes().size() << " bytes, not " << want.size();
}

// Tiny inputs go in runs through the side-by-side digests and one gathered
// write: runs longer than the lanes, cut by inputs just past tiny and by
// large ones, each with its sha256 checked, give the bytes of the runs.
TEST_F(manifest_build, runs_of_tiny_inputs_give_the_same_bytes)
{
    // Lengths where SHA-256 changes its padding are among these: 55 bytes still fit one 64-byte
    // block with the mark and the length, 56 need a second, and 64 fill a block before any
    // padding. The first nine are the tiny ones; 257 and 70000 are there to break a run.
    const size_t sizes[] = {0, 1, 16, 55, 56, 64, 200, 255, 256, 257, 70000};
    std::string blocks, want = expect_image_header("fw");
    for (int i = 0; i < 300; ++i) {
        // The first nine sizes take turns, and each 37th input is a larger one: 257 bytes at i =
        // 36, 70000 at i = 73, 257 again at i = 110. That leaves runs of 36 tiny inputs between
        // them.
        const size_t size = i % 37 == 36 ? sizes[9 + i % 2] : sizes[i % 9];
        // The second argument changes with i, so that inputs of the same size need not have the
        // same bytes and a payload put in the wrong block can be noticed.
        const std::string name = "p" + std::to_string(i) + ".bin", payload = pattern_bytes(size, i + 1);
        write_file(path(name), payload);
        const std::string dev = "d" + std::to_string(i % 5);  // names repeat
        // The digest of the real payload is given with each block. A digest that got mixed up
        // between inputs hashed side by side would thus fail the build, even if the bytes were
        // written correctly.
        blocks += std::string(i ? "," : "") + R"({"file": ")" + name + R"(", "devname": ")" + dev + R"(", "offset": )" +
                  std::to_string(i) + (i % 3 ? "" : R"(, "byte_order": "big")") + R"(, "sha256": ")" +
                  sha256_hex(payload) + R"("})";
        want += expect_block(payload, dev, i, i % 3 == 0);
    }
    // The build runs with -v, so the trace is produced along with the blocks. Its text is not
    // compared here; it is printed if the build fails.
    run_result r = build(with_blocks(blocks), {"-v"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(out_bytes() == want) << out_bytes().size() << " bytes, not " << want.size();
}

// An input that reads otherwise than its size says (a file of /proc tells
// 0 bytes, and holds more) is caught by the one read of a tiny input.
TEST_F(manifest_build, a_tiny_input_longer_than_its_size_fails_the_build)
{
    write_file(path("a.bin"), "boot");
    // /proc/self/status counts as a regular file for stat and has size 0, so it gets past the
    // checks made on an input before it is read. The sound block in front shows that the number in
    // the message is counted from 1 and names the input at fault.
    run_result r =
        build(with_blocks(R"({"file": "a.bin", "devname": "d"}, {"file": "/proc/self/status", "devname": "e"})"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out,
              "ERROR: input image file changed while it was read: m.json: block 2: \"file\": /proc/self/status\n");
    // The first block was good, yet no output may appear: a build that fails leaves no part of a
    // container under the output's name.
    EXPECT_FALSE(file_exists(path("out.img")));
}

// The inputs of a long manifest are checked many at once, as the reading
// goes: the problem said is still the first in the file's order, an input's
// or the manifest's own, whatever comes after it.
TEST_F(manifest_build, a_long_manifest_says_its_first_problem)
{
    write_file(path("p.bin"), "payload");
    // blocks of p.bin, but for those given, numbered from 1.
    auto manifest = [](int count, const std::map<int, std::string>& odd) {
        // Blocks that are not in the map are copies of one good block. Such a manifest can be
        // thousands of blocks long and still hold just the problems that the case puts in it.
        std::string blocks;
        for (int i = 1; i <= count; ++i) {
            auto it = odd.find(i);
            blocks +=
                std::string(i > 1 ? "," : "") + (it != odd.end() ? it->second : R"({"file": "p.bin", "devname": "d"})");
        }
        return with_blocks(blocks);
    };
    auto missing = [](const std::string& name) { return R"({"file": ")" + name + R"(", "devname": "d"})"; };
    // The input of this block exists, so its one problem is the member "colour". It is found in
    // the manifest's text and not by looking at a file, which is what the mixed cases need.
    const std::string unknown = R"({"file": "p.bin", "devname": "d", "colour": 1})";
    // Gives the two texts for an input that is not there, standard output first. The manifest
    // leads on standard output and the input leads on standard error, with the manifest and the
    // block in brackets after the reason.
    auto gone = [](int block, const std::string& name) {
        const std::string b = std::to_string(block);
        return std::make_pair("ERROR: failed to open input image file: m.json: block " + b + ": \"file\": " + name +
                                  ": No such file or directory\n",
                              "torquell: " + name + ": No such file or directory (m.json: block " + b + ")\n");
    };
    // Each manifest holds two problems, and the text expected is that of the lower block number.
    // The mixed pairs come in both orders: a missing input at 300 is said before a bad member at
    // 650, and a bad member at 100 before a missing input at 400. In the last case both faults lie
    // beyond the first batch.
    const struct {
        const char* name;
        std::string manifest;
        std::pair<std::string, std::string> said;  // standard output, standard error
    } cases[] = {
        {"two_missing_inputs", manifest(700, {{500, missing("a.bin")}, {600, missing("b.bin")}}), gone(500, "a.bin")},
        {"missing_input_then_bad_member", manifest(700, {{300, missing("a.bin")}, {650, unknown}}), gone(300, "a.bin")},
        {"bad_member_then_missing_input",
         manifest(700, {{100, unknown}, {400, missing("a.bin")}}),
         {"ERROR: invalid manifest file: m.json: block 100: \"colour\": unknown member\n",
          "torquell: m.json: invalid manifest file: block 100: \"colour\": unknown member\n"}},
        {"missing_input_past_a_batch", manifest(4200, {{4150, missing("a.bin")}, {4199, missing("b.bin")}}),
         gone(4150, "a.bin")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = build(c.manifest);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.said.first);
        EXPECT_EQ(r.err, c.said.second);
        EXPECT_FALSE(file_exists(path("out.img")));
    }
}

// Faults found only while packing (a payload that is not its sha256) are
// told in the file's order too, though the larger blocks are packed first,
// several at once: the earlier of two is the one said, run after run.
TEST_F(manifest_build, the_first_payload_that_is_not_its_sha256_is_the_one_said)
{
    // In each case the later of the two faults is in the larger block: 200 bytes against 4, 300000
    // against 70000, 3000000 against 10. Packing larger blocks first tends to meet that one first,
    // so a build that reported whatever it found first would name the wrong block.
    const struct {
        const char* name;
        int count;
        std::function<size_t(int)> size;  // of block i's input, from 1
        int first_bad, second_bad;
    } cases[] = {
        {"tiny_runs", 200, [](int i) { return i >= 65 && i <= 128 ? size_t{200} : size_t{4}; }, 64, 65},
        {"large_blocks", 20, [](int i) { return i == 1 ? size_t{70000} : size_t{300000}; }, 1, 2},
        {"a_tiny_block_before_a_large_one", 30, [](int i) { return i == 10 ? size_t{3000000} : size_t{10}; }, 5, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string blocks;
        for (int i = 1; i <= c.count; ++i) {
            // The name of the case is part of the file name, so the inputs of one case do not
            // overwrite those of another.
            const std::string file = std::string(c.name) + "-" + std::to_string(i) + ".bin";
            const std::string bytes = pattern_bytes(c.size(i), static_cast<unsigned>(i));
            write_file(path(file), bytes);
            // A bad block gets the digest of its bytes with an "x" added. It is a valid digest of
            // the wrong content, so reading the manifest finds nothing wrong and the fault appears
            // when the input is hashed.
            const bool bad = i == c.first_bad || i == c.second_bad;
            blocks += std::string(i > 1 ? "," : "") + R"({"file": ")" + file + R"(", "devname": "d", "sha256": ")" +
                      sha256_hex(bad ? bytes + "x" : bytes) + R"("})";
        }
        const std::string file = std::string(c.name) + "-" + std::to_string(c.first_bad) + ".bin";
        // The message gives both digests, the one found and the one claimed, so the bytes of the
        // first bad input are read back to work them out.
        const std::string bytes = read_file(path(file));
        const std::string b = std::to_string(c.first_bad);
        const std::string why = "sha256 " + sha256_hex(bytes) + ", the manifest says " + sha256_hex(bytes + "x");
        // Which thread finishes first can differ from run to run, so one good result would prove
        // little. The same manifest is built five times and must give the same message each time.
        for (int run = 0; run < 5; ++run) {
            run_result r = build(with_blocks(blocks));
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "ERROR: input image file does not match its sha256: m.json: block " + b +
                                 ": \"sha256\": " + file + ": " + why + "\n");
            EXPECT_EQ(r.err, "torquell: " + file + ": " + why + " (m.json: block " + b + ")\n");
            EXPECT_FALSE(file_exists(path("out.img")));
        }
    }
}

// A manifest that can be read only once, from a pipe, is read once.
TEST_F(manifest_build, a_manifest_from_a_pipe)
{
    write_file(path("a.bin"), "boot loader");
    run_options opts;
    // The inputs are named by absolute paths because relative ones are taken from the manifest's
    // folder, which for /dev/stdin is not the folder of the test.
    opts.stdin_data = with_blocks(R"({"file": ")" + path("a.bin") + R"(", "devname": "d"},
                                     {"file": ")" +
                                  path("a.bin") + R"(", "devname": "e"})");
    run_result r = torquell({"--manifest", "/dev/stdin", "-o", "out.img"}, opts);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(out_bytes() ==
                expect_image_header("fw") + expect_block("boot loader", "d", 0) + expect_block("boot loader", "e", 0));
}

// Where no thread can be had (a user at the process limit), the blocks are
// packed on the run's own thread, to the same bytes.
TEST_F(manifest_build, without_threads_the_blocks_are_packed_all_the_same)
{
    // Root is needed to switch to another user, and the two tools to do the switch and set the
    // limit. Where one of these is lacking the test is skipped, not failed.
    if (geteuid() != 0 || !file_exists("/usr/bin/setpriv") || !file_exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "needs root, setpriv and prlimit to run as a user at the process limit";
    // The program is to run under another user, who may have no access to the place it was built
    // in. An empty name means that no place could be found for it, and the test is skipped.
    const std::string bin = program_for_others(k_torquell_bin);
    if (bin.empty())
        GTEST_SKIP() << k_no_folder_for_others;
    std::string blocks, want = expect_image_header("fw");
    for (int i = 0; i < 3; ++i) {
        const std::string name = "in" + std::to_string(i) + ".bin";
        // Three blocks of 300000 bytes, so there is work that could be shared out. The second
        // argument differs, which makes blocks written in the wrong order show in the bytes.
        write_file(path(name), pattern_bytes(300000, i));
        blocks += std::string(i ? "," : "") + R"({"file": ")" + name + R"(", "devname": "d"})";
        want += expect_block(pattern_bytes(300000, i), "d", 0);
    }
    write_file(path("m.json"), with_blocks(blocks));
    // The run is made as user 65534, who does not own this folder but has to create the output in
    // it.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    run_options opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker needs a thread of its own at exit
    // The order matters: the kernel does not hold root to the process limit, so setpriv gives up
    // root before prlimit sets the limit. Both tools replace themselves with the program they
    // start, so the packer is the one process that --nproc=1 allows, and a request for a thread
    // fails.
    run_result r = run_program("/usr/bin/setpriv",
                               {"--reuid", "65534", "--regid", "65534", "--clear-groups", "/usr/bin/prlimit",
                                "--nproc=1", bin, "--manifest", "m.json", "-o", "out.img"},
                               dir_, opts);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(out_bytes() == want);
}

// Relative paths in a manifest are taken from its folder, wherever the run
// is started.
TEST_F(manifest_build, relative_inputs_are_found_from_the_manifests_folder)
{
    // The inputs are reached in three ways: below the manifest's folder, beside it through "..",
    // and by an absolute path. Each has a payload of its own, and the decoys hold "wrong", so a
    // path taken from the current folder shows in the bytes.
    ASSERT_EQ(mkdir(path("fw").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("fw/images").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("images").c_str(), 0755), 0);
    write_file(path("fw/images/u-boot.bin"), "u-boot");
    write_file(path("kernel.bin"), "kernel");
    write_file(path("abs.bin"), "absolute");
    // Names that the current folder has too, with other bytes: not taken.
    write_file(path("images/u-boot.bin"), "wrong");
    write_file(path("elsewhere/kernel.bin"), "wrong");
    write_file(path("fw/m.json"), with_blocks(R"({"file": "images/u-boot.bin", "devname": "boot"},
                                                 {"file": "../kernel.bin", "devname": "kernel"},
                                                 {"file": ")" +
                                              path("abs.bin") + R"(", "devname": "abs"})"));
    const std::string want = expect_image_header("fw") + expect_block("u-boot", "boot", 0) +
                             expect_block("kernel", "kernel", 0) + expect_block("absolute", "abs", 0);
    // The output is given relative to the current folder, unlike the inputs, so each row is
    // written to lead to the same out.img. From "elsewhere" and "fw" that is "../out.img".
    const struct {
        const char* cwd;
        const char* manifest;
        const char* out;
    } runs[] = {
        {"", "fw/m.json", "out.img"},
        {"elsewhere", "../fw/m.json", "../out.img"},
        {"fw", "m.json", "../out.img"},
        {"elsewhere", nullptr, "../out.img"},  // the manifest by its absolute name
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string(run.cwd) + " " + (run.manifest ? run.manifest : "absolute"));
        // All four rows must give the same bytes, so a file left from the row before would hide a
        // run that wrote somewhere else.
        remove(path("out.img").c_str());
        const std::string manifest = run.manifest ? run.manifest : path("fw/m.json");
        // An empty cwd makes path() stand for the test folder itself, which is where the first row
        // starts.
        run_result r = run_program(k_torquell_bin, {"--manifest", manifest, "-o", run.out}, path(run.cwd));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(out_bytes() == want);
    }
}

// -v traces the new container once, then each block as its own run would.
TEST_F(manifest_build, the_trace_is_that_of_the_runs_but_for_their_appends)
{
    write_file(path("a.bin"), "boot loader");
    write_file(path("k.bin"), pattern_bytes(100000));
    write_file(path("e.bin"), "");
    run_result r = build(with_blocks(R"({"file": "a.bin", "devname": "mmcblk0boot0", "offset": "0x400"},
                                        {"file": "k.bin", "devname": "nand0", "offset": -2, "byte_order": "big"},
                                        {"file": "e.bin", "devname": "x"})",
                                     R"("signature": "board-7")"),
                         {"-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string trace;
    // The runs also get -v, and their outputs are collected in trace. The first run creates
    // seq.img; the two after it open an existing container and say so in a line that a single
    // build has no reason to print.
    const std::string seq = sequential({{"-i", "a.bin", "-d", "mmcblk0boot0", "-l", "0x400"},
                                        {"-b", "-i", "k.bin", "-d", "nand0", "-l", "-2"},
                                        {"-i", "e.bin", "-d", "x"}},
                                       "board-7", {"-v"}, &trace);
    EXPECT_TRUE(out_bytes() == seq);
    // Each pass removes one such line and searches again from the start, until none is left. What
    // remains is the line about the new file, the image header and the three blocks.
    for (size_t at; (at = trace.find("append image to out file: seq.img\n")) != std::string::npos;)
        trace.erase(at, strlen("append image to out file: seq.img\n"));
    const std::string created = "Create a new image file seq.img\n";
    // Checked before the line is cut off, as substr throws when asked to start past the end of the
    // string. The first line names seq.img in one trace and out.img in the other, so it is swapped
    // and the rest is compared as it stands.
    ASSERT_EQ(trace.substr(0, created.size()), created);
    EXPECT_EQ(r.out, "Create a new image file out.img\n" + trace.substr(created.size()));
}

// The manifest says what the whole container is: an existing file is
// replaced whatever it holds, with no word about it, and keeps its mode,
// its owner and the links to it.
TEST_F(manifest_build, an_existing_output_is_replaced_silently_and_keeps_its_access)
{
    write_file(path("a.bin"), "image");
    const std::string manifest = with_blocks(R"({"file": "a.bin", "devname": "d"})");
    const std::string want = expect_image_header("fw") + expect_block("image", "d", 0);
    // What was there before goes from a container the packer could extend to a text and an empty
    // file. The result must be the same for all of them, as none of the old content is carried
    // over.
    const struct {
        const char* name;
        std::string old;
    } cases[] = {
        {"same_signature", expect_image_header("fw") + expect_block("old", "d", 0)},
        {"same_signature_with_a_torn_tail", expect_image_header("fw") + expect_block("old", "d", 0).substr(0, 70)},
        {"other_signature", expect_image_header("other") + expect_block("old", "d", 0)},
        {"not_a_container", "plain text\n"},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
        write_file(path("real/out.img"), c.old);
        // A mode unlike the 0755 and 0644 used elsewhere in these tests, so that keeping it can be
        // told from creating the file with a common default.
        ASSERT_EQ(chmod(path("real/out.img").c_str(), 0640), 0);
        const bool root = geteuid() == 0;
        // Giving a file to another user takes root. Under any other user the owner is not set here
        // and not checked below, but the mode is.
        if (root) {
            ASSERT_EQ(chown(path("real/out.img").c_str(), 1234, 5678), 0);
        }
        // The output is named through link.img, so the build has to replace the file that the link
        // leads to and not the link. The target is relative and is looked up from the folder the
        // link is in.
        ASSERT_EQ(symlink("real/out.img", path("link.img").c_str()), 0);
        // The second name holds on to the old file. After the build it must still show the old
        // bytes, which proves that the new container is a file of its own and was not written over
        // the old one.
        ASSERT_EQ(link(path("real/out.img").c_str(), path("hard.img").c_str()), 0);
        // The quiet build meets c.old; the one with -v then runs over the container just built. It
        // must still speak of creating a new file, not of appending to one.
        for (bool verbose : {false, true}) {
            write_file(path("m.json"), manifest);
            std::vector<std::string> args = {"--manifest", "m.json", "-o", "link.img"};
            if (verbose)
                args.push_back("-v");
            run_result r = torquell(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            if (verbose) {
                // If there is no line end, find gives npos, and npos + 1 wraps to 0. The text
                // compared is then empty, and the check fails without an exception.
                EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "Create a new image file link.img\n");
            }
            EXPECT_TRUE(read_file(path("real/out.img")) == want);
        }
        struct stat st;
        // lstat looks at the link itself, to see that it is still one. The stat below is for the
        // file that took the old one's place, which must have its mode and, for root, its owner.
        ASSERT_EQ(lstat(path("link.img").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        ASSERT_EQ(stat(path("real/out.img").c_str(), &st), 0);
        // The mask drops the file type and keeps the permission bits along with set-user-ID,
        // set-group-ID and sticky.
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        EXPECT_TRUE(read_file(path("hard.img")) == c.old) << "the old file keeps its bytes under its other name";
        // Nothing else may be left next to the target, such as a temporary file from the
        // replacement.
        EXPECT_EQ(names_in(path("real")), std::vector<std::string>{"out.img"});
        // Both links and the folder are removed so that the next case can make them again; mkdir,
        // symlink and link fail on a name that exists.
        remove(path("link.img").c_str());
        remove(path("hard.img").c_str());
        remove(path("real/out.img").c_str());
        rmdir(path("real").c_str());
    }
}

TEST_F(manifest_build, a_manifest_that_cannot_be_followed_is_refused_before_anything_is_written)
{
    write_file(path("a.bin"), "boot loader");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    // Opening a FIFO for reading waits for a writer, and there is none here. A build that opened
    // its inputs without looking at their type first could hang on this one.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    int fd = open(path("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);  // sparse: 4 GiB, no disk used
    close(fd);
    write_file(path("locked.bin"), "secret");
    // With no permission bits the file cannot be opened, except by root. That is why its case is
    // added further down, for other users alone.
    ASSERT_EQ(chmod(path("locked.bin").c_str(), 0), 0);
    const std::string a_sha = sha256_hex("boot loader");
    const std::string other_sha = sha256_hex("boot loader.");

    const std::string bad = "ERROR: invalid manifest file: m.json: ";
    // A sound first block stands in front of most of the faulty ones, so the messages say "block
    // 2". It shows that blocks are counted from 1 and that a good block does not hide the bad one
    // behind it.
    const std::string good = R"({"file": "a.bin", "devname": "d"})";
    auto second = [&](const std::string& block) { return with_blocks(good + ", " + block); };
    // Builds the top level from bare members, for the cases in which "format", "signature" or
    // "blocks" is missing, repeated or out of order. with_blocks could not express those, as it
    // puts in "format" and "blocks" itself.
    auto top = [](const std::string& members) { return "{" + members + "}"; };
    const std::string sig = R"("signature": "fw")";
    const std::string blocks = R"("blocks": [])";
    const std::string cant_open = R"(ERROR: failed to open input image file: m.json: block 2: "file": )";
    // 3,000,000 brackets, which a whole parse would hold gigabytes for.
    const std::string deep = R"({"signature": )" + std::string(3000000, '[');
    // A case gives standard output in full. It gives standard error just where that cannot be
    // worked out from standard output, which err_of does for the others.
    struct refusal {
        const char* name;
        std::string manifest;
        std::string out;
        std::string err = "";  // none: the reason of out, against the manifest or the input that fails
    };
    // On standard error the manifest, or the input, comes first.
    auto err_of = [&](const refusal& c) {
        // There are three ways to the text: the one given, a new prefix for an invalid manifest,
        // and the rewriting at the end for an input that cannot be opened.
        if (!c.err.empty())
            return c.err;
        if (c.out.rfind(bad, 0) == 0)
            return "torquell: m.json: invalid manifest file: " + c.out.substr(bad.size());
        // Taken for granted here: out begins with cant_open. A new case with another beginning
        // must fill in err, or the text is cut at the wrong place. From "fifo: not a regular file"
        // comes "torquell: fifo: not a regular file (m.json: block 2)"; the line end is dropped
        // first so that the bracket can follow the reason.
        std::string rest = c.out.substr(cant_open.size());
        return "torquell: " + rest.substr(0, rest.size() - 1) + " (m.json: block 2)\n";
    };
    // Columns count from 1. In deep, the text before the first bracket has 14 characters and the
    // object is level 1, so the brackets in columns 15 to 29 reach level 16 and the one in column
    // 30 is refused. For a block in second(), the first character is one column past the length of
    // with_blocks(good). The length limit counts the opening quote: with the quote at 10 past that
    // length, byte 65537 is at 10 + 65536.
    std::vector<refusal> cases = {
        // JSON that does not parse, with the position.
        {"cut_short", R"({"format": 1,)",
         bad + "parse error at line 1, column 14: syntax error while parsing object key - unexpected end of "
               "input; expected string literal\n"},
        {"second_line", "{\"format\": 1,\n \"signature\": \"fw\" \"blocks\": []}",
         bad + "parse error at line 2, column 27: syntax error while parsing object - unexpected string "
               "literal; expected '}'\n"},
        // What follows the JSON value, nesting and lengths, refused as soon
        // as they are read, in little memory.
        {"trailing_bytes", "{} x", bad + "parse error at line 1, column 4: bytes after the JSON value\n"},
        {"a_zero_byte_and_more_after_the_value", with_blocks(good) + "\n" + std::string("\0garbage", 8),
         bad + "parse error at line 2, column 1: bytes after the JSON value\n"},
        {"nesting_too_deep", deep, bad + "parse error at line 1, column 30: nested deeper than 16 levels\n"},
        {"nesting_too_deep_in_a_block", second(R"({"file": "a.bin", "devname_hex": )" + std::string(20, '[')),
         bad + "parse error at line 1, column " + std::to_string(with_blocks(good).size() + 47) +
             ": nested deeper than 16 levels\n"},
        {"a_string_too_long", second(R"({"file": ")" + std::string(70000, 'a') + R"(", "devname": "d"})"),
         bad + "parse error at line 1, column " + std::to_string(with_blocks(good).size() + 10 + 65536) +
             ": a string or number longer than 65536 bytes\n"},
        {"a_number_too_long", second(R"({"file": "a.bin", "devname": "d", "offset": )" + std::string(70000, '1') + "}"),
         bad + "parse error at line 1, column " + std::to_string(with_blocks(good).size() + 45 + 65536) +
             ": a string or number longer than 65536 bytes\n"},
        {"empty_file", "",
         bad + "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
               "expected '[', '{', or a literal\n"},
        {"not_an_object", "[]", bad + "must be a JSON object, not an array\n"},
        // The top level.
        {"no_format", top(sig + ", " + blocks), bad + "\"format\": missing\n"},
        {"format_2", top(R"("format": 2, )" + sig + ", " + blocks), bad + "\"format\": 2 is not supported (only 1)\n"},
        {"format_as_text", top(R"("format": "1", )" + sig + ", " + blocks),
         bad + "\"format\": must be the integer 1, not a string\n"},
        {"format_as_fraction", top(R"("format": 1.0, )" + sig + ", " + blocks),
         bad + "\"format\": must be the integer 1, not a number that is not an integer\n"},
        {"unknown_member", top(R"("format": 1, "signatur": "fw", )" + sig + ", " + blocks),
         bad + "\"signatur\": unknown member\n"},
        {"member_given_twice", top(R"("format": 1, )" + sig + ", " + blocks + ", " + blocks),
         bad + "\"blocks\": given twice\n"},
        {"no_signature", top(R"("format": 1, )" + blocks),
         bad + "\"signature\": missing (give \"signature\" or \"signature_hex\")\n"},
        {"both_signatures", with_blocks("", sig + R"(, "signature_hex": ")" + field_hex("fw") + "\""),
         bad + "\"signature\": given twice, also as \"signature_hex\"; give one of them\n"},
        {"signature_of_33_bytes", with_blocks("", R"("signature": ")" + std::string(33, 's') + "\""),
         bad + "\"signature\": longer than 32 bytes (33)\n"},
        {"signature_of_33_bytes_in_utf8", with_blocks("", R"("signature": ")" + std::string(31, 's') + "\u00e9\""),
         bad + "\"signature\": longer than 32 bytes (33)\n"},
        {"signature_as_number", with_blocks("", R"("signature": 7)"),
         bad + "\"signature\": must be a string, not an integer\n"},
        {"signature_with_a_zero_byte", with_blocks("", R"("signature": "fw\u0000x")"),
         bad + "\"signature\": holds a zero byte; give the whole field as \"signature_hex\"\n"},
        {"signature_hex_too_short", with_blocks("", R"("signature_hex": ")" + field_hex("fw").substr(2) + "\""),
         bad + "\"signature_hex\": must be 64 hexadecimal digits\n"},
        {"signature_hex_not_hex", with_blocks("", R"("signature_hex": "g)" + field_hex("fw").substr(1) + "\""),
         bad + "\"signature_hex\": must be 64 hexadecimal digits\n"},
        {"no_blocks", top(R"("format": 1, )" + sig), bad + "\"blocks\": missing\n"},
        {"blocks_as_object", top(R"("format": 1, )" + sig + R"(, "blocks": {})"),
         bad + "\"blocks\": must be an array, not an object\n"},
        // A block.
        {"block_as_string", with_blocks(good + R"(, "a.bin")"), bad + "block 2: must be an object, not a string\n"},
        {"unknown_block_member", second(R"({"file": "a.bin", "devname": "d", "colour": 11})"),
         bad + "block 2: \"colour\": unknown member\n"},
        {"block_member_given_twice", second(R"({"file": "a.bin", "devname": "d", "offset": 1, "offset": 2})"),
         bad + "block 2: \"offset\": given twice\n"},
        // The first problem in the file's order is the one said.
        {"first_problem_said", second(R"({"file": "missing.bin", "devname": "d"}, {"file": "a.bin"})"),
         cant_open + "missing.bin: No such file or directory\n"},
        {"a_later_format_says_first",
         top(R"("blocks": [{"file": "a.bin", "devname": "d", "colour": 1}], "format": 2, )" + sig),
         bad + "block 1: \"colour\": unknown member\n"},
        {"an_earlier_format_says_first",
         top(R"("format": 2, "blocks": [{"file": "a.bin", "devname": "d", "colour": 1}], )" + sig),
         bad + "\"format\": 2 is not supported (only 1)\n"},
        {"no_file", second(R"({"devname": "d"})"), bad + "block 2: \"file\": missing\n"},
        {"file_as_number", second(R"({"file": 1, "devname": "d"})"),
         bad + "block 2: \"file\": must be a string, not an integer\n"},
        {"empty_file_name", second(R"({"file": "", "devname": "d"})"), bad + "block 2: \"file\": empty\n"},
        {"file_with_a_zero_byte", second(R"({"file": "a.bin\u0000x", "devname": "d"})"),
         bad + "block 2: \"file\": holds a zero byte\n"},
        {"no_devname", second(R"({"file": "a.bin"})"),
         bad + "block 2: \"devname\": missing (give \"devname\" or \"devname_hex\")\n"},
        {"both_devnames", second(R"({"file": "a.bin", "devname": "d", "devname_hex": ")" + field_hex("d") + "\"}"),
         bad + "block 2: \"devname\": given twice, also as \"devname_hex\"; give one of them\n"},
        {"devname_of_40_bytes", second(R"({"file": "a.bin", "devname": ")" + std::string(40, 'd') + "\"}"),
         bad + "block 2: \"devname\": longer than 32 bytes (40)\n"},
        {"devname_hex_of_66_digits", second(R"({"file": "a.bin", "devname_hex": ")" + field_hex("d") + "00\"}"),
         bad + "block 2: \"devname_hex\": must be 64 hexadecimal digits\n"},
        {"devname_hex_as_array", second(R"({"file": "a.bin", "devname_hex": []})"),
         bad + "block 2: \"devname_hex\": must be a string, not an array\n"},
        {"offset_as_fraction", second(R"({"file": "a.bin", "devname": "d", "offset": 1.5})"),
         bad + "block 2: \"offset\": must be an integer or a string, not a number that is not an integer\n"},
        {"offset_as_boolean", second(R"({"file": "a.bin", "devname": "d", "offset": true})"),
         bad + "block 2: \"offset\": must be an integer or a string, not a boolean\n"},
        {"offset_null", second(R"({"file": "a.bin", "devname": "d", "offset": null})"),
         bad + "block 2: \"offset\": must be an integer or a string, not a null\n"},
        {"offset_above_32_bits", second(R"({"file": "a.bin", "devname": "d", "offset": 4294967296})"),
         bad + "block 2: \"offset\": 4294967296 is out of range (-2147483648 to 4294967295)\n"},
        {"offset_below_32_bits", second(R"({"file": "a.bin", "devname": "d", "offset": -2147483649})"),
         bad + "block 2: \"offset\": -2147483649 is out of range (-2147483648 to 4294967295)\n"},
        {"offset_text_above_32_bits", second(R"({"file": "a.bin", "devname": "d", "offset": "4294967296"})"),
         bad + "block 2: \"offset\": invalid offset \"4294967296\"\n"},
        {"offset_text_suffix_above_32_bits", second(R"({"file": "a.bin", "devname": "d", "offset": "4G"})"),
         bad + "block 2: \"offset\": invalid offset \"4G\"\n"},
        {"offset_text_two_letters", second(R"({"file": "a.bin", "devname": "d", "offset": "1kb"})"),
         bad + "block 2: \"offset\": invalid offset \"1kb\"\n"},
        {"offset_text_fraction", second(R"({"file": "a.bin", "devname": "d", "offset": "1.5M"})"),
         bad + "block 2: \"offset\": invalid offset \"1.5M\"\n"},
        {"offset_text_letter_alone", second(R"({"file": "a.bin", "devname": "d", "offset": "k"})"),
         bad + "block 2: \"offset\": invalid offset \"k\"\n"},
        {"offset_text_empty", second(R"({"file": "a.bin", "devname": "d", "offset": ""})"),
         bad + "block 2: \"offset\": invalid offset \"\"\n"},
        {"offset_text_with_a_zero_byte", second(R"({"file": "a.bin", "devname": "d", "offset": "1\u00002"})"),
         bad + "block 2: \"offset\": invalid offset \"1\\u00002\"\n"},
        {"byte_order_unknown", second(R"({"file": "a.bin", "devname": "d", "byte_order": "Big"})"),
         bad + "block 2: \"byte_order\": must be \"little\" or \"big\", not \"Big\"\n"},
        {"byte_order_as_boolean", second(R"({"file": "a.bin", "devname": "d", "byte_order": true})"),
         bad + "block 2: \"byte_order\": must be \"little\" or \"big\", not a boolean\n"},
        {"size_as_text", second(R"({"file": "a.bin", "devname": "d", "size": "11"})"),
         bad + "block 2: \"size\": must be an integer, not a string\n"},
        {"size_as_fraction", second(R"({"file": "a.bin", "devname": "d", "size": 11.0})"),
         bad + "block 2: \"size\": must be an integer, not a number that is not an integer\n"},
        {"size_negative", second(R"({"file": "a.bin", "devname": "d", "size": -1})"),
         bad + "block 2: \"size\": -1 is out of range (0 to 4294967295)\n"},
        {"size_of_4_gib", second(R"({"file": "a.bin", "devname": "d", "size": 4294967296})"),
         bad + "block 2: \"size\": 4294967296 is out of range (0 to 4294967295)\n"},
        {"sha256_too_short", second(R"({"file": "a.bin", "devname": "d", "sha256": ")" + a_sha.substr(1) + "\"}"),
         bad + "block 2: \"sha256\": must be 64 hexadecimal digits\n"},
        {"sha256_as_number", second(R"({"file": "a.bin", "devname": "d", "sha256": 0})"),
         bad + "block 2: \"sha256\": must be a string, not an integer\n"},
        // A block's input.
        {"missing_input", second(R"({"file": "missing.bin", "devname": "d"})"),
         cant_open + "missing.bin: No such file or directory\n"},
        {"input_in_a_missing_folder", second(R"({"file": "no/a.bin", "devname": "d"})"),
         cant_open + "no/a.bin: No such file or directory\n"},
        {"input_is_a_folder", second(R"({"file": "folder", "devname": "d"})"),
         cant_open + "folder: not a regular file\n"},
        {"input_is_a_fifo", second(R"({"file": "fifo", "devname": "d"})"), cant_open + "fifo: not a regular file\n"},
        {"input_is_a_device", second(R"({"file": "/dev/null", "devname": "d"})"),
         cant_open + "/dev/null: not a regular file\n"},
        {"input_of_4_gib", second(R"({"file": "big.bin", "devname": "d"})"),
         "ERROR: input image file is too large: m.json: block 2: \"file\": big.bin\n",
         "torquell: big.bin: larger than 4294967295 bytes, the most a block's 32-bit size field holds (m.json: block "
         "2)\n"},
        {"input_of_another_size", second(R"({"file": "a.bin", "devname": "d", "size": 12})"),
         "ERROR: input image file does not match its size: m.json: block 2: \"size\": a.bin: size 11, the "
         "manifest says 12\n",
         "torquell: a.bin: size 11, the manifest says 12 (m.json: block 2)\n"},
        {"input_with_another_sha256", second(R"({"file": "a.bin", "devname": "d", "sha256": ")" + other_sha + "\"}"),
         "ERROR: input image file does not match its sha256: m.json: block 2: \"sha256\": a.bin: sha256 " + a_sha +
             ", the manifest says " + other_sha + "\n",
         "torquell: a.bin: sha256 " + a_sha + ", the manifest says " + other_sha + " (m.json: block 2)\n"},
    };
    // Root can read a file whatever its permission bits say, so under root this input would be
    // packed and the case would fail.
    if (geteuid() != 0)
        cases.push_back({"unreadable_input", second(R"({"file": "locked.bin", "devname": "d"})"),
                         cant_open + "locked.bin: Permission denied\n"});
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    // Each manifest is run four times: with and without a container already there, quiet and with
    // -v. The refusal must read the same over an existing container, and that container must stay
    // as it is.
    for (const auto& c : cases) {
        for (bool existing : {false, true}) {
            for (bool verbose : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (existing ? ", over a container" : ", no output yet") +
                             (verbose ? ", -v" : ""));
                // Removed even when a container is wanted, so that the four runs start alike and a
                // file wrongly written by one does not count as the starting state of the next.
                remove(path("out.img").c_str());
                if (existing)
                    write_file(path("out.img"), old);
                write_file(path("m.json"), c.manifest);
                // Taken after m.json and out.img are in place and before the run, so the
                // difference is the work of the run alone.
                const auto before = folder_state();
                std::vector<std::string> args = {"--manifest", "m.json", "-o", "out.img"};
                if (verbose)
                    args.push_back("-v");
                run_result r = torquell(args);
                EXPECT_EQ(r.status, 255);
                // A sha256 is known only once its input is packed, aside.
                const bool packed = std::string(c.name) == "input_with_another_sha256";
                // The other refusals come before the container is begun, so even with -v they
                // print the error and nothing else. For the wrong digest the header has already
                // been traced when the error is found, and its lines come first.
                EXPECT_EQ(r.out, (verbose && packed ? k_new_container_trace : "") + c.out);
                EXPECT_EQ(r.err, err_of(c));
                EXPECT_EQ(folder_state(), before);
            }
        }
    }

    // A manifest that cannot be read at all.
    for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
             {"none.json", "No such file or directory"}, {"folder", "Is a directory"}}) {
        SCOPED_TRACE(name);
        const auto before = folder_state();
        run_result r = torquell({"--manifest", name, "-o", "out.img"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: failed to read manifest file: " + name + ": " + reason + "\n");
        EXPECT_EQ(r.err, "torquell: " + name + ": failed to read manifest file: " + reason + "\n");
        EXPECT_EQ(folder_state(), before);
    }
}

// Failures once the manifest is read (a write, the trace) leave the folder as
// it was too: the new container is built aside.
TEST_F(manifest_build, a_build_that_fails_midway_leaves_the_output_as_it_was)
{
    // Larger than the 200000 bytes of the second limit. With the header and the block of a.bin the
    // output has 107 bytes, so that block fits and the limit is passed inside the payload of
    // k.bin.
    write_file(path("k.bin"), pattern_bytes(300000));
    write_file(path("a.bin"), "boot loader");
    const std::string manifest = with_blocks(R"({"file": "a.bin", "devname": "a"}, {"file": "k.bin", "devname": "k"})");
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    // The limit of 20 is less than the length of the manifest's own text, so that run fails while
    // copying it and does not reach the output. The limit is set for the run alone; the test
    // itself writes m.json without one.
    const struct {
        const char* name;
        uint64_t limit;  // 0: none, and the trace goes to a full device instead
        std::string out, err;
    } cases[] = {
        // The manifest is read twice, from a copy made by the first reading.
        {"manifest_copy_past_a_file_size_limit", 20,
         "ERROR: failed to keep a copy of manifest file: m.json: File too large\n",
         "torquell: m.json: failed to keep a copy of manifest file: File too large\n"},
        {"payload_past_a_file_size_limit", 200000,
         "ERROR: failed to write output image file: out.img: File too large\n", "torquell: out.img: File too large\n"},
        {"trace_cannot_be_written", 0, "",
         "torquell: standard output: failed to write the verbose trace: No space left on device\n"},
    };
    for (const auto& c : cases) {
        for (bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (existing ? ", over a container" : ", no output yet"));
            remove(path("out.img").c_str());
            if (existing)
                write_file(path("out.img"), old);
            // build() writes the same text again. It is written here first so that m.json is
            // already among the names taken below; otherwise the first case would see it as a file
            // left by the run.
            write_file(path("m.json"), manifest);
            const auto names = names_in(dir_);
            run_options opts;
            std::vector<std::string> extra;
            if (c.limit) {
                opts.file_size_limit = c.limit;
            } else {
                // Standard output is not captured in this case, so the expected text is empty. The
                // trace has to be asked for, since without -v a good build prints nothing that
                // could fail.
                opts.stdout_to = "/dev/full";
                extra.push_back("-v");
            }
            run_result r = build(manifest, extra, opts);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(names_in(dir_), names);
            // Names alone would not show a container that was changed in place, so its bytes are
            // compared as well. Where there was no output, the equal lists of names show that none
            // was created.
            if (existing) {
                EXPECT_TRUE(out_bytes() == old);
            }
        }
    }
}

TEST_F(manifest_build, an_output_that_cannot_be_had_is_left_alone)
{
    write_file(path("a.bin"), "boot loader");
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    write_file(path("m.json"), with_blocks(R"({"file": "a.bin", "devname": "d"})"));
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    write_file(path("out.img"), old);
    // The last case sends standard output into out.img itself, where the trace would be mixed with
    // the container. Its options are made by a lambda called on the spot, since one member has to
    // be set on an otherwise default run_options.
    const struct {
        const char* name;
        std::string out_file;
        run_options opts;
        std::string out, err;
    } cases[] = {
        {"in_a_missing_folder",
         "no/out.img",
         {},
         "ERROR: failed to open output image file: no/out.img\n",
         "torquell: no/out.img: No such file or directory\n"},
        {"a_folder",
         "folder",
         {},
         "ERROR: failed to open output image file: folder\n",
         "torquell: folder: not a regular file\n"},
        {"a_device",
         "/dev/null",
         {},
         "ERROR: failed to open output image file: /dev/null\n",
         "torquell: /dev/null: not a regular file\n"},
        {"standard_output", "out.img",
         [this] {
             run_options o;
             o.stdout_to = path("out.img");
             return o;
         }(),
         "", "torquell: out.img: standard output is the output image file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto names = names_in(dir_);
        // With -v, and yet no trace is expected in the cases that capture standard output: the
        // output is refused before the new container is announced.
        run_result r = torquell({"--manifest", "m.json", "-o", c.out_file, "-v"}, c.opts);
        EXPECT_EQ(r.status, 255);
        // When standard output goes to a file there is nothing captured to compare. That nothing
        // was written to that file follows from the bytes of out.img, checked below.
        if (!c.opts.stdout_to) {
            EXPECT_EQ(r.out, c.out);
        }
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(dir_), names);
        EXPECT_TRUE(out_bytes() == old);
    }
}

// A typo that names the manifest, or one of its inputs, as the output
// would replace what the run reads: refused, as a single run refuses it.
TEST_F(manifest_build, an_output_that_the_build_reads_is_refused)
{
    write_file(path("a.bin"), "boot loader");
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    // The manifest names the output as an input directly, or the output names it through a link.
    // The link case needs a comparison of the files themselves, as the two names differ.
    const struct {
        const char* name;
        std::string out_file;  // written with old first, unless it is the manifest
        std::string manifest;
        std::string out, err;
    } cases[] = {
        {"the_manifest", "m.json", with_blocks(R"({"file": "a.bin", "devname": "d"})"),
         "ERROR: manifest and output image file are the same file: m.json\n",
         "torquell: m.json: the manifest and the output are the same file\n"},
        {"an_input", "out.img",
         with_blocks(R"({"file": "a.bin", "devname": "d"}, {"file": "out.img", "devname": "e"})"),
         "ERROR: input and output image file are the same file: m.json: block 2: \"file\": out.img\n",
         "torquell: out.img: the input and the output are the same file\n"},
        {"an_input_through_a_link", "link.img", with_blocks(R"({"file": "out.img", "devname": "e"})"),
         "ERROR: input and output image file are the same file: m.json: block 1: \"file\": link.img\n",
         "torquell: link.img: the input and the output are the same file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(path("out.img").c_str());
        // symlink fails if the name exists, so the link of the case before has to go first.
        remove(path("link.img").c_str());
        write_file(path("m.json"), c.manifest);
        write_file(path("out.img"), old);
        // The link is made for the other cases too, where it plays no part, so the folder holds
        // the same names throughout.
        ASSERT_EQ(symlink("out.img", path("link.img").c_str()), 0);
        const auto names = names_in(dir_);
        run_result r = torquell({"--manifest", "m.json", "-o", c.out_file});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(names_in(dir_), names);
        EXPECT_TRUE(out_bytes() == old);
        // In the first case m.json is the output, and this is the check that it was not replaced.
        // In the others it shows that the manifest was left alone.
        EXPECT_EQ(read_file(path("m.json")), c.manifest);
    }
}

// The fixture for events that must hit a build halfway. It supplies an input large enough to take
// some time and a way to stop the build while its new container is incomplete; a test then sends a
// signal or changes the input, and lets it go on.
class manifest_mid_build : public manifest_build {
protected:
    // 128 MiB, or 134217728 bytes. The type is off_t so that it can be added to file sizes and
    // offsets without a conversion.
    static constexpr off_t k_input_size = off_t{128} << 20;

    void SetUp() override
    {
        manifest_build::SetUp();
        write_file(path("m.json"), with_blocks(R"({"file": "big.bin", "devname": "d"})"));
        make_input();
    }

    // Mostly holes, which are not written, with data every MiB, which is:
    // the new container grows as the build goes.
    void make_input()
    {
        // Writing an empty file first drops what was there. The input can then be made again after
        // a test has shortened or lengthened it, with holes wherever no data is written below.
        write_file(path("big.bin"), "");
        ASSERT_EQ(truncate(path("big.bin").c_str(), k_input_size), 0);
        int fd = open(path("big.bin").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::string data = pattern_bytes(4096);
        // One piece of 4096 bytes at the start of each MiB makes 128 writes, 512 KiB of data in
        // all, so the input is quick to make for its size.
        for (off_t at = 0; at < k_input_size; at += 1 << 20)
            ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
        close(fd);
    }

    // Starts a build and stops it once its new container is partly written,
    // aside: the unnamed file it builds in holds more than the image header
    // and less than the whole. Returns its pid, or -1 when every attempt
    // finished first.
    pid_t stopped_mid_build()
    {
        // Linux shows a file opened without a name as its folder followed by "#" and a number. The
        // number is not known beforehand, so this beginning is what the file is looked for by.
        const std::string unnamed = dir_ + "/#";
        // Whether the build is caught in the middle depends on timing, so one that got away is
        // followed by another, up to ten. The method returns a value and cannot use ASSERT_
        // macros, which is why callers must check for -1.
        for (int attempt = 0; attempt < 10; ++attempt) {
            pid_t pid = spawn_program(k_torquell_bin, {"--manifest", "m.json", "-o", "out.img"}, dir_, path("stdout"));
            int ws = 0;
            bool exited = false;
            // 36 + 60 bytes are the image header and the block header, so the wait ends once some
            // of the payload is there. WNOHANG lets the loop notice a build that has ended instead
            // of waiting forever for a file that is gone.
            while (!exited && size_held(pid, unnamed) <= 36 + 60)
                exited = waitpid(pid, &ws, WNOHANG) == pid;
            // That waitpid has already collected the process, so it must not be signalled or
            // waited for again.
            if (exited)
                continue;
            kill(pid, SIGSTOP);
            // Sending SIGSTOP does not mean that the process has stopped yet, and it may end
            // first. WUNTRACED makes waitpid report the stop, and WIFSTOPPED tells it from an
            // exit; after an exit the process is collected and the next attempt begins.
            if (waitpid(pid, &ws, WUNTRACED) == pid && WIFSTOPPED(ws)) {
                // The size is read again because the build ran on between the last look and the
                // stop. Now that it stands still the figure holds: above 96 and below 134217824,
                // the length of the whole container.
                const off_t now = size_held(pid, unnamed);
                if (now > 36 + 60 && now < 36 + 60 + k_input_size)
                    return pid;
                // Stopped, but too late to be of use. It is let run to its end and collected, so
                // that it does not go on next to the following attempt.
                kill(pid, SIGCONT);
                wait_program(pid);
            }
        }
        return -1;
    }
};

TEST_F(manifest_mid_build, a_signal_leaves_the_output_as_it_was)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer runs a signal's handler only at the program's next call it intercepts: "
                    "the signal may come too late to stop the build (one run in fifteen here)";
#endif
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    for (bool existing : {false, true}) {
        // SIGKILL cannot be caught, so here the folder must come out right without any cleaning up
        // by the program. The other three can be handled, but must still end the run as that
        // signal would.
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
            SCOPED_TRACE(std::string(existing ? "over a container, " : "no output yet, ") + strsignal(sig));
            remove(path("out.img").c_str());
            if (existing)
                write_file(path("out.img"), old);
            // The program's standard output goes to this file. It is made before the names are
            // taken, or it would look like something the build left behind.
            write_file(path("stdout"), "");
            const auto names = names_in(dir_);
            pid_t pid = stopped_mid_build();
            ASSERT_GT(pid, 0) << "never stopped the build in the middle";
            // The signal is sent while the build is stopped and is waiting when SIGCONT wakes it.
            // In the other order the build could run on and finish before the signal came. After
            // SIGKILL the second call does no harm: the process is not collected until
            // wait_program, so its pid still belongs to it.
            kill(pid, sig);
            kill(pid, SIGCONT);
            run_result r = wait_program(pid);
            // The run must be seen to die of the signal itself, not to exit with a status, so that
            // a shell or build tool that started it can tell it was interrupted.
            EXPECT_EQ(r.signal, sig);
            EXPECT_EQ(names_in(dir_), names);
            if (existing) {
                EXPECT_TRUE(out_bytes() == old);
            }
        }
    }
}

TEST_F(manifest_mid_build, an_input_that_shrinks_or_grows_fails_the_build)
{
    const std::string old = expect_image_header("fw") + expect_block("old", "d", 0);
    write_file(path("out.img"), old);
    // The input is emptied, cut to 67108864 bytes or made one byte longer, 134217729. The last is
    // the narrowest case: the expected bytes are all still there, and the change shows only in
    // what follows them.
    for (off_t changed : {off_t{0}, k_input_size / 2, k_input_size + 1}) {
        SCOPED_TRACE(changed);
        // The input has to be whole again before each build, since the pass before left it at
        // another size.
        make_input();
        pid_t pid = stopped_mid_build();
        ASSERT_GT(pid, 0) << "never stopped the build in the middle";
        // Done while the build is stopped with part of the payload written, so the size has been
        // taken already and the change falls between two steps of one build.
        ASSERT_EQ(truncate(path("big.bin").c_str(), changed), 0);
        kill(pid, SIGCONT);
        run_result r = wait_program(pid);
        EXPECT_EQ(r.status, 255);
        // The program was started with its standard output sent to this file, so the message is
        // read from there and not from the result of the wait.
        EXPECT_EQ(read_file(path("stdout")),
                  "ERROR: input image file changed while it was read: m.json: block 1: \"file\": big.bin\n");
        EXPECT_TRUE(out_bytes() == old);
        // The exact list shows that the unfinished container did not get a name in the folder,
        // under out.img or any other.
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"big.bin", "m.json", "out.img", "stdout"}));
    }
}

}  // namespace
