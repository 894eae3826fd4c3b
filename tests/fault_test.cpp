// Faults from outside the run: every system call that a run of either
// program makes is failed in turn, through strace's injection, and the run
// must then either do exactly what a run without the fault does, or fail with
// its error status and a message and leave the folder as it was.
#include "harness.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace {

// The system calls failed, each with the errors it meets in real life.
// Reads of a pipe also get EINTR, in the scenarios that read one.
const std::map<std::string, std::vector<std::string>> k_faults = {
    {"read", {"EIO"}},
    {"pread64", {"EIO"}},
    {"write", {"EIO", "ENOSPC"}},
    {"pwrite64", {"EIO", "ENOSPC"}},
    {"pwritev", {"EIO", "ENOSPC"}},
    {"openat", {"EACCES"}},
    {"openat2", {"EACCES"}},
    {"newfstatat", {"EIO"}},
    {"statx", {"EIO"}},
    {"flock", {"EINTR", "ENOLCK"}},
    {"fcntl", {"EMFILE"}},
    {"dup", {"EMFILE"}},
    {"dup2", {"EMFILE"}},
    {"dup3", {"EMFILE"}},
    {"ftruncate", {"EIO"}},
    {"fallocate", {"ENOSPC"}},
    {"fsync", {"EIO"}},
    {"fdatasync", {"EIO"}},
    {"copy_file_range", {"EIO"}},
    {"sendfile", {"EIO"}},
    {"linkat", {"ENOSPC"}},
    {"rename", {"EIO"}},
    {"renameat", {"EIO"}},
    {"renameat2", {"EIO"}},
    {"unlink", {"EIO"}},
    {"unlinkat", {"EIO"}},
    {"mkdir", {"EACCES"}},
    {"mkdirat", {"EACCES"}},
    {"rmdir", {"EIO"}},
    {"getdents64", {"EIO"}},
    {"access", {"EACCES"}},
    {"faccessat", {"EACCES"}},
    {"faccessat2", {"EACCES"}},
    {"readlink", {"EACCES"}},
    {"readlinkat", {"EACCES"}},
    {"fchmod", {"EPERM"}},
    {"fchmodat", {"EPERM"}},
    {"fchown", {"EPERM"}},
    {"fchownat", {"EPERM"}},
    {"utimensat", {"EPERM"}},
    // EOPNOTSUPP: strace knows ENOTSUP, the same number, by this name only.
    {"fsetxattr", {"EOPNOTSUPP", "EIO"}},
    {"fgetxattr", {"EOPNOTSUPP", "EIO"}},
    {"close", {"EIO"}},
    {"poll", {"EINTR"}},
    {"ppoll", {"EINTR"}},
    {"clock_nanosleep", {"EINTR"}},
    {"mmap", {"ENOMEM"}},
    {"mremap", {"ENOMEM"}},
    {"mprotect", {"ENOMEM"}},
    {"clone", {"EAGAIN"}},
    {"clone3", {"EAGAIN"}},
};

// The calls not failed: they cannot fail but through a bug of the caller;
// their failure only says "no" as the run expects (isatty's ioctl, the
// advice of fadvise64); brk says it could not grow by returning the old
// break, never an error; and for futex the injection cannot tell a wait,
// which may end early, from a wake, which never fails and whose failure the
// C library takes for memory corruption.
const std::set<std::string> k_not_failed = {
    "execve",       "brk",         "arch_prctl",    "set_tid_address", "set_robust_list",
    "rseq",         "prlimit64",   "getrandom",     "rt_sigaction",    "rt_sigprocmask",
    "rt_sigreturn", "sigaltstack", "munmap",        "madvise",         "futex",
    "ioctl",        "fadvise64",   "lseek",         "umask",           "getpid",
    "gettid",       "getuid",      "geteuid",       "getgid",          "getegid",
    "tgkill",       "kill",        "exit",          "exit_group",      "sched_getaffinity",
    "sched_yield",  "uname",       "clock_gettime", "gettimeofday",
};

// Which call numbers of a system call made count times are failed: every
// one up to k_every_call calls; past that, the first and last k_end_calls and
// k_middle_calls spread evenly between, so that a copy of many chunks costs
// no more runs than a short one.
constexpr int k_every_call = 100;
constexpr int k_end_calls = 16;
constexpr int k_middle_calls = 32;

std::vector<int> calls_to_fail(int count)
{
    std::set<int> n;
    if (count <= k_every_call) {
        for (int i = 1; i <= count; ++i)
            n.insert(i);
        return {n.begin(), n.end()};
    }
    for (int i = 1; i <= k_end_calls; ++i) {
        n.insert(i);
        n.insert(count + 1 - i);
    }
    const int between = count - 2 * k_end_calls;
    for (int i = 1; i <= k_middle_calls; ++i)
        n.insert(k_end_calls + i * between / (k_middle_calls + 1));
    return {n.begin(), n.end()};
}

constexpr int k_timeout_seconds = 20;  // a run takes a few hundredths of a second

enum program { packer, reader };
enum container_kind { no_container, several_blocks, torn_tail, other_signature, large_blocks };

struct scenario {
    const char* name;
    program prog;
    std::vector<std::string> args;
    container_kind container;
    bool piped;  // standard input is a pipe: the packer's input, or the container
};

const std::vector<std::string> k_append = {"-i", "in.bin", "-o", "fw.img", "-d", "dev", "-s", "SIG"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const scenario k_scenarios[] = {
    {"append", packer, k_append, several_blocks, false},
    {"append_from_a_pipe",
     packer,
     {"-i", "/dev/stdin", "-o", "fw.img", "-d", "dev", "-s", "SIG"},
     several_blocks,
     true},
    {"append_verbose", packer, with(k_append, {"-v"}), several_blocks, false},
    {"append_sync", packer, with(k_append, {"--sync"}), several_blocks, false},
    {"append_sync_after_a_torn_tail", packer, with(k_append, {"--sync"}), torn_tail, false},
    {"new_container", packer, k_append, no_container, false},
    {"clean", packer, with(k_append, {"-c"}), several_blocks, false},
    {"other_signature", packer, k_append, other_signature, false},
    {"append_after_a_torn_tail", packer, k_append, torn_tail, false},
    {"listing", reader, {"fw.img"}, large_blocks, false},
    {"json_listing", reader, {"-j", "fw.img"}, large_blocks, false},
    {"listing_from_a_pipe", reader, {"-"}, large_blocks, true},
    {"extract", reader, {"-x", "2", "-o", "out.bin", "fw.img"}, large_blocks, false},
    {"unpack", reader, {"-u", "unpacked", "fw.img"}, large_blocks, false},
};

const std::string k_input = pattern_bytes(200 * 1024, 5);  // a few chunks of the packer's copy

std::string container_bytes(container_kind kind)
{
    const std::string blocks = expect_block(pattern_bytes(1000, 1), "boot", 0) +
                               expect_block(pattern_bytes(70000, 2), "kernel", 0x8000) +
                               expect_block(pattern_bytes(300, 3), "dtb", -1, true);
    switch (kind) {
    case no_container: break;
    case several_blocks: return expect_image_header("SIG") + blocks;
    case torn_tail:
        return expect_image_header("SIG") + blocks + expect_block(pattern_bytes(5000, 4), "torn", 0).substr(0, 1260);
    case other_signature: return expect_image_header("OTHER") + blocks;
    case large_blocks: {
        // Enough payload bytes past the reader's window for its checks to
        // run on several threads.
        std::string c = expect_image_header("SIG") + expect_block(pattern_bytes(1000, 1), "boot", 0);
        for (int i = 0; i < 3; ++i)
            c += expect_block(pattern_bytes(1536 * 1024, 10 + i), "part" + std::to_string(i), i);
        return c + expect_block(pattern_bytes(300, 3), "dtb", -1, true);
    }
    }
    return "";
}

// What a folder holds, by path within it: the type and mode, and the bytes
// of a file or the target of a link.
struct entry {
    mode_t mode;
    std::string bytes;
    bool operator==(const entry& o) const { return mode == o.mode && bytes == o.bytes; }
};
using folder_state = std::map<std::string, entry>;

void add_state(const std::string& root, const std::string& rel, folder_state* state)
{
    DIR* d = opendir((root + rel).c_str());
    if (!d)
        return;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = rel + "/" + name;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        entry& en = (*state)[path.substr(1)];
        en.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            en.bytes = read_file(root + path);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = readlink((root + path).c_str(), target, sizeof target);
            en.bytes.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
        } else if (S_ISDIR(st.st_mode)) {
            add_state(root, path, state);
        }
    }
    closedir(d);
}

folder_state state_of(const std::string& dir)
{
    folder_state s;
    add_state(dir, "", &s);
    return s;
}

std::string octal(mode_t mode)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

std::string how_bytes_differ(const std::string& want, const std::string& now)
{
    if (now.size() != want.size())
        return "(" + std::to_string(now.size()) + " instead of " + std::to_string(want.size()) + ")";
    const auto at = std::mismatch(want.begin(), want.end(), now.begin()).first - want.begin();
    return "(as many, " + std::to_string(want.size()) + ", from byte " + std::to_string(at) + " on)";
}

// How now differs from want, in words; empty when it does not. With
// modes_too false, modes are left out.
std::string differences(const folder_state& want, const folder_state& now, bool modes_too = true)
{
    std::string d;
    auto add = [&d](const std::string& s) { d += (d.empty() ? "" : "; ") + s; };
    for (const auto& [name, e] : want) {
        auto it = now.find(name);
        if (it == now.end()) {
            add(name + " gone");
        } else if ((it->second.mode & S_IFMT) != (e.mode & S_IFMT)) {
            add(name + " is no longer of its type");
        } else {
            if (it->second.bytes != e.bytes)
                add(name + " holds other bytes " + how_bytes_differ(e.bytes, it->second.bytes));
            if (modes_too && it->second.mode != e.mode)
                add(name + " has mode " + octal(it->second.mode) + " instead of " + octal(e.mode));
        }
    }
    for (const auto& [name, e] : now)
        if (!want.count(name))
            add(S_ISDIR(e.mode) ? name + "/ left behind"
                                : name + " left behind (" + std::to_string(e.bytes.size()) + " bytes)");
    return d;
}

bool modes_differ(const folder_state& a, const folder_state& b)
{
    for (const auto& [name, e] : a) {
        auto it = b.find(name);
        if (it != b.end() && it->second.mode != e.mode)
            return true;
    }
    return false;
}

// The first line of a program's output, cut short, for a report.
std::string first_line(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (line.size() > 160)
        line = line.substr(0, 160) + "...";
    return "\"" + line + "\"";
}

int remove_entry(const char* p, const struct stat*, int, struct FTW*)
{
    return remove(p);
}

std::string on_path(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t at = 0; at <= dirs.size();) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(at, end - at) + "/" + name;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

struct call_counts {
    // The most calls of each system call that any one thread made: strace
    // counts the calls to fail per thread, not across them.
    std::map<std::string, int> most;
    // The calls made before main: the dynamic loader's, the C library's and
    // the static constructors'. Both programs' main starts by checking
    // standard input with fcntl(0, F_GETFD).
    std::map<std::string, int> startup;
    bool main_seen = false;
};

// The counts of a trace written by strace -f -o.
call_counts count_calls(const std::string& trace)
{
    call_counts c;
    std::map<std::pair<std::string, std::string>, int> by_thread;
    std::ifstream f(trace);
    static const std::regex call(R"(^(\d+) +([a-z0-9_]+)\((.*))");
    std::smatch m;
    for (std::string line; std::getline(f, line);) {
        if (!std::regex_search(line, m, call))
            continue;
        const std::string name = m[2];
        ++by_thread[{m[1], name}];
        if (!c.main_seen && name == "fcntl" && m[3].str().rfind("0, F_GETFD)", 0) == 0)
            c.main_seen = true;
        if (!c.main_seen)
            ++c.startup[name];
    }
    for (const auto& [key, n] : by_thread)
        c.most[key.second] = std::max(c.most[key.second], n);
    return c;
}

// Names the scenario in gtest's messages.
void PrintTo(const scenario& s, std::ostream* os)
{
    *os << s.name;
}

class fault_injection : public scratch_test, public ::testing::WithParamInterface<scenario> {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        strace_ = on_path("strace");
        timeout_ = on_path("timeout");
        run_dir_ = path("run");
    }

    // Puts the scenario's files in the run folder, afresh.
    void prepare()
    {
        nftw(run_dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        ASSERT_EQ(mkdir(run_dir_.c_str(), 0755), 0);
        const scenario& s = GetParam();
        write_file(run_dir_ + "/in.bin", k_input);
        if (s.container != no_container) {
            write_file(run_dir_ + "/fw.img", container_bytes(s.container));
            // Not the mode a new file gets: a replacement must keep it.
            ASSERT_EQ(chmod((run_dir_ + "/fw.img").c_str(), 0640), 0);
        }
        if (s.prog == reader) {
            write_file(run_dir_ + "/out.bin", "an older payload");
            ASSERT_EQ(chmod((run_dir_ + "/out.bin").c_str(), 0604), 0);
        }
    }

    // Runs the scenario under strace, with its options, and a time limit.
    run_result traced(const std::vector<std::string>& strace_options) const
    {
        const scenario& s = GetParam();
        std::vector<std::string> args = {"-k", "5", std::to_string(k_timeout_seconds), strace_, "-f", "-qq"};
        args.insert(args.end(), strace_options.begin(), strace_options.end());
        args.push_back(s.prog == packer ? k_torquell_bin : k_dump_bin);
        args.insert(args.end(), s.args.begin(), s.args.end());
        run_options opts;
        if (s.piped)
            opts.stdin_data = s.prog == packer ? k_input : container_bytes(s.container);
        return run_program(timeout_, args, run_dir_, opts);
    }

    // What is wrong with a run whose call failed, or nothing. A call failed
    // before main may keep the program from starting in any way (the dynamic
    // loader says "error while loading shared libraries", or crashes), as
    // long as that changes nothing; when the loader gets over it and the
    // program runs, the run is judged as any other.
    std::string judge(const run_result& r, const folder_state& now, bool before_main) const
    {
        const scenario& s = GetParam();
        const int failure_status = s.prog == packer ? 255 : 2;
        if (r.status == 124 || r.status == 137)
            return "still running after " + std::to_string(k_timeout_seconds) +
                   " s; folder: " + describe(differences(before_, now));
        if (before_main && r.status != clean_.status && r.status != failure_status) {
            const std::string d = differences(before_, now);
            return d.empty() ? "" : "failed to start, yet " + d;
        }
        if (r.signal != 0)
            return std::string("killed by ") + strsignal(r.signal) + "; folder: " + describe(differences(before_, now));
        if (r.status == clean_.status) {
            std::string d = differences(after_, now, false);
            if (r.out != clean_.out)
                d = "standard output " + first_line(r.out) + " instead of " + first_line(clean_.out) +
                    (d.empty() ? "" : "; " + d);
            if (d.empty() && modes_differ(after_, now) && r.err == clean_.err)
                d = differences(after_, now) + ", and nothing said so";
            return d.empty() ? "" : "exit " + std::to_string(r.status) + ", but " + d;
        }
        if (r.status == failure_status) {
            // Why, on one line of standard error under the name the program
            // was started by, whatever it also wrote on standard output;
            // warnings and the notice of a cut tail aside.
            const std::string argv0 = (s.prog == packer ? k_torquell_bin : k_dump_bin) + ": ";
            int reasons = 0;
            std::istringstream lines(r.err);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind(argv0, 0) == 0 && line.find(": warning: ") == std::string::npos &&
                    line.find(": removed a torn last block ") == std::string::npos)
                    ++reasons;
            const bool said = reasons == 1;
            const std::string d = differences(before_, now);
            if (said && d.empty())
                return "";
            const std::string why = said ? "" : " with " + std::to_string(reasons) + " lines of why on standard error";
            return "exit " + std::to_string(r.status) + why + (d.empty() ? "" : ", and " + d) + "; out " +
                   first_line(r.out) + ", err " + first_line(r.err);
        }
        return "exit " + std::to_string(r.status) + (r.status == 1 && s.prog == reader ? " (damaged)" : "") + "; out " +
               first_line(r.out) + ", err " + first_line(r.err) + "; folder: " + describe(differences(before_, now));
    }

    static std::string describe(const std::string& d) { return d.empty() ? "as it was" : d; }

    std::string strace_, timeout_, run_dir_;
    folder_state before_, after_;
    run_result clean_;
};

TEST_P(fault_injection, a_failing_call_gives_the_clean_result_or_a_clean_failure)
{
    if (strace_.empty() || timeout_.empty())
        GTEST_SKIP() << "strace or timeout not found on PATH: no fault injection (Debian package strace)";
    const run_result probe = run_program(strace_, {"-f", "-qq", "-o", "/dev/null", timeout_, "--version"}, dir_);
    if (probe.status != 0)
        GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    const scenario& s = GetParam();

    // The clean run: what a run must give when it succeeds, and how many
    // calls of each kind it makes.
    prepare();
    before_ = state_of(run_dir_);
    const std::string trace = path("trace");
    clean_ = traced({"-o", trace});
    ASSERT_EQ(clean_.status, 0) << clean_.out << clean_.err;
    after_ = state_of(run_dir_);
    const call_counts counts = count_calls(trace);
    ASSERT_TRUE(counts.main_seen) << "no fcntl(0, F_GETFD) in the trace: where does main start?";

    int runs = 0, faulty = 0;
    for (const auto& [call, count] : counts.most) {
        auto f = k_faults.find(call);
        if (f == k_faults.end()) {
            EXPECT_TRUE(k_not_failed.count(call))
                << "system call " << call << " is neither failed by this test nor said not to be";
            continue;
        }
        std::vector<std::string> errors = f->second;
        if (s.piped && call == "read")
            errors.push_back("EINTR");
        for (const std::string& error : errors) {
            for (int n : calls_to_fail(count)) {
                if (state_of(run_dir_) != before_)
                    prepare();
                run_result r = traced({"-o", "/dev/null", "--seccomp-bpf", "-e", "trace=" + call, "-e",
                                       "inject=" + call + ":error=" + error + ":when=" + std::to_string(n)});
                ++runs;
                auto startup = counts.startup.find(call);
                const bool before_main = startup != counts.startup.end() && n <= startup->second;
                const std::string fault = judge(r, state_of(run_dir_), before_main);
                if (!fault.empty()) {
                    ++faulty;
                    ADD_FAILURE() << s.name << ": " << call << " #" << n << " of " << count << " fails with " << error
                                  << ": " << fault;
                }
            }
        }
    }
    std::cout << s.name << ": " << runs << " runs with a failing call, " << faulty << " faulty\n";
}

INSTANTIATE_TEST_SUITE_P(scenarios, fault_injection, ::testing::ValuesIn(k_scenarios),
                         [](const ::testing::TestParamInfo<scenario>& p) { return p.param.name; });

}  // namespace
