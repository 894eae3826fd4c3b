// What runs leave in the container: its bytes after single runs and after
// sequences of runs on one output.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace {

class container : public scratch_test {
protected:
    // Packs input into out.img with the given extra options.
    run_result pack(const std::string& input, const std::string& dev, const std::string& sig,
                    std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-i", input, "-o", "out.img", "-d", dev, "-s", sig};
        args.insert(args.end(), extra.begin(), extra.end());
        return torquell(args);
    }
    std::string out_bytes() const { return read_file(path("out.img")); }
};

TEST_F(container, empty_input_gives_a_96_byte_container)
{
    write_file(path("empty.bin"), "");
    ASSERT_EQ(pack("empty.bin", "dev", "sig").status, 0);
    std::string bytes = out_bytes();
    ASSERT_EQ(bytes.size(), 96u);
    EXPECT_EQ(bytes, expect_image_header("sig") + expect_block("", "dev", 0));
    EXPECT_EQ(bytes.substr(40, 4), le32(0));
    // The digest covers the offset word and the device name field alone.
    EXPECT_EQ(bytes.substr(80, 16), md5_raw(le32(0) + std::string("dev") + std::string(29, '\0')));
}

TEST_F(container, big_endian_swaps_size_and_offset_but_not_magic)
{
    write_file(path("a.bin"), std::string(4096, 'a'));
    ASSERT_EQ(pack("a.bin", "dev", "sig", {"-b", "-l", "0x01020304"}).status, 0);
    std::string bytes = out_bytes();
    EXPECT_EQ(bytes.substr(36, 4), std::string("\x20\x02\x04\x20", 4));
    EXPECT_EQ(bytes.substr(40, 4), std::string("\x00\x00\x10\x00", 4));
    EXPECT_EQ(bytes.substr(44, 4), std::string("\x01\x02\x03\x04", 4));
    EXPECT_EQ(bytes, expect_image_header("sig") + expect_block(std::string(4096, 'a'), "dev", 0x01020304, true));
}

TEST_F(container, offset_minus_one_is_all_ones_in_either_order)
{
    write_file(path("a.bin"), "a");
    for (bool big : {false, true}) {
        remove(path("out.img").c_str());
        std::vector<std::string> extra = {"-l", "-1"};
        if (big)
            extra.push_back("-b");
        ASSERT_EQ(pack("a.bin", "dev", "sig", extra).status, 0);
        EXPECT_EQ(out_bytes().substr(44, 4), std::string(4, '\xff'));
    }
}

TEST_F(container, long_texts_are_cut_to_their_fields)
{
    write_file(path("a.bin"), "a");
    std::string dev40(40, 'd'), sig40 = std::string(32, 's') + "tail-not-stored";
    ASSERT_EQ(pack("a.bin", dev40, sig40).status, 0);
    EXPECT_EQ(out_bytes(),
              std::string(32, 's') + std::string("\x20\x02\x04\x20", 4) + expect_block("a", dev40.substr(0, 32), 0));
}

TEST_F(container, sizes_around_the_chunk_size_are_stored_whole)
{
    for (size_t n : {size_t{1}, size_t{16}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{65536}, size_t{65537},
                     size_t{3 * 65536 + 7}}) {
        SCOPED_TRACE(n);
        std::string payload = pattern_bytes(n, static_cast<unsigned>(n));
        write_file(path("a.bin"), payload);
        ASSERT_EQ(pack("a.bin", "dev", "sig", {"-c"}).status, 0);
        EXPECT_EQ(out_bytes(), expect_image_header("sig") + expect_block(payload, "dev", 0));
    }
}

TEST_F(container, runs_with_the_same_signature_append_in_order)
{
    write_file(path("a.bin"), "first image");
    write_file(path("b.bin"), pattern_bytes(5000));
    write_file(path("c.bin"), "");
    ASSERT_EQ(pack("a.bin", "mmc0", "fw").status, 0);
    ASSERT_EQ(pack("b.bin", "nand", "fw", {"-b", "-l", "0x2000"}).status, 0);
    run_result r = pack("c.bin", "spi", "fw", {"-l", "-5"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block("first image", "mmc0", 0) +
                               expect_block(pattern_bytes(5000), "nand", 0x2000, true) + expect_block("", "spi", -5));
}

TEST_F(container, another_signature_or_clean_starts_over)
{
    write_file(path("a.bin"), "first image");
    write_file(path("b.bin"), "second image");
    ASSERT_EQ(pack("a.bin", "mmc0", "fw").status, 0);
    ASSERT_EQ(pack("b.bin", "mmc0", "fw").status, 0);
    ASSERT_EQ(pack("b.bin", "nand", "other").status, 0);
    EXPECT_EQ(out_bytes(), expect_image_header("other") + expect_block("second image", "nand", 0));
    ASSERT_EQ(pack("a.bin", "mmc0", "other", {"-c"}).status, 0);
    EXPECT_EQ(out_bytes(), expect_image_header("other") + expect_block("first image", "mmc0", 0));
}

TEST_F(container, a_file_that_is_not_this_runs_container_is_replaced)
{
    write_file(path("a.bin"), "image");
    const std::string full_width = std::string(32, 'S') + std::string("\x20\x02\x04\x20", 4);
    const struct {
        const char* name;
        std::string old_bytes;
        std::string kept;  // what stays in front of the new block
    } cases[] = {
        {"empty_file", "", expect_image_header("fw")},
        {"35_bytes", std::string(35, 'x'), expect_image_header("fw")},
        {"other_signature", expect_image_header("fw2") + expect_block("old", "d", 0), expect_image_header("fw")},
        {"other_magic", std::string("fw") + std::string(30, '\0') + le32(0x12345678) + "old blocks",
         expect_image_header("fw")},
        // A full-width signature has no terminator, yet is recognised.
        {"full_width_signature", full_width + expect_block("old", "d", 0), full_width + expect_block("old", "d", 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), c.old_bytes);
        std::string sig = std::string(c.name) == "full_width_signature" ? std::string(32, 'S') : "fw";
        run_result r = pack("a.bin", "d", sig);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(out_bytes(), c.kept + expect_block("image", "d", 0));
    }
}

TEST_F(container, signatures_that_fill_the_field_append)
{
    write_file(path("a.bin"), "first image");
    write_file(path("b.bin"), "second image");
    const std::string sig32 = "0123456789abcdefghijklmnopqrstuv";
    for (const std::string& sig : {sig32, sig32 + "-40-byte"}) {
        SCOPED_TRACE(sig.size());
        remove(path("out.img").c_str());
        ASSERT_EQ(pack("a.bin", "mmc0", sig).status, 0);
        run_result r = pack("b.bin", "nand", sig, {"-v"});
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "append image to out file: out.img");
        EXPECT_EQ(out_bytes(), expect_image_header(sig) + expect_block("first image", "mmc0", 0) +
                                   expect_block("second image", "nand", 0));
    }
    // Only the stored 32 bytes count: a 40-byte signature reuses the container
    // a 32-byte one made, and one that differs within the field starts over.
    ASSERT_EQ(pack("a.bin", "spi", sig32 + "-other-tail").status, 0);
    EXPECT_EQ(out_bytes(), expect_image_header(sig32) + expect_block("first image", "mmc0", 0) +
                               expect_block("second image", "nand", 0) + expect_block("first image", "spi", 0));
    std::string changed = sig32;
    changed[31] = 'V';
    ASSERT_EQ(pack("a.bin", "spi", changed + "-40-byte").status, 0);
    EXPECT_EQ(out_bytes(), expect_image_header(changed) + expect_block("first image", "spi", 0));
}

TEST_F(container, clean_on_a_missing_output_just_creates_it)
{
    write_file(path("a.bin"), "image");
    run_result r = pack("a.bin", "d", "fw", {"-c"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block("image", "d", 0));
}

TEST_F(container, a_missing_input_touches_no_output)
{
    // Nothing is created for a run that cannot have its input.
    run_result r = pack("missing.bin", "d", "fw");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open input image file: missing.bin\n");
    EXPECT_EQ(r.err, "torquell: missing.bin: No such file or directory\n");
    EXPECT_FALSE(file_exists(path("out.img")));

    // A reused container, or one that -c would replace, is left exactly as it was.
    write_file(path("a.bin"), "image");
    ASSERT_EQ(pack("a.bin", "d", "fw").status, 0);
    std::string before = out_bytes();
    EXPECT_EQ(pack("missing.bin", "d", "fw").status, 255);
    EXPECT_EQ(out_bytes(), before);
    EXPECT_EQ(pack("missing.bin", "d", "fw", {"-c"}).status, 255);
    EXPECT_EQ(out_bytes(), before);
}

TEST_F(container, an_output_that_cannot_be_created_is_reported)
{
    write_file(path("a.bin"), "image");
    run_result r = torquell({"-i", "a.bin", "-o", "no/such/folder/out.img", "-d", "d", "-s", "fw"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open output image file: no/such/folder/out.img\n");
    EXPECT_EQ(r.err, "torquell: no/such/folder/out.img: No such file or directory\n");
}

// Each failure to open a file names it on standard output, as it always
// did, and says why on standard error; nothing in the folder changes.
TEST_F(container, a_file_that_cannot_be_opened_is_named_with_the_reason)
{
    write_file(path("a.bin"), "image");
    write_file(path("old.img"), expect_image_header("fw") + expect_block("old", "d", 0));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    ASSERT_EQ(mkdir(path("locked").c_str(), 0700), 0);
    write_file(path("locked/x"), "");
    write_file(path("ro.img"), expect_image_header("fw"));
    write_file(path("secret.bin"), "secret");
    ASSERT_EQ(chmod(path("ro.img").c_str(), 0444), 0);
    ASSERT_EQ(chmod(path("secret.bin").c_str(), 0), 0);
    ASSERT_EQ(chmod(path("locked").c_str(), 0500), 0);
    const bool root = geteuid() == 0;  // root opens and creates through any mode
    const std::string input = "ERROR: failed to open input image file: ";
    const std::string output = "ERROR: failed to open output image file: ";
    const struct {
        const char* name;
        std::string in, out;
        std::string stdout_text, stderr_text;
        bool needs_permissions;
    } cases[] = {
        {"missing_input", "missing.bin", "old.img", input + "missing.bin\n",
         "torquell: missing.bin: No such file or directory\n", false},
        {"input_below_a_file", "a.bin/x", "old.img", input + "a.bin/x\n", "torquell: a.bin/x: Not a directory\n",
         false},
        {"input_link_loop", "loop", "old.img", input + "loop\n", "torquell: loop: Too many levels of symbolic links\n",
         false},
        {"unreadable_input", "secret.bin", "old.img", input + "secret.bin\n",
         "torquell: secret.bin: Permission denied\n", true},
        {"missing_folder", "a.bin", "no/out.img", output + "no/out.img\n",
         "torquell: no/out.img: No such file or directory\n", false},
        {"output_below_a_file", "a.bin", "a.bin/out.img", output + "a.bin/out.img\n",
         "torquell: a.bin/out.img: Not a directory\n", false},
        {"output_link_loop", "a.bin", "loop", output + "loop\n", "torquell: loop: Too many levels of symbolic links\n",
         false},
        {"output_fifo", "a.bin", "fifo", output + "fifo\n", "torquell: fifo: not a regular file\n", false},
        {"output_folder", "a.bin", "folder", output + "folder\n", "torquell: folder: not a regular file\n", false},
        {"output_device", "a.bin", "/dev/null", output + "/dev/null\n", "torquell: /dev/null: not a regular file\n",
         false},
        {"folder_closed_to_writes", "a.bin", "locked/new.img", output + "locked/new.img\n",
         "torquell: locked/new.img: Permission denied\n", true},
        {"container_closed_to_writes", "a.bin", "ro.img", output + "ro.img\n", "torquell: ro.img: Permission denied\n",
         true},
    };
    const std::vector<std::string> names = names_in(dir_);
    const std::string old = read_file(path("old.img")), ro = read_file(path("ro.img"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_permissions && root)
            continue;
        run_result r = torquell({"-i", c.in, "-o", c.out, "-d", "d", "-s", "fw"});
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.stdout_text);
        EXPECT_EQ(r.err, c.stderr_text);
        EXPECT_EQ(names_in(dir_), names);
        EXPECT_EQ(names_in(path("locked")), std::vector<std::string>{"x"});
        EXPECT_TRUE(read_file(path("old.img")) == old);
        EXPECT_TRUE(read_file(path("ro.img")) == ro);
    }
    chmod(path("locked").c_str(), 0700);
}

TEST_F(container, a_dash_input_is_standard_input)
{
    write_file(path("-"), "the file named -");
    write_file(path("a.bin"), "from a file on standard input");
    const struct {
        const char* name;
        const char* input;
        std::optional<std::string> piped;  // otherwise a.bin is standard input
        std::string payload;
    } cases[] = {
        {"pipe", "-", std::string("piped image"), "piped image"},
        {"empty_pipe", "-", std::string(), ""},
        {"file", "-", std::nullopt, "from a file on standard input"},
        {"the_file_named_dash", "./-", std::string("piped image"), "the file named -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(path("out.img").c_str());
        run_options opts;
        if (c.piped)
            opts.stdin_data = *c.piped;
        else
            opts.stdin_from = path("a.bin");
        run_result r = torquell({"-i", c.input, "-o", "out.img", "-d", "d", "-s", "fw"}, opts);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block(c.payload, "d", 0));
        EXPECT_EQ(read_file(path("-")), "the file named -");
    }

    // A file on standard input that was partly read already: the rest, as cat
    // would take it.
    remove(path("out.img").c_str());
    run_result r =
        run_program("/bin/sh",
                    {"-c", "{ dd bs=5 count=1 of=/dev/null status=none; \"$0\" -i - -o out.img -d d -s fw; } < a.bin",
                     k_torquell_bin},
                    dir_);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block("a file on standard input", "d", 0));

    // The container itself on standard input is refused, as under its name.
    const std::string before = out_bytes();
    run_options from_container;
    from_container.stdin_from = path("out.img");
    r = torquell({"-i", "-", "-o", "out.img", "-d", "d", "-s", "fw"}, from_container);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: input and output image file are the same file: out.img\n");
    EXPECT_EQ(r.err, "torquell: out.img: the input and the output are the same file\n");
    EXPECT_TRUE(out_bytes() == before);
}

TEST_F(container, the_new_file_honours_the_umask)
{
    write_file(path("a.bin"), "image");
    ASSERT_EQ(pack("a.bin", "d", "fw").status, 0);
    struct stat st;
    ASSERT_EQ(stat(path("out.img").c_str(), &st), 0);
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

}  // namespace
