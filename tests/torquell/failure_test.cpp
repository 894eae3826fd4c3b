// Every way a run of the packer fails: its status, the ERROR line on standard
// output, and why on standard error, also when standard output is sent away
// as a build script sends it; the folder is left as it was.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace {

// The fixture lays out the files that the failing runs trip over, so a case picks its failure by
// file name alone. The tests take their starting state from here and compare what a run left with
// it.
class failure : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        write_file(path("a.bin"), "image");
        ASSERT_EQ(mkdir(path("fo").c_str(), 0755), 0);
        const int fd = open(path("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The size is 4294967296, one byte past the 4294967295 that the error text gives as the
        // limit, so this is the smallest input refused for its size. The shift is done in off_t,
        // since 1 << 32 overflows a 32-bit int.
        ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);  // sparse: 4 GiB, no disk used
        close(fd);
        write_file(path("own.img"), expect_image_header("fw") + expect_block("old", "d", 0));
        write_file(path("other.img"), expect_image_header("other") + expect_block("old", "d", 0));
        // A container right in all but one byte: the signature field takes the first 32 bytes, so
        // index 32 is where the magic starts. The signature still reads "fw", which leaves the
        // magic as the sole ground for refusal.
        std::string magic = expect_image_header("fw") + expect_block("old", "d", 0);
        magic[32] = 'X';  // the image header's magic
        write_file(path("magic.img"), magic);
        write_file(path("notes.txt"), "notes\n");
        // The digest is well formed but belongs to "imagE", while a.bin holds "image". The
        // manifest itself is therefore valid, and the mismatch can show only once the payload has
        // been hashed.
        write_file(path("m.json"), R"({"format": 1, "signature": "fw", "blocks": [{"file": "a.bin", "devname": "d",
            "sha256": ")" + sha256_hex("imagE") +
                                       R"("}]})");
        // This parses as JSON but has no members, so the fault reported is the missing "format"
        // and not a parse error.
        write_file(path("bad.json"), "{}");
    }

    // Every file in the folder but the sparse input, with its bytes.
    std::map<std::string, std::string> folder_state() const
    {
        std::map<std::string, std::string> state;
        // Going by the names found in the folder means that a file left behind by a run shows up
        // as a new key. big.bin is skipped because reading it would pull 4 GiB into memory, and fo
        // because a folder has no bytes to read.
        for (const auto& name : names_in(dir_))
            if (name != "big.bin" && name != "fo")
                state[name] = read_file(path(name));
        return state;
    }
};

const std::string k_not_replaced = "; not replaced under --no-clobber\n";

TEST_F(failure, every_failing_run_says_why_on_standard_error)
{
    // file_size_limit stays 0, meaning no limit, in the cases that leave it out. The one limit
    // given, 50, lies between the 36 bytes of the image header and the 101 of the whole container
    // (36, a 60-byte block header and 5 bytes of payload), so the output cannot be written in
    // full.
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string out, err;
        uint64_t file_size_limit = 0;
    } cases[] = {
        {"input_of_4_gib",
         {"-i", "big.bin", "-o", "out.img", "-d", "d", "-s", "fw"},
         "ERROR: input image file is too large: big.bin\n",
         "torquell: big.bin: larger than 4294967295 bytes, the most a block's 32-bit size field holds\n"},
        {"input_is_the_output",
         {"-i", "own.img", "-o", "own.img", "-d", "d", "-s", "fw"},
         "ERROR: input and output image file are the same file: own.img\n",
         "torquell: own.img: the input and the output are the same file\n"},
        {"input_is_a_folder",
         {"-i", "fo", "-o", "out.img", "-d", "d", "-s", "fw"},
         "ERROR: failed to read input image file: fo: Is a directory\n",
         "torquell: fo: Is a directory\n"},
        {"input_missing",
         {"-i", "none.bin", "-o", "out.img", "-d", "d", "-s", "fw"},
         "ERROR: failed to open input image file: none.bin\n",
         "torquell: none.bin: No such file or directory\n"},
        {"output_is_a_folder",
         {"-i", "a.bin", "-o", "fo", "-d", "d", "-s", "fw"},
         "ERROR: failed to open output image file: fo\n",
         "torquell: fo: not a regular file\n"},
        {"output_in_a_missing_folder",
         {"-i", "a.bin", "-o", "no/out.img", "-d", "d", "-s", "fw"},
         "ERROR: failed to open output image file: no/out.img\n",
         "torquell: no/out.img: No such file or directory\n"},
        {"output_past_the_file_size_limit",
         {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "fw"},
         "ERROR: failed to write output image file: out.img: File too large\n",
         "torquell: out.img: File too large\n",
         50},
        {"no_clobber_over_a_text",
         {"--no-clobber", "-i", "a.bin", "-o", "notes.txt", "-d", "d", "-s", "fw"},
         "ERROR: failed to open output image file: notes.txt\n",
         "torquell: notes.txt: is not an image container" + k_not_replaced},
        {"no_clobber_over_another_signature",
         {"--no-clobber", "-i", "a.bin", "-o", "other.img", "-d", "d", "-s", "fw"},
         "ERROR: failed to open output image file: other.img\n",
         "torquell: other.img: holds another signature" + k_not_replaced},
        {"manifest_missing",
         {"--manifest", "none.json", "-o", "out.img"},
         "ERROR: failed to read manifest file: none.json: No such file or directory\n",
         "torquell: none.json: failed to read manifest file: No such file or directory\n"},
        {"manifest_invalid",
         {"--manifest", "bad.json", "-o", "out.img"},
         "ERROR: invalid manifest file: bad.json: \"format\": missing\n",
         "torquell: bad.json: invalid manifest file: \"format\": missing\n"},
        {"manifest_sha256_differs",
         {"--manifest", "m.json", "-o", "out.img"},
         "ERROR: input image file does not match its sha256: m.json: block 1: \"sha256\": a.bin: sha256 " +
             sha256_hex("image") + ", the manifest says " + sha256_hex("imagE") + "\n",
         "torquell: a.bin: sha256 " + sha256_hex("image") + ", the manifest says " + sha256_hex("imagE") +
             " (m.json: block 1)\n"},
    };
    // One snapshot serves the whole loop, since no case may change the folder. Something left
    // behind by one case also fails the cases after it, so look at the first failure.
    const auto before = folder_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options opts;
        if (c.file_size_limit)
            opts.file_size_limit = c.file_size_limit;
        run_kept_and_sent_away(k_torquell_bin, c.args, dir_, opts, [&](const run_result& r, bool sent_away) {
            EXPECT_EQ(r.status, 255);
            // Nothing is captured when standard output is sent away, so r.out must then be empty.
            // The status, standard error and the folder have to be the same either way.
            EXPECT_EQ(r.out, sent_away ? "" : c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(folder_state(), before);
        });
    }
}

// An answer that cannot be written fails the run, and says why.
TEST_F(failure, an_answer_that_cannot_be_written_fails_and_says_why)
{
    for (const char* option : {"--version", "--help", "-h"}) {
        SCOPED_TRACE(option);
        run_options opts;
        // /dev/full can be opened but fails writes with ENOSPC, so the fault comes up when the
        // answer is written or flushed, not before.
        opts.stdout_to = "/dev/full";
        run_result r = torquell({option}, opts);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, "torquell: standard output: No space left on device\n");
    }
}

// Under --no-clobber, -c starts afresh only over a container of this
// signature or an empty file: any other file is kept, with the same refusal
// as without -c.
TEST_F(failure, no_clobber_holds_under_clean)
{
    write_file(path("empty.img"), "");
    // What -c must leave behind is the header and the new block alone. Had the run appended to
    // own.img, the "old" block would still stand in front of it.
    const std::string fresh = expect_image_header("fw") + expect_block("image", "d", 0);
    const struct {
        const char* name;
        const char* output;
        bool kept;
        std::string err;  // with -c and without it, when kept
    } cases[] = {
        {"a_foreign_file", "notes.txt", true, "torquell: notes.txt: is not an image container" + k_not_replaced},
        {"another_signature", "other.img", true, "torquell: other.img: holds another signature" + k_not_replaced},
        {"unknown_magic", "magic.img", true, "torquell: magic.img: is not an image container" + k_not_replaced},
        {"its_own_container", "own.img", false, ""},
        {"an_empty_file", "empty.img", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = read_file(path(c.output));
        const std::vector<std::string> args = {"--no-clobber", "-i", "a.bin", "-o", c.output, "-d", "d", "-s", "fw"};
        std::vector<std::string> clean = args;
        clean.push_back("-c");
        run_result r = torquell(clean);
        if (c.kept) {
            // This run starts from what the -c run left. Had -c replaced the file, the reason to
            // refuse would be gone and the checks here would fail too.
            run_result without = torquell(args);
            EXPECT_EQ(without.status, 255);
            EXPECT_EQ(without.err, c.err);
            EXPECT_EQ(r.status, without.status);
            EXPECT_EQ(r.out, without.out);
            EXPECT_EQ(r.err, without.err);
            EXPECT_TRUE(read_file(path(c.output)) == before);
        } else {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(read_file(path(c.output)) == fresh);
        }
    }

    // A manifest starts the whole container afresh, as -c does, and is held
    // to its own signature.
    write_file(path("one.json"), R"({"format": 1, "signature": "fw", "blocks": [{"file": "a.bin", "devname": "d"}]})");
    run_result r = torquell({"--no-clobber", "--manifest", "one.json", "-o", "notes.txt"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open output image file: notes.txt\n");
    EXPECT_EQ(r.err, "torquell: notes.txt: is not an image container" + k_not_replaced);
    EXPECT_EQ(read_file(path("notes.txt")), "notes\n");
    // The loop above has already turned own.img into the fresh container. Putting the old block
    // back makes the last check prove that the manifest run wrote something.
    write_file(path("own.img"), expect_image_header("fw") + expect_block("old", "d", 0));
    r = torquell({"--no-clobber", "--manifest", "one.json", "-o", "own.img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(read_file(path("own.img")) == fresh);
}

}  // namespace
