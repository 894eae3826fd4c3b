// Nothing lost, nothing torn: failing writes, oversized, unseekable and
// shared inputs, outputs that are not files, signals and concurrent runs.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace {

class safety : public scratch_test {
protected:
    // Tests edit the returned list by position: index 1 is the input and index 3 the output name.
    // Options may be appended, but these entries must keep their places.
    std::vector<std::string> pack_args(const std::string& input, const std::string& dev = "d")
    {
        return {"-i", input, "-o", "out.img", "-d", dev, "-s", "fw"};
    }
    std::string out_bytes() const { return read_file(path("out.img")); }
    off_t out_size() const
    {
        // A missing file gives -1, which differs from an empty one and also keeps the polling in
        // stopped_mid_copy going, since it is below any size waited for.
        struct stat st;
        return stat(path("out.img").c_str(), &st) == 0 ? st.st_size : -1;
    }
};

// The tail is the system's text for EFBIG, the error a write past the file size limit gets when
// SIGXFSZ is ignored.
const std::string k_write_failed =
    "ERROR: failed to write output image file: out.img: File too large\n";

TEST_F(safety, a_failed_write_on_a_new_or_replaced_container_changes_nothing)
{
    const std::string payload = pattern_bytes(300 * 1024);
    write_file(path("a.bin"), payload);
    // A container is a 36-byte image header followed by blocks, each a 60-byte header and its
    // payload. Here that makes 36 + 60 + 307200 = 307296 bytes.
    const size_t whole = 36 + 60 + payload.size();
    // The limits stop the write inside the image header, right after it, inside the block header
    // (bytes 36 to 95), inside the payload, and one byte short of the end.
    const uint64_t limits[] = {20, 36, 60, 36 + 60 + 100000, whole - 1};
    // The old file of a replacement: another signature, or anything under -c.
    const std::string old_container = expect_image_header("old") + expect_block("old", "d", 0);
    // An empty before means that no output exists. The last entry has the signature the run asks
    // for, so it is -c alone that makes the run replace it instead of appending.
    const struct {
        const char* name;
        std::optional<std::string> before;
        bool clean;
    } outputs[] = {
        {"new", std::nullopt, false},
        {"other_signature", old_container, false},
        {"clean", expect_image_header("fw") + expect_block("kept", "d", 0), true},
    };
    for (const auto& o : outputs) {
        for (uint64_t limit : limits) {
            SCOPED_TRACE(std::string(o.name) + " " + std::to_string(limit));
            remove(path("out.img").c_str());
            if (o.before)
                write_file(path("out.img"), *o.before);
            run_options opts;
            opts.file_size_limit = limit;
            std::vector<std::string> args = pack_args("a.bin");
            if (o.clean)
                args.push_back("-c");
            run_result r = torquell(args, opts);
            // A run that ends with -1 is seen as 255, because an exit status keeps only the low
            // eight bits.
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, k_write_failed);
            if (o.before)
                EXPECT_TRUE(out_bytes() == *o.before);
            else
                EXPECT_FALSE(file_exists(path("out.img")));
            // No stray file is left behind in the folder.
            std::vector<std::string> expected = {"a.bin"};
            if (o.before)
                expected.push_back("out.img");
            // The vectors are compared in order, so the expected names are listed alphabetically.
            // A temporary file left by the failed run would show up as an extra name.
            EXPECT_EQ(names_in(dir_), expected);
        }
    }
}

TEST_F(safety, a_failed_write_on_a_reused_container_restores_its_bytes)
{
    write_file(path("a.bin"), "first image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = out_bytes();
    const std::string payload = pattern_bytes(200 * 1024, 7);
    write_file(path("b.bin"), payload);
    // The first container has 36 + 60 + 11 = 107 bytes, so the full result would have 107 + 60 +
    // 204800 = 204967. The limits below count from those 107 bytes.
    const uint64_t whole = before.size() + 60 + payload.size();
    // Small payload: everything sits in the stream's buffer until the final
    // flush, which is where the failure shows.
    write_file(path("small.bin"), "tiny");
    const struct {
        const char* name;
        const char* input;
        uint64_t limit;
    } cases[] = {
        {"at_the_old_end", "b.bin", before.size()},
        {"inside_block_header", "b.bin", before.size() + 30},
        {"inside_payload", "b.bin", before.size() + 60 + 70000},
        {"last_byte_missing", "b.bin", whole - 1},
        {"final_flush", "small.bin", before.size() + 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_options opts;
        opts.file_size_limit = c.limit;
        run_result r = torquell(pack_args(c.input), opts);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, k_write_failed);
        // This check also sets up the next case: the file is not rewritten between cases, so each
        // one relies on the previous failure having put back exactly these bytes.
        EXPECT_EQ(out_bytes(), before);
    }
    // And the container still takes a block afterwards.
    ASSERT_EQ(torquell(pack_args("b.bin")).status, 0);
    EXPECT_EQ(out_bytes(), before + expect_block(payload, "d", 0));
}

TEST_F(safety, a_file_size_limit_that_kills_the_run_still_restores_the_output)
{
    // Without SIGXFSZ ignored, passing the limit ends the process at once.
    write_file(path("a.bin"), "first image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = out_bytes();
    write_file(path("b.bin"), pattern_bytes(300 * 1024, 2));
    // With 107 bytes already there, the first limit stops the very first added byte, and the
    // second, 100167, lets the block header and 100000 payload bytes through.
    for (uint64_t limit : {uint64_t{before.size()}, uint64_t{before.size() + 60 + 100000}}) {
        SCOPED_TRACE(limit);
        run_options opts;
        opts.file_size_limit = limit;
        opts.sigxfsz_default = true;
        run_result r = torquell(pack_args("b.bin"), opts);
        // The run must undo its append and still die of the signal, so that its parent sees the
        // real cause and not an ordinary exit.
        EXPECT_EQ(r.signal, SIGXFSZ);
        EXPECT_EQ(out_bytes(), before);
    }
}

TEST_F(safety, an_input_of_4_gib_or_more_is_refused_before_its_block)
{
    int fd = open(path("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 4 GiB is the first size that does not fit the 32-bit size field of a block header, the one
    // blocks_of reads at bytes 4 to 7.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);  // sparse: no disk used
    close(fd);
    write_file(path("a.bin"), "kept");

    run_result r = torquell(pack_args("big.bin"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: input image file is too large: big.bin\n");
    EXPECT_FALSE(file_exists(path("out.img")));

    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = out_bytes();
    std::vector<std::string> args = pack_args("big.bin");
    // With -v the output must still be the error line alone, so the size is checked before any
    // trace is printed.
    args.push_back("-v");
    r = torquell(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: input image file is too large: big.bin\n");
    EXPECT_EQ(out_bytes(), before);
}

TEST_F(safety, input_and_output_as_one_file_are_refused_untouched)
{
    write_file(path("a.bin"), "image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = out_bytes();
    // The two links lead to the same file under other names, so comparing path strings would not
    // find the clash; nor would it for "./out.img".
    ASSERT_EQ(link(path("out.img").c_str(), path("hard.img").c_str()), 0);
    ASSERT_EQ(symlink("out.img", path("soft.img").c_str()), 0);
    for (const char* input : {"out.img", "./out.img", "hard.img", "soft.img"}) {
        // Under -c the run replaces its output, which here is also its input, so the refusal has
        // to cover that way as well as the append.
        for (bool clean : {false, true}) {
            SCOPED_TRACE(std::string(input) + (clean ? " -c" : ""));
            std::vector<std::string> args = pack_args(input);
            args.push_back("-v");
            if (clean)
                args.push_back("-c");
            run_result r = torquell(args);
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "ERROR: input and output image file are the same file: out.img\n");
            EXPECT_EQ(out_bytes(), before);
        }
    }
}

// Standard output or error opened on the container (">>fw.img", through any
// of its names) would take the trace or a message into its bytes: refused,
// with the reason on the other stream, before anything else.
TEST_F(safety, standard_output_or_error_on_the_container_is_refused_untouched)
{
    write_file(path("a.bin"), "image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = out_bytes();
    ASSERT_EQ(symlink("out.img", path("soft.img").c_str()), 0);
    const std::string on_stdout = "ERROR: standard output is the output image file: out.img\n";
    // The redirected stream does not reach the captured text, so its expected value is empty. The
    // second case names an input that does not exist and still expects the message about the
    // stream, as that check comes first. In the last case neither stream can carry a message and
    // only the status tells.
    const struct {
        const char* name;
        const char* redirect;  // after the command, with -o out.img
        const char* input;
        std::string out, err;
    } cases[] = {
        {"trace_into_it", "-v >>out.img", "a.bin", "", on_stdout},
        {"error_into_it", ">>out.img", "missing.bin", "", on_stdout},
        {"through_a_symlink", "-v >>soft.img", "a.bin", "", on_stdout},
        {"messages_into_it", "2>>out.img", "a.bin", "ERROR: standard error is the output image file: out.img\n", ""},
        {"both_into_it", ">>out.img 2>&1", "a.bin", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With sh -c, the first argument after the command becomes $0. The program's path is
        // passed that way and quoted, so the shell does not split it.
        const std::string command = "\"$0\" -i " + std::string(c.input) + " -o out.img -d d -s fw " + c.redirect;
        run_result r = run_program("/bin/sh", {"-c", command, k_torquell_bin}, dir_);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(out_bytes() == before);
    }
}

TEST_F(safety, an_output_that_is_not_a_regular_file_is_never_touched)
{
    write_file(path("a.bin"), "image");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink("fifo", path("link-to-fifo").c_str()), 0);
    std::vector<std::string> outputs = {"fifo", "folder", "link-to-fifo"};
    // Making a device node needs privileges. Where mknod fails, the two device outputs are left
    // out and the test goes on with the others.
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        outputs.push_back("null");
        ASSERT_EQ(symlink("null", path("link-to-null").c_str()), 0);
        outputs.push_back("link-to-null");
    }
    for (const auto& name : outputs) {
        for (bool clean : {false, true}) {
            SCOPED_TRACE(name + (clean ? " -c" : ""));
            // stat follows links, so for a link the target is what gets compared. An unchanged
            // inode, mode and device number show that nothing was replaced by a regular file.
            struct stat before;
            ASSERT_EQ(stat(path(name).c_str(), &before), 0);
            std::vector<std::string> args = {"-i", "a.bin", "-o", name, "-d", "d", "-s", "fw"};
            if (clean)
                args.push_back("-c");
            run_result r = torquell(args);  // a FIFO opened for reading would hang here
            EXPECT_EQ(r.status, 255);
            EXPECT_EQ(r.out, "ERROR: failed to open output image file: " + name + "\n");
            struct stat after;
            ASSERT_EQ(stat(path(name).c_str(), &after), 0);
            EXPECT_EQ(after.st_mode, before.st_mode);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_rdev, before.st_rdev);
        }
    }
}

TEST_F(safety, inputs_that_cannot_be_rewound_are_taken_in_one_pass)
{
    // 3 MiB is 48 chunks of 64 KiB, and the 5 extra bytes make the input end inside a chunk.
    const std::string payload = pattern_bytes(3 * 1024 * 1024 + 5, 3);
    run_options opts;
    opts.stdin_data = payload;
    std::vector<std::string> args = pack_args("/dev/stdin");
    args.push_back("-b");
    run_result r = torquell(args, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block(payload, "d", 0, true));

    // A named FIFO, with its writer in another process.
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    const std::string second = pattern_bytes(100000, 4);
    // Opening a FIFO for writing blocks until a reader opens it, so the writer needs a process of
    // its own while this one starts the packer.
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(path("in.fifo").c_str(), O_WRONLY);
        size_t done = 0;
        // A write may take only part of the data, so the loop goes on from done until everything
        // is handed over or a write fails.
        while (fd >= 0 && done < second.size()) {
            ssize_t n = write(fd, second.data() + done, second.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // The child leaves through _exit so that it does not flush buffers or run exit handlers
        // copied from the test program.
        _exit(done == second.size() ? 0 : 1);
    }
    r = torquell(pack_args("in.fifo"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(wait_program(writer).status, 0);
    // The second run appends to the container the first one made, so both blocks are expected
    // behind a single image header.
    EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block(payload, "d", 0, true) +
                               expect_block(second, "d", 0));
}

TEST_F(safety, a_piped_input_needs_no_room_elsewhere)
{
    // The stream goes straight into the container: no spool, so no TMPDIR.
    run_options opts;
    opts.stdin_data = "data";
    opts.env = {"TMPDIR=" + path("no-such-folder")};
    run_result r = torquell(pack_args("/dev/stdin"), opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(out_bytes(), expect_image_header("fw") + expect_block("data", "d", 0));
}

TEST_F(safety, an_input_that_cannot_be_read_is_an_error_not_an_empty_image)
{
    // A folder can be opened for reading, and only the read fails, with EISDIR. That failure must
    // not be taken for the end of an empty input.
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    run_result r = torquell(pack_args("folder"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to read input image file: folder: Is a directory\n");
    EXPECT_FALSE(file_exists(path("out.img")));
}

// A run killed at any moment before its block is in place leaves the old
// container as it was, or nothing at all for a new one, and no stray file. A
// signal it can catch also takes back what it wrote; after SIGKILL, an
// append leaves an unfinished block that the next append cuts back.
TEST_F(safety, a_run_killed_at_any_moment_leaves_the_container_usable)
{
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    write_file(path("a.bin"), "first image");
    write_file(path("next.bin"), "next image");
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    const std::string next = expect_block("next image", "d", 0);
    const std::string partial = "partial";
    // append adds to an existing container with the same signature, clean replaces it under -c,
    // and fresh starts with no output file.
    enum kind { append, clean, fresh };
    for (kind k : {append, clean, fresh}) {
        for (bool with_payload : {false, true}) {
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
                SCOPED_TRACE(std::string(k == append ? "append" : k == clean ? "clean" : "new") +
                             (with_payload ? " mid-payload " : " waiting for its input ") + strsignal(sig));
                remove(path("out.img").c_str());
                if (k != fresh)
                    write_file(path("out.img"), first);
                std::vector<std::string> args = pack_args("in.fifo");
                if (k == clean)
                    args.push_back("-c");
                pid_t pid = spawn_program(k_torquell_bin, args, dir_);
                int fd = open(path("in.fifo").c_str(), O_WRONLY);  // waits for the run to open it
                ASSERT_GE(fd, 0);
                // An append grows out.img itself. The other two kinds build the container in a
                // file held open in the folder under a path starting with '#', so out.img does not
                // change while they write.
                const std::string held = k == append ? path("out.img") : dir_ + "/#";
                const off_t start = k == append ? static_cast<off_t>(first.size()) : 36;
                // For an append this is 107 + 60 + 7 = 174 bytes, for a new container 36 + 60 + 7
                // = 103.
                const off_t want = start + 60 + static_cast<off_t>(partial.size());
                if (with_payload) {
                    // Wait until the run has reserved its block's slot and
                    // written the partial payload behind it.
                    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
                    // The wait is capped at 5000 rounds of at least 1 ms, so a run that stalls
                    // fails the assertion below instead of hanging the test.
                    for (int i = 0; i < 5000 && size_held(pid, held) < want; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ASSERT_EQ(size_held(pid, held), want);
                } else {
                    // Until its input has bytes to give, a run has nothing
                    // of the output open.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    // A held size of -1 means that the run has no such file open. Both places are
                    // checked, so this covers an append as well as a new container.
                    ASSERT_EQ(size_held(pid, path("out.img")), -1);
                    ASSERT_EQ(size_held(pid, dir_ + "/#"), -1);
                }
                kill(pid, sig);
                run_result r = wait_program(pid);
                // The write end stays open until the run is dead. Closed earlier, it would end the
                // input, and the run could finish its block before the signal took effect.
                close(fd);
                EXPECT_EQ(r.signal, sig);

                std::vector<std::string> names = {"a.bin", "in.fifo", "next.bin"};
                if (k != fresh)
                    names.push_back("out.img");
                EXPECT_EQ(names_in(dir_), names);
                // SIGKILL cannot be caught, so the run gets no chance to cut off what it appended.
                // The other kinds were still writing outside out.img, and without a payload
                // nothing had been written.
                const bool torn = k == append && sig == SIGKILL && with_payload;
                if (k == fresh)
                    EXPECT_FALSE(file_exists(path("out.img")));
                else if (!torn)
                    EXPECT_TRUE(out_bytes() == first);
                else
                    EXPECT_EQ(out_size(), want);

                r = torquell(pack_args("next.bin"));
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, "");
                // After the torn append, the next run reports position 107 and 174 - 107 = 67
                // bytes, the block header and "partial". In the other cases it has nothing to
                // repair and must stay silent.
                EXPECT_EQ(r.err, torn ? "torquell: out.img: removed a torn last block at position " +
                                            std::to_string(first.size()) + " (" +
                                            std::to_string(want - start) + " bytes)\n"
                                      : "");
                EXPECT_TRUE(out_bytes() == (k == fresh ? expect_image_header("fw") : first) + next);
            }
        }
    }
}

// Makes a sparse input of size bytes at path.
void make_sparse(const std::string& path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    // The ASSERT macros return from the function they stand in, so they need one that returns
    // void; a failure ends this helper and not its caller.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// Sets up a container of one block and a large input, and can hold a packing run halfway through
// its append, so that a test can interfere at a known stage.
class mid_copy : public safety {
protected:
    // The size makes the copy last long enough to be caught in the middle, while a sparse file of
    // 128 MiB takes next to no disk.
    static constexpr off_t k_input_size = off_t{128} << 20;

    void SetUp() override
    {
        safety::SetUp();
        write_file(path("a.bin"), "first image");
        ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
        before_ = out_bytes();
        make_sparse(path("big.bin"), k_input_size);
    }

    // Starts a run that packs big.bin and stops it once its block is partly
    // written: the output has passed the new block header but not reached the
    // payload's end. Returns its pid, or -1 when every attempt finished first.
    pid_t stopped_mid_copy()
    {
        const off_t keep = static_cast<off_t>(before_.size());
        const off_t started = keep + 60;
        for (int attempt = 0; attempt < 10; ++attempt) {
            // Standard output goes to a file because the run outlives this function; the test
            // reads its message there after the run has ended.
            pid_t pid = spawn_program(k_torquell_bin, pack_args("big.bin"), dir_, path("stdout"));
            int ws = 0;
            bool exited = false;
            // The loop polls without sleeping, as the copy may be over quickly. A run that exits
            // is reaped by this waitpid, so nothing is left to wait for.
            while (!exited && out_size() <= started)
                exited = waitpid(pid, &ws, WNOHANG) == pid;
            if (!exited) {
                kill(pid, SIGSTOP);
                // The stop takes effect some time after kill returns, so the size is trusted only
                // once waitpid reports it. If the run ended first, the same call reaps it and
                // WIFSTOPPED is false.
                if (waitpid(pid, &ws, WUNTRACED) == pid && WIFSTOPPED(ws)) {
                    off_t now = out_size();
                    // With 107 old bytes, the size must lie strictly between 167 and 167 +
                    // 134217728. At the upper end the payload is complete and there is no middle
                    // left to test.
                    if (now > started && now < started + k_input_size)
                        return pid;
                    // The stop came too late, so the run is allowed to finish and is reaped; the
                    // container is then cut back to its old length for the next attempt.
                    kill(pid, SIGCONT);
                    wait_program(pid);
                }
            }
            // The run got too far before it could be stopped: start over.
            if (truncate(path("out.img").c_str(), keep) != 0)
                return -1;
        }
        return -1;
    }

    std::string before_;
};

TEST_F(mid_copy, a_signal_leaves_no_torn_block)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = stopped_mid_copy();
        ASSERT_GT(pid, 0) << "never stopped the run in the middle of its copy";
        // A signal sent to a stopped process stays pending until it continues. Sent in this order,
        // it is delivered as the run wakes; the other way round, the run could finish its copy
        // first.
        kill(pid, sig);
        kill(pid, SIGCONT);
        run_result r = wait_program(pid);
        EXPECT_EQ(r.signal, sig);
        // The contents are compared inside EXPECT_TRUE and only the sizes are printed, since a
        // failure would otherwise dump up to 128 MiB.
        EXPECT_TRUE(out_bytes() == before_) << "output has " << out_size() << " bytes, not " << before_.size();
    }
}

TEST_F(mid_copy, an_input_that_shrinks_or_grows_fails_the_run)
{
    // The input is emptied, halved to 64 MiB, or made one byte longer. The run is stopped
    // meanwhile, so the change surely falls within its copy.
    for (off_t changed : {off_t{0}, k_input_size / 2, k_input_size + 1}) {
        SCOPED_TRACE(changed);
        pid_t pid = stopped_mid_copy();
        ASSERT_GT(pid, 0) << "never stopped the run in the middle of its copy";
        ASSERT_EQ(truncate(path("big.bin").c_str(), changed), 0);
        kill(pid, SIGCONT);
        run_result r = wait_program(pid);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(read_file(path("stdout")), "ERROR: input image file changed while it was read: big.bin\n");
        EXPECT_TRUE(out_bytes() == before_) << "output has " << out_size() << " bytes, not " << before_.size();
        // Growing the file again fills it with zeros, which is what the sparse input held, so the
        // next round starts with the same input.
        ASSERT_EQ(truncate(path("big.bin").c_str(), k_input_size), 0);
    }
}

// Runs the packer under one of prlimit's limits. Root is held to no limit on
// processes, so as root it runs as nobody, who is then given the folder. The
// leak check of a sanitized build would need a process of its own.
run_result torquell_limited(const std::string& dir, const std::string& limit, const std::vector<std::string>& args,
                            const run_options& given = {})
{
    run_options opts = given;
    // A core size of 0 keeps a crashing run from leaving a core file in the folder, where the
    // checks of its names would trip over it.
    std::vector<std::string> cmd = {"--core=0", limit, k_torquell_bin};
    cmd.insert(cmd.end(), args.begin(), args.end());
    opts.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    if (geteuid() != 0)
        return run_program("/usr/bin/prlimit", cmd, dir, opts);
    const uid_t nobody = 65534;
    EXPECT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    // The files need the new owner too, as the run must read the input and write an existing
    // container as that user.
    for (const auto& name : names_in(dir))
        EXPECT_EQ(chown((dir + "/" + name).c_str(), nobody, nobody), 0);
    // The command becomes setpriv with its ids, then prlimit with its limits, then the packer. The
    // user is switched first, so the limit is set and met as nobody.
    cmd.insert(cmd.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit"});
    return run_program("/usr/bin/setpriv", cmd, dir, opts);
}

// An input of one chunk or less is hashed by the run's own thread: it packs
// where no second thread can be had.
TEST_F(safety, an_input_of_one_chunk_needs_no_second_thread)
{
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    // 65536 bytes is exactly one chunk, the largest input hashed without a second thread; the next
    // test starts one byte above it.
    for (size_t size : {size_t{1}, size_t{4096}, size_t{64 * 1024}}) {
        SCOPED_TRACE(size);
        const std::string payload = pattern_bytes(size, 9);
        write_file(path("in.bin"), payload);
        for (bool append : {false, true}) {
            remove(path("out.img").c_str());
            if (append)
                write_file(path("out.img"), first);
            // The process limit counts threads of the user as well, and the run itself already
            // uses up the one allowed, so creating another thread fails.
            run_result r = torquell_limited(dir_, "--nproc=1", pack_args("in.bin"));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(out_bytes() == (append ? first : expect_image_header("fw")) + expect_block(payload, "d", 0));
        }
    }
}

// An input that may be larger than a chunk is hashed on a thread of its own,
// with a ring of chunks: a run that cannot have them fails before it touches
// the output.
TEST_F(safety, a_run_without_a_thread_or_memory_fails_before_touching_the_output)
{
    const std::string payload = pattern_bytes(64 * 1024 + 1, 11);
    write_file(path("in.bin"), payload);
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    // The second block would have 60 + 5000 bytes, of which 3000 are kept: its header and 2940
    // bytes of payload. An append would cut this tail off, but a run that fails at its start must
    // leave it there.
    const std::string torn = first + expect_block(pattern_bytes(5000), "t", 0).substr(0, 3000);
    const std::string no_thread = "Resource temporarily unavailable";
    const std::string no_memory = "Cannot allocate memory";
    const struct {
        const char* name;
        // prlimit takes the address space in bytes where ulimit -v counts KiB: 14000 * 1024 =
        // 14336000.
        std::string limit;  // prlimit's option
        std::optional<std::string> before;
        std::vector<std::string> extra;
        bool piped;
    } cases[] = {
        {"no_thread_new", "--nproc=1", std::nullopt, {}, false},
        {"no_thread_append", "--nproc=1", first, {}, false},
        {"no_thread_torn_tail", "--nproc=1", torn, {}, false},
        {"no_thread_clean", "--nproc=1", first, {"-c"}, false},
        {"no_thread_other_signature", "--nproc=1", expect_image_header("old"), {}, false},
        {"no_thread_fifo", "--nproc=1", first, {}, true},
        // ulimit -v 14000
        {"no_memory_new", "--as=14336000", std::nullopt, {}, false},
        {"no_memory_append", "--as=14336000", first, {}, false},
        {"no_memory_torn_tail", "--as=14336000", torn, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__)
        if (c.limit.rfind("--as", 0) == 0)
            continue;  // the sanitizer's shadow memory alone is far larger
#endif
        remove(path("out.img").c_str());
        if (c.before)
            write_file(path("out.img"), *c.before);
        // A FIFO rather than a pipe on standard input, which nobody may not open.
        pid_t writer = -1;
        if (c.piped) {
            ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
            writer = fork();
            if (writer == 0) {
                int fd = open(path("in.fifo").c_str(), O_WRONLY);
                _exit(fd >= 0 && write(fd, payload.data(), payload.size()) > 0 ? 0 : 1);
            }
        }
        std::vector<std::string> args = pack_args(c.piped ? "in.fifo" : "in.bin");
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r = torquell_limited(dir_, c.limit, args);
        if (writer > 0) {
            // The writer may still be blocked, in open if the run never opened the FIFO or in
            // write if the FIFO filled up. It is killed and reaped whatever its state, and its own
            // status does not matter.
            kill(writer, SIGKILL);
            wait_program(writer);
            remove(path("in.fifo").c_str());
        }
        EXPECT_EQ(r.status, 255);
        const std::string prefix = "ERROR: failed to start reading input image file: " + args[1] + ": ";
        // Either reason is accepted in each case, because creating a thread can report EAGAIN also
        // when there is no memory for its stack.
        EXPECT_TRUE(r.out == prefix + no_thread + "\n" || r.out == prefix + no_memory + "\n") << r.out;
        EXPECT_EQ(r.err, "");
        if (c.before) {
            EXPECT_TRUE(out_bytes() == *c.before);
        }
        std::vector<std::string> names = {"in.bin"};
        if (c.before)
            names.push_back("out.img");
        // For the cases without an old container, this is the check that no out.img was created.
        EXPECT_EQ(names_in(dir_), names);
    }
}

// Splits a container into its blocks, checking that each is whole.
std::vector<std::string> blocks_of(const std::string& bytes)
{
    std::vector<std::string> blocks;
    size_t pos = 36;
    while (pos + 60 <= bytes.size()) {
        uint32_t size = 0;
        // The size is stored low byte first: bytes 16, 2, 0, 0 give 16 + 2 * 256 = 528. The cast
        // to unsigned char keeps bytes of 128 and above from being sign-extended into the higher
        // bits.
        for (int i = 0; i < 4; ++i)
            size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 4 + i])) << (8 * i);
        // A block that runs past the end stops the walk with pos at its start, which makes the
        // check after the loop fail.
        if (pos + 60 + size > bytes.size())
            break;
        blocks.push_back(bytes.substr(pos, 60 + size));
        pos += 60 + size;
    }
    // This has to be an EXPECT, as the ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_EQ(pos, bytes.size()) << "bytes after the last whole block";
    return blocks;
}

TEST_F(safety, concurrent_runs_on_one_output_add_whole_blocks)
{
    // Half of the runs name the container through a symbolic link or a hard
    // link in another folder: the lock is the file's, whatever its name.
    constexpr int k_runs = 8;
    std::map<std::string, std::string> expected;  // block bytes by device name
    for (int i = 0; i < k_runs; ++i) {
        // The payloads run from 400000 to 407000 bytes and differ in their pattern seed, so bytes
        // mixed between two runs would not match any expected block.
        std::string payload = pattern_bytes(400000 + 1000 * i, 10 + i);
        write_file(path("in" + std::to_string(i) + ".bin"), payload);
        expected["dev" + std::to_string(i)] = expect_block(payload, "dev" + std::to_string(i), i);
    }
    write_file(path("seed.bin"), "seed");
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    // The target is relative to the link's own folder. While out.img is missing the link dangles,
    // and a run coming through it must still end up at the same container.
    ASSERT_EQ(symlink("../out.img", path("other/soft.img").c_str()), 0);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing container" : "missing container");
        remove(path("out.img").c_str());
        // The hard link from an earlier round would keep the removed container's file alive under
        // this name, and link() fails when the name exists.
        remove(path("other/hard.img").c_str());
        std::vector<std::string> names = {"out.img", "other/soft.img"};
        if (existing) {
            ASSERT_EQ(torquell(pack_args("seed.bin", "seed")).status, 0);
            ASSERT_EQ(link(path("out.img").c_str(), path("other/hard.img").c_str()), 0);
            names.push_back("other/hard.img");
        }
        std::vector<pid_t> pids;
        for (int i = 0; i < k_runs; ++i) {
            std::vector<std::string> args = pack_args("in" + std::to_string(i) + ".bin", "dev" + std::to_string(i));
            // The names are dealt out in turn. With three, runs 0, 3 and 6 use out.img, 1, 4 and 7
            // the symbolic link, and 2 and 5 the hard link.
            args[3] = names[static_cast<size_t>(i) % names.size()];
            args.push_back("-l");
            args.push_back(std::to_string(i));
            pids.push_back(spawn_program(k_torquell_bin, args, dir_));
        }
        // Waiting starts only after the last run was launched, so that the runs can overlap and
        // compete for the container.
        for (pid_t pid : pids)
            EXPECT_EQ(wait_program(pid).status, 0);

        std::string bytes = out_bytes();
        ASSERT_GE(bytes.size(), 36u);
        EXPECT_EQ(bytes.substr(0, 36), expect_image_header("fw"));
        std::vector<std::string> blocks = blocks_of(bytes);
        std::map<std::string, int> seen;
        for (const auto& b : blocks) {
            // The device name fills 32 bytes from offset 12 of the block; c_str() ends it at the
            // first zero byte. The runs may finish in any order, so blocks are matched by this
            // name and not by position.
            std::string dev = b.substr(12, 32).c_str();
            ++seen[dev];
            if (dev == "seed")
                EXPECT_EQ(b, expect_block("seed", "seed", 0));
            else
                EXPECT_EQ(b, expected[dev]) << dev;
        }
        EXPECT_EQ(blocks.size(), static_cast<size_t>(k_runs + (existing ? 1 : 0)));
        // Looking up a name that was not met gives 0, so a lost block fails here just as a doubled
        // one does.
        for (const auto& e : expected)
            EXPECT_EQ(seen[e.first], 1) << e.first;
        if (existing) {
            // The hard link still shows the same bytes only if the runs appended in place; a
            // container replaced by a new file would have left the old content under this name.
            EXPECT_EQ(read_file(path("other/hard.img")), bytes);
        }
    }
}

}  // namespace
