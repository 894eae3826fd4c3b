// Nothing lost, nothing torn: failing writes, oversized, unseekable and
// shared inputs, outputs that are not files, signals and concurrent runs.
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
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
    std::vector<std::string> pack_args(const std::string& input, const std::string& dev = "d")
    {
        return {"-i", input, "-o", "out.img", "-d", dev, "-s", "fw"};
    }
    std::string out_bytes() const { return read_file(path("out.img")); }
    off_t out_size() const
    {
        struct stat st;
        return stat(path("out.img").c_str(), &st) == 0 ? st.st_size : -1;
    }
};

const std::string k_write_failed = "ERROR: failed to write output image file: out.img: File too large\n";

TEST_F(safety, a_failed_write_on_a_new_or_replaced_container_changes_nothing)
{
    const std::string payload = pattern_bytes(300 * 1024);
    write_file(path("a.bin"), payload);
    const size_t whole = 36 + 60 + payload.size();
    const uint64_t limits[] = {20, 36, 60, 36 + 60 + 100000, whole - 1};
    // The old file of a replacement: another signature, or anything under -c.
    const std::string old_container = expect_image_header("old") + expect_block("old", "d", 0);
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
    for (uint64_t limit : {uint64_t{before.size()}, uint64_t{before.size() + 60 + 100000}}) {
        SCOPED_TRACE(limit);
        run_options opts;
        opts.file_size_limit = limit;
        opts.sigxfsz_default = true;
        run_result r = torquell(pack_args("b.bin"), opts);
        EXPECT_EQ(r.signal, SIGXFSZ);
        EXPECT_EQ(out_bytes(), before);
    }
}

TEST_F(safety, an_input_of_4_gib_or_more_is_refused_before_its_block)
{
    int fd = open(path("big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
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
    ASSERT_EQ(link(path("out.img").c_str(), path("hard.img").c_str()), 0);
    ASSERT_EQ(symlink("out.img", path("soft.img").c_str()), 0);
    for (const char* input : {"out.img", "./out.img", "hard.img", "soft.img"}) {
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
    const std::string on_stdout = k_torquell_bin + ": out.img: standard output is the output image file\n";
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
    if (mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        outputs.push_back("null");
        ASSERT_EQ(symlink("null", path("link-to-null").c_str()), 0);
        outputs.push_back("link-to-null");
    }
    for (const auto& name : outputs) {
        for (bool clean : {false, true}) {
            SCOPED_TRACE(name + (clean ? " -c" : ""));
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

// Sets fs.protected_symlinks to 1 while it lives, then puts back what it was.
class protected_symlinks_on {
public:
    protected_symlinks_on()
    {
        old_ = read_file(k_path);
        on_ = !old_.empty() && write_value("1") && read_file(k_path) == "1\n";
    }
    ~protected_symlinks_on()
    {
        if (!old_.empty())
            write_value(old_);
    }
    bool on() const { return on_; }

private:
    static constexpr const char* k_path = "/proc/sys/fs/protected_symlinks";
    static bool write_value(const std::string& v)
    {
        FILE* f = fopen(k_path, "w");
        if (!f)
            return false;
        const bool ok = fputs(v.c_str(), f) >= 0;
        return fclose(f) == 0 && ok;
    }
    std::string old_;
    bool on_ = false;
};

const std::vector<std::string> k_as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// The output is opened by the kernel's own path resolution, so its link
// protection holds: in a sticky, world-writable folder, a link that another
// user planted is not followed, to a file that exists or to none. A link of
// one's own is followed there, and its target replaced or made.
TEST_F(safety, a_link_planted_by_another_user_in_a_sticky_folder_is_not_followed)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to plant a link as another user";
    protected_symlinks_on protect;
    if (!protect.on())
        GTEST_SKIP() << "cannot turn fs.protected_symlinks on here";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string sticky = path("sticky");
    ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    write_file(path("a.bin"), "image");
    const std::string secret = "root's own bytes";
    const std::string old = expect_image_header("old") + expect_block("old", "d", 0);
    const std::string fresh = expect_image_header("fw") + expect_block("image", "d", 0);
    const std::string refused = "ERROR: failed to open output image file: fw.img\n";
    const std::string denied = "torquell: fw.img: Permission denied\n";
    const struct {
        const char* name;
        bool planted;                       // the link is another user's
        std::optional<std::string> target;  // what the link leads to holds; none: nothing
        bool clean;
        int status;
        std::optional<std::string> after;  // what it holds afterwards; none: nothing
        std::string err;
    } cases[] = {
        {"planted_link_to_a_file", true, secret, false, 255, secret, denied},
        {"planted_link_to_a_file_with_c", true, secret, true, 255, secret, denied},
        {"planted_link_to_a_container", true, old, false, 255, old, denied},
        {"planted_dangling_link", true, std::nullopt, false, 255, std::nullopt, denied},
        {"own_link_to_a_container", false, old, false, 0, fresh,
         "torquell: warning: fw.img holds another signature; replacing it (" + std::to_string(old.size()) +
             " bytes) with a new container\n"},
        {"own_dangling_link", false, std::nullopt, false, 0, fresh, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path("target.img");
        remove(target.c_str());
        remove((sticky + "/fw.img").c_str());
        if (c.target) {
            write_file(target, *c.target);
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
        }
        std::vector<std::string> ln = {"-s", target, "fw.img"};
        if (c.planted) {
            ln.insert(ln.begin(), "/bin/ln");
            ln.insert(ln.begin(), k_as_nobody.begin(), k_as_nobody.end());
        }
        ASSERT_EQ(run_program(c.planted ? "/usr/bin/setpriv" : "/bin/ln", ln, sticky).status, 0);

        std::vector<std::string> args = {"-i", path("a.bin"), "-o", "fw.img", "-d", "d", "-s", "fw"};
        if (c.clean)
            args.push_back("-c");
        run_result r = run_program(k_torquell_bin, args, sticky);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.status == 0 ? "" : refused);
        EXPECT_EQ(r.err, c.err);
        if (c.after)
            EXPECT_TRUE(read_file(target) == *c.after);
        else
            EXPECT_FALSE(file_exists(target));
        struct stat st;
        ASSERT_EQ(lstat((sticky + "/fw.img").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
        EXPECT_EQ(names_in(sticky), std::vector<std::string>{"fw.img"});
    }
}

TEST_F(safety, inputs_that_cannot_be_rewound_are_taken_in_one_pass)
{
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
    pid_t writer = fork();
    if (writer == 0) {
        int fd = open(path("in.fifo").c_str(), O_WRONLY);
        size_t done = 0;
        while (fd >= 0 && done < second.size()) {
            ssize_t n = write(fd, second.data() + done, second.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        _exit(done == second.size() ? 0 : 1);
    }
    r = torquell(pack_args("in.fifo"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(wait_program(writer).status, 0);
    EXPECT_EQ(out_bytes(),
              expect_image_header("fw") + expect_block(payload, "d", 0, true) + expect_block(second, "d", 0));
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

// A container that cannot be read is not taken for no container: it is
// neither replaced nor appended to, and its times stay as they were.
TEST_F(safety, a_read_error_on_the_container_fails_the_run_and_changes_nothing)
{
    if (!have_strace())
        GTEST_SKIP() << "needs strace to inject the read error";
    write_file(path("new.bin"), "new image");
    std::string before = expect_image_header("fw");
    for (int i = 0; i < 4; ++i)
        before += expect_block(pattern_bytes(1000 + i, i), "d", i);
    const struct {
        const char* name;
        std::string needle;  // in the traced line of the read that fails
    } cases[] = {
        {"image_header", ", 36, 0) = 36"},
        {"block_headers", ", 36) = "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), before);
        run_result r = torquell_under_strace(dir_, "pread64", pack_args("new.bin"), 0, path("trace"));
        ASSERT_EQ(r.status, 0) << "strace cannot trace here: " << r.err;
        const int n = call_number(read_file(path("trace")), "pread64", c.needle);
        ASSERT_GT(n, 0) << read_file(path("trace"));
        remove(path("trace").c_str());

        write_file(path("out.img"), before);
        struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path("out.img").c_str(), times, 0), 0);
        r = torquell_under_strace(dir_, "pread64", pack_args("new.bin"), n, "");
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "ERROR: failed to read output image file: out.img: Input/output error\n");
        EXPECT_EQ(r.err, k_torquell_bin + ": out.img: Input/output error\n");
        EXPECT_TRUE(out_bytes() == before);
        struct stat st;
        ASSERT_EQ(stat(path("out.img").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"new.bin", "out.img"}));
    }
}

TEST_F(safety, an_input_that_cannot_be_read_is_an_error_not_an_empty_image)
{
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
    enum kind { append, clean, fresh };
    for (kind k : {append, clean, fresh}) {
        for (bool with_payload : {false, true}) {
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
                SCOPED_TRACE(std::string(k == append  ? "append"
                                         : k == clean ? "clean"
                                                      : "new") +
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
                const std::string held = k == append ? path("out.img") : dir_ + "/#";
                const off_t start = k == append ? static_cast<off_t>(first.size()) : 36;
                const off_t want = start + 60 + static_cast<off_t>(partial.size());
                if (with_payload) {
                    // Wait until the run has reserved its block's slot and
                    // written the partial payload behind it.
                    ASSERT_EQ(write(fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
                    for (int i = 0; i < 5000 && size_held(pid, held) < want; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ASSERT_EQ(size_held(pid, held), want);
                } else {
                    // Until its input has bytes to give, a run has nothing
                    // of the output open.
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    ASSERT_EQ(size_held(pid, path("out.img")), -1);
                    ASSERT_EQ(size_held(pid, dir_ + "/#"), -1);
                }
                kill(pid, sig);
                run_result r = wait_program(pid);
                close(fd);
                EXPECT_EQ(r.signal, sig);

                std::vector<std::string> names = {"a.bin", "in.fifo", "next.bin"};
                if (k != fresh)
                    names.push_back("out.img");
                EXPECT_EQ(names_in(dir_), names);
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
                EXPECT_EQ(r.err, torn ? "torquell: out.img: removed a torn last block at position " +
                                            std::to_string(first.size()) + " (" + std::to_string(want - start) +
                                            " bytes)\n"
                                      : "");
                EXPECT_TRUE(out_bytes() == (k == fresh ? expect_image_header("fw") : first) + next);
            }
        }
    }
}

// Sets a file's modification time to a past that no run makes.
void set_old_times(const std::string& path)
{
    struct timespec times[2] = {{1000000000, 0}, {1000000007, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void expect_old_times(const std::string& path)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000007);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

// A run that puts the container back puts its mtime back too, so that make
// and its kind do not take it for new: after a failure, and after a signal.
TEST_F(safety, a_restored_container_keeps_its_times)
{
    write_file(path("a.bin"), "first image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string whole = out_bytes();
    const std::string torn = whole + expect_block(pattern_bytes(3000, 5), "t", 0).substr(0, 1500);
    write_file(path("b.bin"), pattern_bytes(200 * 1024, 7));
    const struct {
        const char* name;
        std::string before;
        uint64_t limit;  // 0: none, and the trace goes to a full device instead
    } cases[] = {
        {"write_fails", whole, whole.size() + 60 + 70000},
        {"trace_cannot_be_written", whole, 0},
        {"write_fails_after_a_torn_tail_was_cut", torn, torn.size() + 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.img"), c.before);
        set_old_times(path("out.img"));
        std::vector<std::string> args = pack_args("b.bin");
        const run_options opts = failing_writes(c.limit, &args);
        run_result r = torquell(args, opts);
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(out_bytes() == c.before);
        expect_old_times(path("out.img"));
    }

    // A signal in the middle of the payload.
    write_file(path("out.img"), whole);
    set_old_times(path("out.img"));
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    pid_t pid = spawn_program(k_torquell_bin, pack_args("in.fifo"), dir_);
    int fd = open(path("in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "partial", 7), 7);
    const off_t want = static_cast<off_t>(whole.size()) + 60 + 7;
    for (int i = 0; i < 5000 && size_held(pid, path("out.img")) < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(size_held(pid, path("out.img")), want);
    kill(pid, SIGTERM);
    EXPECT_EQ(wait_program(pid).signal, SIGTERM);
    close(fd);
    EXPECT_TRUE(out_bytes() == whole);
    expect_old_times(path("out.img"));
}

// A listing of a container piped into an append to that same container:
// the reader holds the shared lock until its last line is written, and the
// packer, which waits for the lock, drains the pipe meanwhile, so both end.
TEST_F(safety, a_listing_piped_into_an_append_to_its_own_container_completes)
{
    std::string before = expect_image_header("fw");
    for (int i = 0; i < 2000; ++i)
        before += expect_block(pattern_bytes(16, static_cast<unsigned>(i)), "d", i);
    for (const char* mode : {"-j", "-n", ""}) {
        SCOPED_TRACE(*mode ? mode : "plain");
        write_file(path("out.img"), before);
        std::vector<std::string> list_args;
        if (*mode)
            list_args.push_back(mode);
        list_args.push_back("out.img");
        const std::string listing = dump(list_args).out;
        ASSERT_GT(listing.size(), 65536u) << "more than a pipe holds";
        // timeout only ends a hang, so that it fails rather than stops the tests.
        const std::string command =
            "\"$0\" " + std::string(mode) + " out.img | \"$1\" -i /dev/stdin -o out.img -d listing -s fw";
        run_result r =
            run_program("/usr/bin/timeout", {"120", "/bin/sh", "-c", command, k_dump_bin, k_torquell_bin}, dir_);
        EXPECT_EQ(r.status, 0) << "124: it hung";
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(out_bytes() == before + expect_block(listing, "listing", 0));
        EXPECT_EQ(names_in(dir_), std::vector<std::string>{"out.img"});
    }
}

// Takes the lock torquell-dump takes on path, shared. Returns the
// descriptor that holds it.
int hold_shared_lock(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // no child may hold it too
    if (fd >= 0 && flock(fd, LOCK_SH) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Writes all of bytes into fd, open with O_NONBLOCK, waiting for room at most
// a minute in all: false when the reader stopped reading.
bool write_within_a_minute(int fd, const std::string& bytes)
{
    size_t done = 0;
    for (int waits = 0; done < bytes.size() && waits < 60000;) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 1);
            ++waits;
        }
    }
    return done == bytes.size();
}

// While another holds the container's lock, a piped input is drained into
// an unnamed file in the container's folder; the container is touched only
// once the lock is had, and a signal meanwhile leaves it as it was.
TEST_F(safety, a_piped_input_is_drained_while_another_holds_the_lock)
{
    write_file(path("a.bin"), "first image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = out_bytes();
    const std::string payload = pattern_bytes(1 << 20, 9);
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "ended by SIGTERM while it drains" : "lock let go");
        int lock = hold_shared_lock(path("out.img"));
        ASSERT_GE(lock, 0);
        pid_t pid = spawn_program(k_torquell_bin, pack_args("in.fifo"), dir_);
        int fd = open(path("in.fifo").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fcntl(fd, F_SETFL, O_NONBLOCK), 0);
        EXPECT_TRUE(write_within_a_minute(fd, payload)) << "the input was not drained";
        for (int i = 0; i < 5000 && size_held(pid, dir_ + "/#") < static_cast<off_t>(payload.size()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(size_held(pid, dir_ + "/#"), static_cast<off_t>(payload.size())) << "kept in the container's folder";
        EXPECT_TRUE(out_bytes() == before);
        if (killed)
            kill(pid, SIGTERM);
        close(fd);
        close(lock);
        run_result r = wait_program(pid);
        EXPECT_EQ(r.signal, killed ? SIGTERM : 0);
        EXPECT_EQ(r.status, killed ? -1 : 0);
        EXPECT_TRUE(out_bytes() == (killed ? before : before + expect_block(payload, "d", 0)));
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.bin", "in.fifo", "out.img"}));
        if (!killed) {
            ASSERT_EQ(truncate(path("out.img").c_str(), static_cast<off_t>(before.size())), 0);
        }
    }

    // A spool that cannot be written fails the run, the container untouched.
    int lock = hold_shared_lock(path("out.img"));
    ASSERT_GE(lock, 0);
    run_options opts;
    opts.stdin_data = payload;
    opts.file_size_limit = 100000;
    run_result r = torquell(pack_args("/dev/stdin"), opts);
    close(lock);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, k_write_failed);
    EXPECT_TRUE(out_bytes() == before);
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"a.bin", "in.fifo", "out.img"}));
}

// Makes a sparse input of size bytes at path.
void make_sparse(const std::string& path, off_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

class mid_copy : public safety {
protected:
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
            pid_t pid = spawn_program(k_torquell_bin, pack_args("big.bin"), dir_, path("stdout"));
            int ws = 0;
            bool exited = false;
            while (!exited && out_size() <= started)
                exited = waitpid(pid, &ws, WNOHANG) == pid;
            if (!exited) {
                kill(pid, SIGSTOP);
                if (waitpid(pid, &ws, WUNTRACED) == pid && WIFSTOPPED(ws)) {
                    off_t now = out_size();
                    if (now > started && now < started + k_input_size)
                        return pid;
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
        kill(pid, sig);
        kill(pid, SIGCONT);
        run_result r = wait_program(pid);
        EXPECT_EQ(r.signal, sig);
        EXPECT_TRUE(out_bytes() == before_) << "output has " << out_size() << " bytes, not " << before_.size();
    }
}

TEST_F(mid_copy, an_input_that_shrinks_or_grows_fails_the_run)
{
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
        ASSERT_EQ(truncate(path("big.bin").c_str(), k_input_size), 0);
    }
}

// Runs the packer under one of prlimit's limits. Root is held to no limit on
// processes, so as root it runs as nobody, who is then given the folder and a
// copy of the program. The leak check of a sanitized build would need a
// process of its own.
run_result torquell_limited(const std::string& dir, const std::string& limit, const std::vector<std::string>& args,
                            const run_options& given = {})
{
    run_options opts = given;
    const bool root = geteuid() == 0;
    std::vector<std::string> cmd = {"--core=0", limit, root ? program_for_others(k_torquell_bin) : k_torquell_bin};
    cmd.insert(cmd.end(), args.begin(), args.end());
    opts.env.push_back("ASAN_OPTIONS=detect_leaks=0");
    if (!root)
        return run_program("/usr/bin/prlimit", cmd, dir, opts);
    const uid_t nobody = 65534;
    EXPECT_EQ(chown(dir.c_str(), nobody, nobody), 0);
    for (const auto& name : names_in(dir))
        EXPECT_EQ(chown((dir + "/" + name).c_str(), nobody, nobody), 0);
    cmd.insert(cmd.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/prlimit"});
    return run_program("/usr/bin/setpriv", cmd, dir, opts);
}

// An input of one chunk or less is hashed by the run's own thread: it packs
// where no second thread can be had.
TEST_F(safety, an_input_of_one_chunk_needs_no_second_thread)
{
    if (geteuid() == 0 && program_for_others(k_torquell_bin).empty())
        GTEST_SKIP() << k_no_folder_for_others;
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    for (size_t size : {size_t{1}, size_t{4096}, size_t{64 * 1024}}) {
        SCOPED_TRACE(size);
        const std::string payload = pattern_bytes(size, 9);
        write_file(path("in.bin"), payload);
        for (bool append : {false, true}) {
            remove(path("out.img").c_str());
            if (append)
                write_file(path("out.img"), first);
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
    if (geteuid() == 0 && program_for_others(k_torquell_bin).empty())
        GTEST_SKIP() << k_no_folder_for_others;
    const std::string payload = pattern_bytes(64 * 1024 + 1, 11);
    write_file(path("in.bin"), payload);
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    const std::string torn = first + expect_block(pattern_bytes(5000), "t", 0).substr(0, 3000);
    const std::string no_thread = "Resource temporarily unavailable";
    const std::string no_memory = "Cannot allocate memory";
    const struct {
        const char* name;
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
        // ulimit -v 9000: room for the program and its libraries, linked in
        // or not, but not for the hashing thread's stack and the ring
        {"no_memory_new", "--as=9216000", std::nullopt, {}, false},
        {"no_memory_append", "--as=9216000", first, {}, false},
        {"no_memory_torn_tail", "--as=9216000", torn, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
            kill(writer, SIGKILL);
            wait_program(writer);
            remove(path("in.fifo").c_str());
        }
        EXPECT_EQ(r.status, 255);
        const std::string prefix = "ERROR: failed to start reading input image file: " + args[1] + ": ";
        // An address space too small for the thread's stack fails the thread
        // as a process limit does (EAGAIN), or else the ring (ENOMEM).
        const std::string argv0 = geteuid() == 0 ? program_for_others(k_torquell_bin) : k_torquell_bin;
        const std::string err_prefix = argv0 + ": " + args[1] + ": failed to start reading it: ";
        if (c.limit.rfind("--nproc", 0) == 0) {
            EXPECT_EQ(r.out, prefix + no_thread + "\n");
            EXPECT_EQ(r.err, err_prefix + no_thread + "\n");
        } else {
            EXPECT_TRUE(r.out == prefix + no_thread + "\n" || r.out == prefix + no_memory + "\n") << r.out;
            EXPECT_TRUE(r.err == err_prefix + no_thread + "\n" || r.err == err_prefix + no_memory + "\n") << r.err;
        }
        if (c.before) {
            EXPECT_TRUE(out_bytes() == *c.before);
        }
        std::vector<std::string> names = {"in.bin"};
        if (c.before)
            names.push_back("out.img");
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
        for (int i = 0; i < 4; ++i)
            size |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[pos + 4 + i])) << (8 * i);
        if (pos + 60 + size > bytes.size())
            break;
        blocks.push_back(bytes.substr(pos, 60 + size));
        pos += 60 + size;
    }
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
        std::string payload = pattern_bytes(400000 + 1000 * i, 10 + i);
        write_file(path("in" + std::to_string(i) + ".bin"), payload);
        expected["dev" + std::to_string(i)] = expect_block(payload, "dev" + std::to_string(i), i);
    }
    write_file(path("seed.bin"), "seed");
    ASSERT_EQ(mkdir(path("other").c_str(), 0755), 0);
    ASSERT_EQ(symlink("../out.img", path("other/soft.img").c_str()), 0);
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "existing container" : "missing container");
        remove(path("out.img").c_str());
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
            args[3] = names[static_cast<size_t>(i) % names.size()];
            args.push_back("-l");
            args.push_back(std::to_string(i));
            pids.push_back(spawn_program(k_torquell_bin, args, dir_));
        }
        for (pid_t pid : pids)
            EXPECT_EQ(wait_program(pid).status, 0);

        std::string bytes = out_bytes();
        ASSERT_GE(bytes.size(), 36u);
        EXPECT_EQ(bytes.substr(0, 36), expect_image_header("fw"));
        std::vector<std::string> blocks = blocks_of(bytes);
        std::map<std::string, int> seen;
        for (const auto& b : blocks) {
            std::string dev = b.substr(12, 32).c_str();
            ++seen[dev];
            if (dev == "seed")
                EXPECT_EQ(b, expect_block("seed", "seed", 0));
            else
                EXPECT_EQ(b, expected[dev]) << dev;
        }
        EXPECT_EQ(blocks.size(), static_cast<size_t>(k_runs + (existing ? 1 : 0)));
        for (const auto& e : expected)
            EXPECT_EQ(seen[e.first], 1) << e.first;
        if (existing) {
            EXPECT_EQ(read_file(path("other/hard.img")), bytes);
        }
    }
}

}  // namespace
