// torquell-dump -m: a container checked against the manifest it was built
// from, from a file and from a pipe.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

// Builds containers block by block in memory and checks what -m says of them against a manifest
// written as JSON text. The fixture keeps that manifest and the blocks that fit it side by side;
// the table tests alter a block, the order or the header and hand the joined bytes to check(),
// which runs the reader on a file and on a pipe and wants the same answer from both.
// first_problem() derives the expected standard error from the expected standard output. Other
// tests deal with refused threads, a manifest from a pipe, one changed between its readings, and
// manifests or options that cannot be used.
class against_manifest : public scratch_test {
protected:
    // The images the manifest describes, and the container it stands for.
    const std::string boot = pattern_bytes(5000, 1), kernel = pattern_bytes(70000, 2), spare = pattern_bytes(300, 3);
    // Large enough that its hashing goes to threads of its own.
    const std::string rootfs = pattern_bytes(5 * 1024 * 1024, 4);

    // signature is the whole JSON member, name and quotes included, so that a caller can swap it.
    // The entries show an offset as a hex string, as a number, negative and left out. Only
    // spare.bin has no sha256, so it is the one whose payload is compared with its file.
    std::string manifest_text(const std::string& signature = R"("signature": "board-7")") const
    {
        return R"({
  "format": 1,
  )" + signature +
               R"(,
  "blocks": [
    {"file": "boot.bin", "devname": "mmcblk0boot0", "offset": "0x400", "sha256": ")" +
               sha256_hex(boot) + R"("},
    {"file": "kernel.bin", "devname": "nand0", "offset": 2097152, "byte_order": "big", "sha256": ")" +
               sha256_hex(kernel) + R"("},
    {"file": "spare.bin", "devname": "spare", "offset": -1},
    {"file": "rootfs.bin", "devname": "mmcblk0p2", "sha256": ")" +
               sha256_hex(rootfs) + R"("}
  ]
})";
    }

    // Blocks 1 to 4 say in bytes what manifest_text() says in JSON, so a change to one needs the
    // same change in the other. 2097152 is 0x200000, block 2 alone is big-endian, and block 4 has
    // offset 0 because its entry gives none.
    std::string block_1() const { return expect_block(boot, "mmcblk0boot0", 0x400); }
    std::string block_2() const { return expect_block(kernel, "nand0", 0x200000, true); }
    std::string block_3() const { return expect_block(spare, "spare", -1); }
    std::string block_4() const { return expect_block(rootfs, "mmcblk0p2", 0); }
    std::string head() const { return expect_image_header("board-7"); }

    void SetUp() override
    {
        scratch_test::SetUp();
        // The entries in m.json give no sizes, so the reader needs the images themselves: for
        // their sizes and, with spare.bin, for the bytes to compare.
        write_file(path("boot.bin"), boot);
        write_file(path("kernel.bin"), kernel);
        write_file(path("spare.bin"), spare);
        write_file(path("rootfs.bin"), rootfs);
        write_file(path("m.json"), manifest_text());
    }

    // Runs -m on the container bytes, from a file and from a pipe, which
    // must say the same; returns the file's run.
    run_result check(const std::string& bytes, const std::string& manifest = "m.json") const
    {
        // Replaces the fw.img of the call before, so a loop can call this again and again.
        write_file(path("fw.img"), bytes);
        run_result file = dump({"-m", manifest, "fw.img"});
        run_result piped = dump_pipe({"-m", manifest}, bytes);
        EXPECT_EQ(piped.status, file.status);
        EXPECT_EQ(piped.out, file.out);
        // The same reason, against the container as it was named.
        const std::string named = "torquell-dump: fw.img: ";
        // True when the message starts with the container's name, which for a pipe becomes "-".
        // Otherwise, as with the empty text of a match, both runs must say exactly the same.
        if (file.err.rfind(named, 0) == 0)
            EXPECT_EQ(piped.err, "torquell-dump: -: " + file.err.substr(named.size()));
        else
            EXPECT_EQ(piped.err, file.err);
        return file;
    }

    // What standard error says of a container whose check printed the
    // problem lines out: the first, and how many more.
    static std::string first_problem(const std::string& out)
    {
        // Each problem ends in one newline, so the newlines count the problems. Ten lines give
        // "(and 9 more problems)", two give the singular "(and 1 more problem)", and one gives
        // nothing extra.
        const size_t n = static_cast<size_t>(std::count(out.begin(), out.end(), '\n'));
        // out must hold a problem line: substr throws std::out_of_range on a text shorter than the
        // 9 characters skipped.
        const std::string first = out.substr(9, out.find('\n') - 9);  // after "problem: "
        return "torquell-dump: fw.img: " + first +
               (n == 1 ? "" : " (and " + std::to_string(n - 1) + (n == 2 ? " more problem)" : " more problems)")) +
               "\n";
    }
};

TEST_F(against_manifest, the_container_built_from_it_matches)
{
    const std::string right = head() + block_1() + block_2() + block_3() + block_4();
    run_result r = check(right);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "4 blocks match the manifest\n");
    EXPECT_EQ(r.err, "");

    // The packer's own build from the manifest, byte for byte the same.
    ASSERT_EQ(torquell({"--manifest", "m.json", "-o", "built.img"}).status, 0);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print more than 5 MiB of bytes.
    EXPECT_TRUE(read_file(path("built.img")) == right);

    // Files are found from the manifest's folder, wherever it is run from.
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    // Moved and not copied, so a reader that looked in the folder it runs from would find none of
    // them.
    for (const char* f : {"boot.bin", "kernel.bin", "spare.bin", "rootfs.bin"})
        ASSERT_EQ(rename(path(f).c_str(), path(std::string("sub/") + f).c_str()), 0);
    write_file(path("sub/m.json"), manifest_text());
    r = check(right, "sub/m.json");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4 blocks match the manifest\n");
}

TEST_F(against_manifest, every_difference_is_a_problem_line)
{
    // Positions count from the start of the container: 36 + 60 + 5000 = 5096 for block 2, and 60 +
    // 70000 more, 75156, for block 3.
    const std::string p2 = std::to_string(36 + block_1().size());
    const std::string p3 = std::to_string(36 + block_1().size() + block_2().size());
    std::string tampered_kernel = kernel;
    tampered_kernel[1234] ^= 0x20;
    std::string tampered_spare = spare;
    // The last of its 300 bytes, which a comparison that stopped early would miss.
    tampered_spare[299] ^= 0x01;
    std::string bad_digest = head() + block_1() + block_2() + block_3() + block_4();
    // Byte 7 of block 3's payload, behind its 60-byte header: 75156 + 67 = 75223. The stored
    // digest stays, so two problems are due, the digest and the difference from the file.
    bad_digest[std::stoul(p3) + 60 + 7] ^= 1;
    const std::string kernel_sha = sha256_hex(kernel);
    // Blocks are matched by place, not by devname: swapping the first two gives five problems for
    // each, while a missing or extra block gives just the count. A torn block is told but not
    // counted: 100 bytes of block 2 are its 60-byte header and 40 of the 70000 promised, which
    // leaves 1 block. The devname with a zero inside is built with its length, 7, since a plain C
    // string would end at the zero.
    const struct {
        const char* name;
        std::string bytes;
        std::string out;
    } cases[] = {
        {"short", head() + block_1() + block_2(), "problem: the container holds 2 blocks, the manifest 4\n"},
        {"one_more", head() + block_1() + block_2() + block_3() + block_4() + block_3(),
         "problem: the container holds 5 blocks, the manifest 4\n"},
        {"reordered", head() + block_2() + block_1() + block_3() + block_4(),
         "problem: block 1: devname \"nand0\", the manifest says \"mmcblk0boot0\"\n"
         "problem: block 1: byte order big, the manifest says little\n"
         "problem: block 1: offset 2097152, the manifest says 1024\n"
         "problem: block 1: size 70000, the manifest's file boot.bin holds 5000\n"
         "problem: block 1: sha256 " +
             kernel_sha + ", the manifest says " + sha256_hex(boot) +
             "\n"
             "problem: block 2: devname \"mmcblk0boot0\", the manifest says \"nand0\"\n"
             "problem: block 2: byte order little, the manifest says big\n"
             "problem: block 2: offset 1024, the manifest says 2097152\n"
             "problem: block 2: size 5000, the manifest's file kernel.bin holds 70000\n"
             "problem: block 2: sha256 " +
             sha256_hex(boot) + ", the manifest says " + kernel_sha + "\n"},
        {"another_offset", head() + expect_block(boot, "mmcblk0boot0", 0x800) + block_2() + block_3() + block_4(),
         "problem: block 1: offset 2048, the manifest says 1024\n"},
        {"another_byte_order", head() + block_1() + expect_block(kernel, "nand0", 0x200000) + block_3() + block_4(),
         "problem: block 2: byte order little, the manifest says big\n"},
        // Its MD5 recomputed, so that the container is whole in itself.
        {"payload_changed_with_its_digest",
         head() + block_1() + expect_block(tampered_kernel, "nand0", 0x200000, true) + block_3() + block_4(),
         "problem: block 2: sha256 " + sha256_hex(tampered_kernel) + ", the manifest says " + kernel_sha + "\n"},
        // Without a sha256 in the manifest, the payload is compared with its file.
        {"payload_damaged_without_a_sha256", bad_digest,
         "problem: block 3 at position " + p3 +
             ": digest does not match\n"
             "problem: block 3: payload differs from the manifest's file spare.bin at byte 7\n"},
        {"payload_changed_with_its_digest_without_a_sha256",
         head() + block_1() + block_2() + expect_block(tampered_spare, "spare", -1) + block_4(),
         "problem: block 3: payload differs from the manifest's file spare.bin at byte 299\n"},
        {"a_devname_with_bytes_after_a_zero",
         head() + block_1() + block_2() + expect_block(spare, std::string("spare\0x", 7), -1) + block_4(),
         "problem: block 3: devname \"spare\\x00x\", the manifest says \"spare\"\n"},
        {"another_signature", expect_image_header("board-8") + block_1() + block_2() + block_3() + block_4(),
         "problem: the container's signature is \"board-8\", the manifest says \"board-7\"\n"},
        {"torn", head() + block_1() + block_2().substr(0, 100),
         "problem: block 2 at position " + p2 +
             " is torn: its header promises 70000 bytes, 40 remain\n"
             "problem: the container holds 1 block, the manifest 4\n"},
        {"not_a_container", "not a container",
         "problem: not a container: 15 bytes are too few for an image header\n"
         "problem: the container holds 0 blocks, the manifest 4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = check(c.bytes);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, first_problem(c.out));
    }

    // The payload changed with its MD5: whole for the listing, not for -m.
    write_file(path("fw.img"),
               head() + block_1() + expect_block(tampered_kernel, "nand0", 0x200000, true) + block_3() + block_4());
    run_result listing = dump({"fw.img"});
    EXPECT_EQ(listing.status, 0);
    EXPECT_NE(listing.out.find("4 blocks, all digests match\n"), std::string::npos) << listing.out;
}

// A manifest that gives each block's size and SHA-256 needs none of its
// files: on a device, the container and the manifest are all there is.
TEST_F(against_manifest, the_manifest_alone_is_enough_with_sizes_and_sha256)
{
    // Both members are needed for this: a size without a sha256 still sends the reader to the
    // file, as trouble_exits_2 shows.
    const std::string alone = R"({"format": 1, "signature": "board-7", "blocks": [
    {"file": "boot.bin", "devname": "mmcblk0boot0", "offset": "0x400", "size": 5000, "sha256": ")" +
                              sha256_hex(boot) + R"("},
    {"file": "kernel.bin", "devname": "nand0", "offset": 2097152, "byte_order": "big", "size": 70000, "sha256": ")" +
                              sha256_hex(kernel) + R"("}]})";
    write_file(path("alone.json"), alone);
    // With the images gone, a run that tried to open one would end in "No such file or directory"
    // instead of an answer.
    for (const char* f : {"boot.bin", "kernel.bin"})
        ASSERT_EQ(remove(path(f).c_str()), 0);
    std::string tampered = kernel;
    // The last of the 70000 bytes, so the hash has to cover the payload to its end.
    tampered[69999] = static_cast<char>(tampered[69999] ^ 0x80);
    // A wrong size is told beside the wrong SHA-256, not in place of it. The line reads "the
    // manifest says 70000" because the size stands in the manifest; where it is taken from the
    // image, the line names that file and what it holds.
    const struct {
        const char* name;
        std::string bytes;
        int status;
        std::string out;
    } cases[] = {
        {"matches", head() + block_1() + block_2(), 0, "2 blocks match the manifest\n"},
        // Its MD5 recomputed: only the SHA-256 can tell.
        {"payload_changed_with_its_digest", head() + block_1() + expect_block(tampered, "nand0", 0x200000, true), 1,
         "problem: block 2: sha256 " + sha256_hex(tampered) + ", the manifest says " + sha256_hex(kernel) + "\n"},
        {"another_size", head() + block_1() + expect_block(kernel.substr(1), "nand0", 0x200000, true), 1,
         "problem: block 2: size 69999, the manifest says 70000\n"
         "problem: block 2: sha256 " +
             sha256_hex(kernel.substr(1)) + ", the manifest says " + sha256_hex(kernel) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = check(c.bytes, "alone.json");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // first_problem() cuts at a fixed place in a problem line, so it is not called for the row
        // that matches.
        EXPECT_EQ(r.err, c.status == 0 ? "" : first_problem(c.out));
    }
}

// Payloads of one chunk and of several, from a pipe where those of more than
// one chunk are hashed and compared on threads beside the reader, and from a
// file: a change anywhere in one is told as from a file.
TEST_F(against_manifest, long_payloads_changed_anywhere)
{
    // The sizes and positions below are counted in this unit. If the reader's own chunk changes,
    // this has to follow, or the rows no longer fall on the edges they are named for.
    const size_t chunk = 64 * 1024;
    // Exactly one chunk of 65536 bytes; 327685 bytes, five chunks and a last one of 5 bytes;
    // 400000, six chunks and 6784 bytes; and 524288, which ends on a chunk's edge.
    const std::string one = pattern_bytes(chunk, 21), several = pattern_bytes(5 * chunk + 5, 22),
                      unhashed = pattern_bytes(400000, 23), eight = pattern_bytes(8 * chunk, 24);
    write_file(path("one.bin"), one);
    write_file(path("several.bin"), several);
    write_file(path("unhashed.bin"), unhashed);
    write_file(path("eight.bin"), eight);
    write_file(path("long.json"), R"({"format": 1, "signature": "board-7", "blocks": [
    {"file": "one.bin", "devname": "one", "sha256": ")" +
                                      sha256_hex(one) + R"("},
    {"file": "several.bin", "devname": "several", "sha256": ")" +
                                      sha256_hex(several) + R"("},
    {"file": "unhashed.bin", "devname": "unhashed"},
    {"file": "eight.bin", "devname": "eight", "byte_order": "big", "sha256": ")" +
                                      sha256_hex(eight) + R"("}]})");
    // p with its byte at changed.
    const auto changed = [](std::string p, size_t at) {
        // p is a copy, so the payloads stay whole for the other rows. The index is not checked: at
        // must be below the size.
        p[at] = static_cast<char>(p[at] ^ 0x40);
        return p;
    };
    const std::string b1 = expect_block(one, "one", 0), b2 = expect_block(several, "several", 0),
                      b3 = expect_block(unhashed, "unhashed", 0), b4 = expect_block(eight, "eight", 0, true);
    // A payload changed under its header's digest.
    std::string b2_damaged = b2;
    // Payload byte 3 * 65536 + 1 = 196609, in the fourth chunk, behind the 60-byte header. The
    // mask is the one changed() uses, so the SHA-256 expected for this row can be taken from
    // changed(several, 3 * chunk + 1).
    b2_damaged[60 + 3 * chunk + 1] ^= 0x40;
    // The changes fall on the last byte of a single chunk, the last byte of a 5-byte final chunk,
    // one in the middle, one in the second chunk of the payload compared with its file (123456 -
    // 65536 = 57920) and the first byte of the last block.
    const struct {
        const char* name;
        std::string bytes;
        std::string out;
    } cases[] = {
        {"matches", head() + b1 + b2 + b3 + b4, "4 blocks match the manifest\n"},
        {"one_chunk_at_its_end", head() + expect_block(changed(one, chunk - 1), "one", 0) + b2 + b3 + b4,
         "problem: block 1: sha256 " + sha256_hex(changed(one, chunk - 1)) + ", the manifest says " + sha256_hex(one) +
             "\n"},
        {"several_chunks_in_the_last",
         head() + b1 + expect_block(changed(several, 5 * chunk + 4), "several", 0) + b3 + b4,
         "problem: block 2: sha256 " + sha256_hex(changed(several, 5 * chunk + 4)) + ", the manifest says " +
             sha256_hex(several) + "\n"},
        {"several_chunks_under_its_digest", head() + b1 + b2_damaged + b3 + b4,
         "problem: block 2 at position " + std::to_string(36 + b1.size()) +
             ": digest does not match\n"
             "problem: block 2: sha256 " +
             sha256_hex(changed(several, 3 * chunk + 1)) + ", the manifest says " + sha256_hex(several) + "\n"},
        {"compared_with_its_file", head() + b1 + b2 + expect_block(changed(unhashed, 123456), "unhashed", 0) + b4,
         "problem: block 3: payload differs from the manifest's file unhashed.bin at byte 123456\n"},
        {"eight_chunks_at_the_first_byte", head() + b1 + b2 + b3 + expect_block(changed(eight, 0), "eight", 0, true),
         "problem: block 4: sha256 " + sha256_hex(changed(eight, 0)) + ", the manifest says " + sha256_hex(eight) +
             "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = check(c.bytes, "long.json");
        // The status follows from the expected text: 1 when it starts with a problem line, 0 for
        // the row that matches.
        EXPECT_EQ(r.status, c.out.rfind("problem", 0) == 0 ? 1 : 0);
        EXPECT_EQ(r.out, c.out);
    }
}

// Where the threads that hash beside the reader cannot be started, neither
// of them or only the second, the reader hashes as it reads: the same
// answers. strace fails the calls that start threads.
TEST_F(against_manifest, from_a_pipe_without_threads_the_answers_are_the_same)
{
    if (!have_strace())
        GTEST_SKIP() << "strace not found: no threads can be refused (Debian package strace)";
    std::string damaged = head() + block_1() + block_2() + block_3() + block_4();
    // Falls inside rootfs, the last block and the one long enough for threads. Its header keeps
    // the old digest, so the digest and the SHA-256 are both wrong.
    damaged[damaged.size() - 1000] ^= 1;
    const struct {
        const char* name;
        std::string bytes;
        int status;
    } containers[] = {
        {"whole", head() + block_1() + block_2() + block_3() + block_4(), 0},
        {"a_long_payload_changed", damaged, 1},
    };
    run_options opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
    for (const auto& c : containers) {
        SCOPED_TRACE(c.name);
        opts.stdin_data = c.bytes;
        // This run without strace is the measure for the others: neither tracing nor a refused
        // thread may change the status or the output.
        const run_result plain = run_program(k_dump_bin, {"-m", "m.json", "-"}, dir_, opts);
        EXPECT_EQ(plain.status, c.status);
        // Both threads start when they can.
        const std::string trace = path("trace");
        // -f follows the threads, and -o keeps strace's own lines out of the standard error that
        // is compared below. Both clone and clone3 are named because the C library decides which
        // of them starts a thread.
        const run_result traced = run_program(
            "/usr/bin/strace", {"-f", "-qq", "-o", trace, "-e", "trace=clone,clone3", k_dump_bin, "-m", "m.json", "-"},
            dir_, opts);
        EXPECT_EQ(traced.status, plain.status);
        EXPECT_EQ(traced.out, plain.out);
        const std::string calls = read_file(trace);
        // Two calls logged stand for the two threads. Without this check, the refusals below would
        // also pass on a reader that starts no thread at all and so has nothing to refuse.
        EXPECT_GE(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;  // a sanitizer may start one more
        // With nothing appended, strace fails each of these calls; ":when=2" fails the second
        // alone, so that one thread is already running when the other cannot start. EAGAIN is also
        // what a real shortage of threads gives.
        for (const char* when : {"", ":when=2"}) {
            SCOPED_TRACE(*when ? "the second refused" : "every one refused");
            const run_result r =
                run_program("/usr/bin/strace",
                            {"-f", "-qq", "-o", "/dev/null", "-e", "trace=clone,clone3", "-e",
                             std::string("inject=clone,clone3:error=EAGAIN") + when, k_dump_bin, "-m", "m.json", "-"},
                            dir_, opts);
            EXPECT_EQ(r.status, plain.status);
            EXPECT_EQ(r.out, plain.out);
            EXPECT_EQ(r.err, traced.err);  // under the name strace starts it by
        }
    }
}

// A manifest that cannot be read twice, from a pipe, is held in memory.
TEST_F(against_manifest, a_manifest_from_a_pipe)
{
    write_file(path("fw.img"), head() + block_1() + block_2() + block_3() + block_4());
    // Named here, so that its files are found here.
    ASSERT_EQ(symlink("/dev/stdin", path("m.pipe").c_str()), 0);
    run_options opts;
    // Standard input carries the manifest here, so the container has to come from a file.
    opts.stdin_data = manifest_text();
    run_result r = run_program(k_dump_bin, {"-m", "m.pipe", "fw.img"}, dir_, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "4 blocks match the manifest\n");
    // Now the manifest is what differs, so the two names stand the other way round than in the row
    // another_signature. The manifest could be read, so this is a mismatch, 1, and not trouble, 2.
    opts.stdin_data = manifest_text(R"("signature": "board-8")");
    r = run_program(k_dump_bin, {"-m", "m.pipe", "fw.img"}, dir_, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "problem: the container's signature is \"board-7\", the manifest says \"board-8\"\n");
}

// The manifest is read twice: whole first, then its blocks as the container's
// come. Changed in between, it is not trusted half old, half new.
TEST_F(against_manifest, a_manifest_changed_between_its_readings_is_trouble)
{
    ASSERT_EQ(mkfifo(path("fw.fifo").c_str(), 0644), 0);
    // Started before the fifo is opened here: opening it for writing waits until a reader has
    // opened it too, so in the other order the test would wait for good.
    const pid_t pid = spawn_program(k_dump_bin, {"-m", "m.json", "fw.fifo"}, dir_, path("out.txt"));
    // The reader opens the container once it has read the manifest whole;
    // its blocks are read again only once the container's come.
    const int fifo = open(path("fw.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fifo, 0);
    std::string text = manifest_text();
    // mmcblk0boot0 has 12 characters, so index 11 is its last 0 and the name becomes mmcblk0boot1.
    // The length stays the same and the JSON stays valid, so neither of these gives the change
    // away.
    text[text.find("mmcblk0boot0") + 11] = '1';
    // Opened without O_TRUNC and written over in place, so the reader never meets an emptied file,
    // and a descriptor it still holds sees the new text.
    const int m = open(path("m.json").c_str(), O_WRONLY);
    ASSERT_GE(m, 0);
    ASSERT_EQ(pwrite(m, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(m);
    const std::string bytes = head() + block_1() + block_2() + block_3() + block_4();
    // More than 5 MiB is far beyond what a pipe holds, so the full count comes back only if the
    // reader goes on taking bytes almost to the end.
    ASSERT_EQ(write(fifo, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Gives the reader its end of file. This has to come before the wait, or a reader still
    // wanting more bytes and this test would wait for each other.
    close(fifo);
    const run_result r = wait_program(pid);
    // A manifest that changed is trouble, 2, not a container that differs, 1, and the output may
    // not claim a match either.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(path("out.txt")).find("match"), std::string::npos) << read_file(path("out.txt"));
}

TEST_F(against_manifest, a_size_that_reads_both_ways_takes_the_manifests_byte_order)
{
    // An empty payload's size tells no byte order; its offset, read the
    // manifest's way, still has to be the manifest's.
    write_file(path("empty.bin"), "");
    write_file(path("e.json"), R"({"format": 1, "signature": "s", "blocks": [
        {"file": "empty.bin", "devname": "e", "offset": 1, "byte_order": "big"}]})");
    // Big-endian, the offset 1 is stored as 00 00 00 01 and read back as 1.
    run_result r = check(expect_image_header("s") + expect_block("", "e", 1, true), "e.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1 block matches the manifest\n");
    // Little-endian, 1 is stored as 01 00 00 00, which the manifest's big-endian reading turns
    // into 0x01000000, 16777216. No byte order problem is told, since a size of four zero bytes
    // has no order to disagree with.
    r = check(expect_image_header("s") + expect_block("", "e", 1), "e.json");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "problem: block 1: offset 16777216, the manifest says 1\n");
}

TEST_F(against_manifest, trouble_exits_2)
{
    // This container matches m.json, so the trouble in the rows that read it comes from their
    // manifest or options.
    write_file(path("fw.img"), head() + block_1() + block_2() + block_3() + block_4());
    write_file(path("broken.json"), "{\"format\": 1,");
    write_file(path("unknown.json"),
               R"({"format": 1, "signature": "s", "blocks": [{"file": "boot.bin", "devname": "d", "colour": 1}]})");
    write_file(path("gone.json"), R"({"format": 1, "signature": "s", "blocks": [{"file": "boot.bin", "devname": "d"},
        {"file": "gone.bin", "devname": "d"}]})");
    // The JSON takes 45 characters, so the zero byte is at column 46. It is added as a char
    // because inside a C string it would end the text, and neither it nor the x would reach the
    // file.
    write_file(path("trailing.json"), std::string(R"({"format": 1, "signature": "s", "blocks": []})") + '\0' + "x");
    // The first of these brackets is at column 53 and is already the fourth level, after {, [ and
    // {. Level 17 therefore comes at column 66, where the reader must stop; one that called itself
    // for each of a million brackets could run out of stack.
    write_file(path("deep.json"),
               R"({"format": 1, "signature": "s", "blocks": [{"file": )" + std::string(1000000, '['));
    write_file(path("sized.json"), R"({"format": 1, "signature": "s", "blocks": [
        {"file": "boot.bin", "devname": "d", "size": 4999}]})");
    // The same size as in sized.json, but with no file to hold it against: without a sha256 the
    // size alone does not do.
    write_file(path("sized_gone.json"), R"({"format": 1, "signature": "s", "blocks": [
        {"file": "gone.bin", "devname": "d", "size": 4999}]})");
    ASSERT_EQ(mkdir(path("folder.bin").c_str(), 0755), 0);
    write_file(path("folder.json"),
               R"({"format": 1, "signature": "s", "blocks": [{"file": "folder.bin", "devname": "d"}]})");
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string err;  // its start
    } cases[] = {
        {"no_manifest",
         {"-m", "missing.json", "fw.img"},
         "torquell-dump: missing.json: failed to read manifest file: No such file or directory\n"},
        {"broken_json", {"-m", "broken.json", "fw.img"}, "torquell-dump: broken.json: invalid manifest file: "},
        {"unknown_member",
         {"-m", "unknown.json", "fw.img"},
         "torquell-dump: unknown.json: invalid manifest file: block 1: \"colour\": unknown member\n"},
        {"missing_file",
         {"-m", "gone.json", "fw.img"},
         "torquell-dump: gone.json: block 2: \"file\": gone.bin: No such file or directory\n"},
        // A size without a sha256 is the file's, which it must match.
        {"size_not_the_files",
         {"-m", "sized.json", "fw.img"},
         "torquell-dump: sized.json: block 1: \"size\": 4999, the manifest's file boot.bin holds 5000\n"},
        {"size_without_its_file",
         {"-m", "sized_gone.json", "fw.img"},
         "torquell-dump: sized_gone.json: block 1: \"file\": gone.bin: No such file or directory\n"},
        {"folder_for_a_file",
         {"-m", "folder.json", "fw.img"},
         "torquell-dump: folder.json: block 1: \"file\": folder.bin: not a regular file\n"},
        {"bytes_after_the_json",
         {"-m", "trailing.json", "fw.img"},
         "torquell-dump: trailing.json: invalid manifest file: parse error at line 1, column 46: bytes after the "
         "JSON value\n"},
        {"nesting_too_deep",
         {"-m", "deep.json", "fw.img"},
         "torquell-dump: deep.json: invalid manifest file: parse error at line 1, column 66: nested deeper than 16 "
         "levels\n"},
        {"no_container", {"-m", "m.json", "missing.img"}, "torquell-dump: missing.img: No such file or directory\n"},
        {"with_json", {"-j", "-m", "m.json", "fw.img"}, "torquell-dump: -m goes with no other option\n"},
        {"with_extract",
         {"-m", "m.json", "-x", "1", "-o", "p.bin", "fw.img"},
         "torquell-dump: -m goes with no other option\n"},
        {"empty_manifest_name", {"-m", "", "fw.img"}, "torquell-dump: -m takes a manifest file\n"},
        {"no_argument", {"fw.img", "-m"}, "torquell-dump: option requires an argument -- 'm'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = dump(c.args);
        EXPECT_EQ(r.status, 2);
        // Even where the container itself can be read, nothing is printed about it once the
        // manifest or the options have failed.
        EXPECT_EQ(r.out, "");
        // Compares the start only, as the row broken_json leaves the parser's own words open.
        // substr() from 0 takes a shorter text whole, so a short message fails the comparison and
        // does not throw.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        // The row with_extract names p.bin as its destination; options that are refused together
        // must not have created it.
        EXPECT_FALSE(file_exists(path("p.bin")));
    }
}

}  // namespace
