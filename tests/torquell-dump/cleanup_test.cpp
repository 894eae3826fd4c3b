// What a run leaves behind when one of its system calls fails or a signal
// comes at a bad moment: torquell-dump -u removes all it made, the folder
// included; -x never takes a destination it could not look at for absent;
// a mode or owner that a replacement cannot keep is said. Faults are made
// with strace's injection.
#include "harness.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>

namespace {

const char k_no_strace[] = "strace not found: no fault injection (Debian package strace)";
// For the runs under strace: the leak checker cannot run under ptrace.
const char k_no_leak_check[] = "ASAN_OPTIONS=detect_leaks=0";

class cleanup : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        strace_ = have_strace() ? "/usr/bin/strace" : "";
        write_file(path("in.bin"), pattern_bytes(3000, 7));
        write_file(path("fw.img"), expect_image_header("SIG") + expect_block(pattern_bytes(3000, 7), "boot", 0) +
                                       expect_block(pattern_bytes(200000, 8), "kernel", 0x400, true));
    }

    // Runs program with args under strace with its options; nothing traced is kept.
    run_result traced(const std::vector<std::string>& options, const std::string& program,
                      const std::vector<std::string>& args) const
    {
        std::vector<std::string> a = {"-f", "-qq", "-E", k_no_leak_check, "-o", "/dev/null"};
        a.insert(a.end(), options.begin(), options.end());
        a.push_back(program);
        a.insert(a.end(), args.begin(), args.end());
        run_result r = run_program(strace_, a, dir_);
        // Without strace's own notes, such as the path -P resolved a name into.
        std::string err;
        for (size_t at = 0, end; at < r.err.size(); at = end) {
            end = r.err.find('\n', at);
            end = end == std::string::npos ? r.err.size() : end + 1;
            if (r.err.compare(at, 8, "strace: ") != 0)
                err += r.err.substr(at, end - at);
        }
        r.err = err;
        return r;
    }

    // Which call of syscall, counted from 1 as strace's when= counts them,
    // is the first that a clean run makes after a call matching marker; 0
    // when there is none.
    int call_after(const std::string& program, const std::vector<std::string>& args, const std::string& syscall,
                   const std::string& marker) const
    {
        const std::string trace = path("trace");
        std::vector<std::string> a = {"-f", "-qq", "-E", k_no_leak_check, "-o", trace, program};
        a.insert(a.end(), args.begin(), args.end());
        run_program(strace_, a, dir_);
        std::ifstream f(trace);
        const std::regex call("^\\d+ +" + syscall + "\\("), mark(marker);
        int n = 0;
        bool seen = false;
        for (std::string line; std::getline(f, line);) {
            if (std::regex_search(line, call)) {
                ++n;
                if (seen)
                    break;
            }
            seen = seen || std::regex_search(line, mark);
        }
        remove(trace.c_str());
        return seen ? n : 0;
    }

    // Removes folder and the files in it.
    static void remove_folder(const std::string& folder)
    {
        for (const auto& name : names_in(folder))
            remove((folder + "/" + name).c_str());
        rmdir(folder.c_str());
    }

    std::string strace_;
};

TEST_F(cleanup, a_failed_unpack_removes_all_it_made)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    const std::string u = path("u");
    const struct {
        const char* name;
        bool folder_there;                // an empty folder was there before
        std::vector<std::string> inject;  // strace options; "FDOPEN" for fdopen of the script
        std::string err;                  // the start of standard error; empty when a signal ends the run
    } cases[] = {
        {"close_of_a_payload_file",
         false,
         {"-P", u + "/01-boot.bin", "-e", "inject=close:error=EIO:when=1"},
         k_dump_bin + ": u/01-boot.bin: Input/output error\n"},
        {"close_of_a_payload_file_in_a_folder_there",
         true,
         {"-P", u + "/02-kernel.bin", "-e", "inject=close:error=EDQUOT:when=1"},
         k_dump_bin + ": u/02-kernel.bin: Disk quota exceeded\n"},
        {"a_write_of_a_large_payload",
         false,
         {"-P", u + "/02-kernel.bin", "-e", "inject=pwrite64:error=ENOSPC:when=2"},
         k_dump_bin + ": u/02-kernel.bin: No space left on device\n"},
        {"a_read_of_the_container",
         false,
         {"-P", path("fw.img"), "-e", "inject=pread64:error=EIO:when=3"},
         k_dump_bin + ": fw.img: Input/output error\n"},
        {"no_descriptor_to_read_the_folder",
         false,
         {"-P", u, "-e", "inject=dup:error=EMFILE:when=1"},
         k_dump_bin + ": u: Too many open files\n"},
        {"the_folder_cannot_be_looked_at",
         false,
         {"-P", u, "-e", "inject=newfstatat:error=EIO:when=1"},
         k_dump_bin + ": u: Input/output error\n"},
        {"the_folder_cannot_be_read",
         false,
         {"-P", u, "-e", "inject=getdents64:error=EIO:when=1"},
         k_dump_bin + ": u: Input/output error\n"},
        {"the_script_cannot_be_opened_as_a_stream", false, {"FDOPEN"}, k_dump_bin + ": u/repack: "},
        {"a_signal_right_after_the_folder_is_made", false, {"-e", "inject=mkdir:signal=SIGTERM:when=1"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.folder_there) {
            ASSERT_EQ(mkdir(u.c_str(), 0777), 0);
        }
        std::vector<std::string> inject = c.inject;
        if (inject[0] == "FDOPEN") {
            // fdopen's check of the descriptor that mkostemp has just opened.
            const int n = call_after(k_dump_bin, {"-u", "probe", "fw.img"}, "fcntl", "openat\\(.*\\.repack-");
            ASSERT_GT(n, 0);
            inject = {"-e", "inject=fcntl:error=EBADF:when=" + std::to_string(n)};
            remove_folder(path("probe"));
        }
        run_result r = traced(inject, k_dump_bin, {"-u", "u", "fw.img"});
        if (c.err.empty()) {
            EXPECT_EQ(r.signal, SIGTERM) << r.status << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        }
        EXPECT_EQ(file_exists(u), c.folder_there);
        EXPECT_EQ(names_in(u), std::vector<std::string>{});
        remove_folder(u);
    }
}

// Payloads are made under their final names, each guarded first, the
// latest in memory and the others in a file of their own: a run that fails,
// or is ended by a signal, at the 1500th removes every one of them. The
// blocks share one device name.
TEST_F(cleanup, a_failed_unpack_of_many_blocks_removes_every_payload)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    std::string many = expect_image_header("SIG");
    for (int i = 0; i < 1600; ++i)
        many += expect_block(pattern_bytes(i % 40, i), "d", i);
    write_file(path("many.img"), many);
    const std::string u = path("u");
    const struct {
        const char* name;
        std::string inject;
        bool signal;
    } cases[] = {
        {"a_payload_that_cannot_be_closed", "inject=close:error=EIO:when=1", false},
        {"a_signal_as_a_payload_is_closed", "inject=close:signal=SIGTERM:when=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = traced({"-P", u + "/1500-d.bin", "-e", c.inject}, k_dump_bin, {"-u", "u", "many.img"});
        if (c.signal) {
            EXPECT_EQ(r.signal, SIGTERM) << r.status << r.err;
        } else {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, k_dump_bin + ": u/1500-d.bin: Input/output error\n");
        }
        EXPECT_FALSE(file_exists(u)) << names_in(u).size() << " names left";
        remove_folder(u);
    }
}

TEST_F(cleanup, a_folder_that_cannot_be_read_is_not_taken_for_empty)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    mkdir(path("u").c_str(), 0777);
    write_file(path("u/mine.txt"), "mine");
    run_result r =
        traced({"-P", path("u"), "-e", "inject=getdents64:error=EIO:when=1"}, k_dump_bin, {"-u", "u", "fw.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, k_dump_bin + ": u: Input/output error\n");
    EXPECT_EQ(names_in(path("u")), std::vector<std::string>{"mine.txt"});
}

TEST_F(cleanup, extract_fails_when_its_destination_cannot_be_looked_at)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    // The destination is looked at three times: what it is, whether it is a
    // link, and, once the block is known whole, what the file it names keeps.
    for (int when = 1; when <= 3; ++when) {
        SCOPED_TRACE(when);
        write_file(path("out.bin"), "an older payload");
        chmod(path("out.bin").c_str(), 0604);
        run_result r = traced({"-P", "out.bin", "-e", "inject=newfstatat:error=EIO:when=" + std::to_string(when)},
                              k_dump_bin, {"-x", "1", "-o", "out.bin", "fw.img"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, k_dump_bin + ": out.bin: Input/output error\n");
        EXPECT_TRUE(read_file(path("out.bin")) == "an older payload");
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"fw.img", "in.bin", "out.bin"}));
    }
}

// -x copies a file's payload in one pass, hashing beside it: a read or a
// write that fails midway leaves the destination as it was.
TEST_F(cleanup, an_extraction_that_fails_midway_leaves_the_destination_as_it_was)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    const struct {
        const char* name;
        std::vector<std::string> inject;
        std::string err;
    } cases[] = {
        // The image header, the window of headers, then the payload's chunks.
        {"a_read_of_the_payload",
         {"-P", path("fw.img"), "-e", "inject=pread64:error=EIO:when=4"},
         k_dump_bin + ": fw.img: Input/output error\n"},
        {"a_write_of_the_payload",
         {"-e", "inject=pwrite64:error=ENOSPC:when=2"},
         k_dump_bin + ": out.bin: No space left on device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.bin"), "an older payload");
        run_result r = traced(c.inject, k_dump_bin, {"-x", "2", "-o", "out.bin", "fw.img"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(path("out.bin")) == "an older payload");
        EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"fw.img", "in.bin", "out.bin"}));
    }
}

TEST_F(cleanup, a_mode_or_owner_that_cannot_be_kept_is_said)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    const std::string payload = pattern_bytes(3000, 7);
    const std::string container = expect_image_header("SIG") + expect_block(payload, "x", 0);
    const struct {
        const char* name;
        bool packer;
        std::string inject;
        bool other_owner;  // the file replaced belongs to another user
        std::string warning;
    } cases[] = {
        {"extract_mode", false, "inject=fchmod:error=EPERM:when=1", false,
         "torquell-dump: warning: out.bin: could not keep its mode 0604: Operation not permitted\n"},
        {"extract_owner", false, "inject=fchown:error=EPERM:when=1+", true,
         "torquell-dump: warning: out.bin: could not keep its owner and group (4321:4322): Operation not permitted\n"},
        {"packer_mode", true, "inject=fchmod:error=EPERM:when=1", false,
         k_torquell_bin + ": warning: out.bin: could not keep its mode 0604: Operation not permitted\n"},
        {"packer_owner", true, "inject=fchown:error=EPERM:when=1+", true,
         k_torquell_bin +
             ": warning: out.bin: could not keep its owner and group (4321:4322): Operation not permitted\n"},
        // Refused once, then permitted without the owner: nothing is lost.
        {"extract_owner_kept_on_the_second_try", false, "inject=fchown:error=EPERM:when=1", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("out.bin"), "an older file");
        chmod(path("out.bin").c_str(), 0604);
        if (c.other_owner && chown(path("out.bin").c_str(), 4321, 4322) != 0) {
            std::cout << "[ SKIPPED  ] " << c.name << ": only root can give the file another owner\n";
            continue;
        }
        run_result r = c.packer ? traced({"-e", c.inject}, k_torquell_bin,
                                         {"-c", "-i", "in.bin", "-o", "out.bin", "-d", "x", "-s", "SIG"})
                                : traced({"-e", c.inject}, k_dump_bin, {"-x", "1", "-o", "out.bin", "fw.img"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, c.warning);
        EXPECT_TRUE(read_file(path("out.bin")) == (c.packer ? container : payload));
    }
}

// The signal mask of each thread of process pid but its first, as SigBlk
// in /proc shows it; empty when pid has no other thread (or has ended).
std::vector<uint64_t> helper_masks(pid_t pid)
{
    std::vector<uint64_t> masks;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& tid : names_in(tasks)) {
        if (tid == std::to_string(pid))
            continue;
        std::ifstream f(tasks + "/" + tid + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("SigBlk:", 0) == 0)
                masks.push_back(std::stoull(line.substr(7), nullptr, 16));
    }
    return masks;
}

// The first child of process pid, or 0 while it has none.
pid_t child_of(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    f >> child;
    return child;
}

TEST_F(cleanup, helper_threads_leave_the_fatal_signals_to_the_thread_that_cleans_up)
{
    if (strace_.empty())
        GTEST_SKIP() << k_no_strace;
    // Blocks large enough for helper threads, and reads slowed down so that
    // the threads live long enough to be looked at.
    write_file(path("big.img"), expect_image_header("SIG") + expect_block(pattern_bytes(3 << 20, 1), "a", 0) +
                                    expect_block(pattern_bytes(3 << 20, 2), "b", 0));
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"listing", {"big.img"}},
        {"unpack", {"-u", "u", "big.img"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"-f",      "-qq",       "-E", k_no_leak_check,
                                         "-o",      "/dev/null", "-e", "inject=pread64:delay_enter=20000:when=4+",
                                         k_dump_bin};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const pid_t tracer = spawn_program(strace_, args, dir_);
        std::vector<uint64_t> masks;
        for (int i = 0; i < 2000 && masks.empty(); ++i) {
            if (pid_t pid = child_of(tracer))
                masks = helper_masks(pid);
            if (masks.empty())
                usleep(5000);
        }
        EXPECT_EQ(wait_program(tracer).status, 0);
        ASSERT_FALSE(masks.empty()) << "no helper thread seen";
        for (uint64_t m : masks)
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ})
                EXPECT_TRUE(m & (uint64_t{1} << (sig - 1)))
                    << strsignal(sig) << " not blocked: SigBlk " << std::hex << m;
    }
}

// With no thread to be had, each mode does its work on the thread it has.
TEST_F(cleanup, without_threads_the_reader_gives_the_same_results)
{
    if (geteuid() != 0 || !file_exists("/usr/bin/setpriv") || !file_exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "needs root, setpriv and prlimit to run as a user at the process limit";
    const std::string bin = program_for_others(k_dump_bin);
    if (bin.empty())
        GTEST_SKIP() << k_no_folder_for_others;
    const std::string one = pattern_bytes(3 << 20, 1), two = pattern_bytes(2 << 20, 2);
    write_file(path("big.img"), expect_image_header("SIG") + expect_block(one, "a", 0) + expect_block(two, "b", 1));
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    auto as_nobody = [&](const std::vector<std::string>& args) {
        std::vector<std::string> a = {"--reuid",          "65534",     "--regid", "65534", "--clear-groups",
                                      "/usr/bin/prlimit", "--nproc=1", bin};
        a.insert(a.end(), args.begin(), args.end());
        run_options opts;
        opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker needs a thread of its own at exit
        return run_program("/usr/bin/setpriv", a, dir_, opts);
    };
    run_result r = as_nobody({"big.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dump({"big.img"}).out);
    r = as_nobody({"-x", "1", "-o", "x.bin", "big.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("x.bin")) == one);
    r = as_nobody({"-u", "u", "big.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("u/01-a.bin")) == one);
    EXPECT_TRUE(read_file(path("u/02-b.bin")) == two);
    EXPECT_EQ(dump({"-u", "again", "big.img"}).status, 0);
    EXPECT_EQ(read_file(path("u/manifest.json")), read_file(path("again/manifest.json")));
}

}  // namespace

// Short of memory at any point of its run, torquell-dump fails with a
// message and status 2 and leaves nothing of its own behind; it never dies
// by an exception nobody caught. The address-space limit is raised step by
// step up to what the run needs, from 1 MiB above the least the program can
// start with: right above that floor the C++ runtime itself has no room for
// the reserve it throws from, and no program of it can report anything.
TEST_F(cleanup, a_reader_short_of_memory_fails_cleanly_at_every_limit)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory alone is far larger than these limits";
#endif
    if (!file_exists("/usr/bin/prlimit"))
        GTEST_SKIP() << "prlimit not found (Debian package util-linux)";
    // Payloads of several chunks: the listing checks them on threads, -x and
    // -u copy them through buffers of their own.
    std::string bytes = expect_image_header("SIG");
    for (unsigned i = 0; i < 3; ++i)
        bytes += expect_block(pattern_bytes(3 << 20, 20 + i), "part" + std::to_string(i), 0);
    write_file(path("fw.img"), bytes);
    auto limited = [this](unsigned kib, const std::vector<std::string>& dump_args) {
        std::vector<std::string> args = {"--as=" + std::to_string(kib * 1024), k_dump_bin};
        args.insert(args.end(), dump_args.begin(), dump_args.end());
        return run_program("/usr/bin/prlimit", args, dir_);
    };
    unsigned floor = 1024;
    while (floor < 65536 && limited(floor, {"--version"}).status != 0)
        floor += 128;
    ASSERT_LT(floor, 65536u) << "torquell-dump --version never started";
    const struct {
        const char* name;
        std::vector<std::string> args;
    } cases[] = {
        {"listing", {"fw.img"}},
        {"json", {"-j", "fw.img"}},
        {"extract", {"-x", "2", "-o", "out.bin", "fw.img"}},
        {"unpack", {"-u", "un", "fw.img"}},
    };
    int failed_runs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto names = names_in(dir_);
        for (unsigned kib = floor + 1024; kib <= floor + 32768; kib += 128) {
            run_result r = limited(kib, c.args);
            if (r.status == 0)
                break;
            SCOPED_TRACE(kib);
            ++failed_runs;
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("torquell-dump: "), std::string::npos) << r.err;
            EXPECT_EQ(names_in(dir_), names);
            if (HasFailure())
                break;
        }
        remove(path("out.bin").c_str());
        run_program("/bin/rm", {"-rf", "un"}, dir_);
    }
    EXPECT_GT(failed_runs, 0) << "no limit made a run fail: the test did not reach the failure path";
}
