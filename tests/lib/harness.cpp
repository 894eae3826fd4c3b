/*
 * Starts programs in child processes with chosen descriptors, limits and environment, and gathers
 * what they print and how they end. The runners share one pattern: the argument vector is built
 * before the fork, the child sets itself up and calls execv, and the parent frees the vector. Two
 * of them then drain the child's outputs with poll before reaping it, while a spawned child is
 * waited for in a separate call. Alongside stand builders that compose expected container bytes
 * without running the programs, readers of strace output, and the fixture whose scratch folder
 * serves as the working directory of the runs.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <md5.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sha2.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

const std::string k_torquell_bin = TORQUELL_BIN;
const std::string k_dump_bin = TORQUELL_DUMP_BIN;

// A marker that run_program compares by value before it treats stdout_to as a path, so it is not
// opened as a file.
const std::string k_closed_pipe = "<closed pipe>";

const std::string k_usage =
    "Usage: torquell {OPTIONS}\n"
    "   -h                      : show this message.\n"
    "   -v                      : Verbose mode.\n"
    "   -c                      : create a clean output file.\n"
    "   -b                      : generate big endian image.\n"
    "   -i {input image file}   : input image file.\n"
    "   -o {output image file}  : output image file.\n"
    "   -d {device name}        : device name that the image will write to.\n"
    "   -l {offset}             : offset value (default is 0).\n"
    "   -s {signature}          : signature string to put in image header.\n"
    "   --manifest {manifest}   : build the whole container from a manifest file.\n"
    "   --no-clobber            : never replace a file that is not a container with this signature.\n"
    "   --sync                  : return only once the container is on stable storage.\n"
    "   --help                  : show this message.\n"
    "   --version               : show the version and exit.\n";

const std::string k_version = TORQUELL_VERSION;

namespace {

// Each string is a strdup copy, because execv wants writable char pointers; the caller frees them,
// and the closing null pointer is harmless to free. A program name without a slash is kept whole,
// since rfind then gives npos and npos + 1 wraps to 0.
std::vector<char*> make_argv(const std::string& program, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::string base = program.substr(program.rfind('/') + 1);
    argv.push_back(strdup(base.c_str()));
    for (const auto& a : args)
        argv.push_back(strdup(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Fills in one of the two fields and leaves the other at its default: exit code 3 gives status 3
// and signal 0, death by SIGKILL gives status -1 and signal 9.
run_result decode_status(int ws)
{
    run_result r;
    if (WIFEXITED(ws))
        r.status = WEXITSTATUS(ws);
    else if (WIFSIGNALED(ws))
        r.signal = WTERMSIG(ws);
    return r;
}

// Appends what fd has to give to sink; at its end, or when it fails, closes
// it and sets *fd to -1.
void take_output(int* fd, std::string* sink)
{
    char buf[65536];
    ssize_t n = read(*fd, buf, sizeof buf);
    // An interrupted read leaves the descriptor open, so the caller's next poll round tries again;
    // other errors count as the end of the output.
    if (n > 0) {
        sink->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

// opts is taken by value, so the redirection set for the second run does not reach the caller. The
// first run uses the caller's stdout_to as it stands.
void run_kept_and_sent_away(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                            run_options opts, const std::function<void(const run_result&, bool sent_away)>& check)
{
    for (bool sent_away : {false, true}) {
        SCOPED_TRACE(sent_away ? "standard output sent away" : "standard output kept");
        if (sent_away)
            opts.stdout_to = "/dev/null";
        check(run_program(program, args, cwd, opts), sent_away);
    }
}

// Relative paths resolve in two places: stdin_from and stdout_to are opened before the chdir, so
// against the tests' own folder, while program is looked up after it, so against cwd. A child that
// cannot enter cwd or run the program exits with 127, as a shell would report it.
run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const run_options& opts)
{
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0 || pipe(in_pipe) != 0)
        abort();
    std::vector<char*> argv = make_argv(program, args);
    int closed_pipe[2] = {-1, -1};
    if (opts.stdout_to == k_closed_pipe && pipe(closed_pipe) != 0)
        abort();
    // The read end goes before the fork, so no process holds it, and a write to the other end
    // raises SIGPIPE or fails with EPIPE.
    if (closed_pipe[0] >= 0)
        close(closed_pipe[0]);
    pid_t pid = fork();
    if (pid == 0) {
        // An ignored signal stays ignored across execv, and this function itself sets SIGPIPE to
        // ignored in the parent further down, so later children would inherit that.
        signal(SIGPIPE, SIG_DFL);  // as a shell starts it, whatever this process does
        // An empty string still counts as given: the program then gets a pipe that ends at once,
        // not /dev/null. stdin_data wins over stdin_from when both are set.
        if (opts.stdin_data) {
            dup2(in_pipe[0], 0);
        } else if (opts.stdin_from) {
            dup2(open(opts.stdin_from->c_str(), O_RDONLY), 0);
        } else {
            int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
        }
        if (opts.stdout_to == k_closed_pipe)
            dup2(closed_pipe[1], 1);
        else if (opts.stdout_to)
            dup2(open(opts.stdout_to->c_str(), O_WRONLY), 1);
        else
            dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Must follow the dup2 calls, which would otherwise open these descriptors again.
        for (int fd : opts.closed_fds)
            close(fd);
        // The child must drop its copies of the pipe ends. While it held in_pipe[1], its own
        // standard input would never come to an end.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
            close(fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        if (opts.file_size_limit) {
            // With the signal ignored, a write past the limit fails with EFBIG and the program can
            // report it; with the default action the signal kills it. That action can also dump
            // core, hence the zero core limit below.
            signal(SIGXFSZ, opts.sigxfsz_default ? SIG_DFL : SIG_IGN);
            struct rlimit rl = {*opts.file_size_limit, *opts.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &rl);
            struct rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
        }
        // putenv keeps the pointer it is given instead of copying, so each entry needs storage
        // that lasts until execv.
        for (const auto& e : opts.env)
            putenv(strdup(e.c_str()));
        execv(program.c_str(), argv.data());
        // _exit skips the atexit handlers inherited from the test process, such as the one that
        // deletes the program copies, and does not flush its buffered output a second time.
        _exit(127);
    }
    for (char* a : argv)
        free(a);
    if (closed_pipe[1] >= 0)
        close(closed_pipe[1]);
    // If the parent kept these write ends, its reads would never see end of file and the loop
    // below would not finish. Closing in_pipe[0] lets a write fail once the child has gone.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);

    // Feed stdin and drain both outputs together so that no pipe fills up.
    std::string feed = opts.stdin_data.value_or("");
    size_t fed = 0;
    int in_fd = in_pipe[1];
    // With nothing to feed, the write end is closed before the loop, so a program reading a pipe
    // sees its end straight away.
    if (fed == feed.size()) {
        close(in_fd);
        in_fd = -1;
    }
    run_result r;
    std::string* sinks[2] = {&r.out, &r.err};
    int fds[2] = {out_pipe[0], err_pipe[0]};
    // A child may exit without reading all its input; the write then returns an error, which ends
    // the feeding, instead of killing the tests. The setting stays in force for the whole process
    // afterwards.
    signal(SIGPIPE, SIG_IGN);
    // A finished descriptor is set to -1, which poll skips, so the array keeps its three fixed
    // places. A descendant of the child that still holds an output open keeps the loop running
    // too.
    while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
        struct pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {in_fd, POLLOUT, 0}};
        if (poll(p, 3, -1) < 0 && errno != EINTR)
            abort();
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hangup without data is reported as POLLHUP, and
            // it takes a read to find the end and close the descriptor.
            if (fds[i] >= 0 && p[i].revents)
                take_output(&fds[i], sinks[i]);
        }
        if (in_fd >= 0 && p[2].revents) {
            ssize_t n = write(in_fd, feed.data() + fed, feed.size() - fed);
            if (n > 0)
                fed += static_cast<size_t>(n);
            if (n <= 0 || fed == feed.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    // Reaping comes after the outputs have ended, because a child blocked on a full output pipe
    // would not exit.
    int ws = 0;
    waitpid(pid, &ws, 0);
    run_result st = decode_status(ws);
    r.status = st.status;
    r.signal = st.signal;
    return r;
}

// stdout_path is opened before the chdir, so a relative one is taken from the tests' folder, not
// from cwd; an existing file is emptied. The caller passes the returned pid to wait_program to
// reap the child.
int spawn_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& stdout_path)
{
    std::vector<char*> argv = make_argv(program, args);
    pid_t pid = fork();
    if (pid == 0) {
        // A group of its own: tests stop these runs with SIGSTOP, and a
        // stopped member of an orphaned group (the tests' group, when the
        // shell that started them has gone) gets SIGHUP when any member exits.
        setpgid(0, 0);
        int null_fd = open("/dev/null", O_RDWR);
        int out_fd = stdout_path.empty() ? null_fd : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(null_fd, 2);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    for (char* a : argv)
        free(a);
    return pid;
}

run_result wait_program(int pid)
{
    int ws = 0;
    waitpid(pid, &ws, 0);
    return decode_status(ws);
}

// Standard output still goes through a plain pipe, so the two streams stay apart and only standard
// error is a terminal for the program.
run_result run_program_on_pty(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                              const std::vector<std::string>& env)
{
    int out_pipe[2], master = -1, slave = -1;
    if (pipe(out_pipe) != 0 || openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        abort();
    struct termios raw;
    if (tcgetattr(slave, &raw) != 0)
        abort();
    cfmakeraw(&raw);  // the bytes as written, with no \n turned into \r\n
    // Set before the fork, so the mode already holds for the first byte the child writes.
    if (tcsetattr(slave, TCSANOW, &raw) != 0)
        abort();
    std::vector<char*> argv = make_argv(program, args);
    pid_t pid = fork();
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(slave, 2);
        for (int fd : {null_fd, out_pipe[0], out_pipe[1], master, slave})
            close(fd);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        for (const auto& e : env) {
            if (e.find('=') == std::string::npos)
                unsetenv(e.c_str());
            else
                putenv(strdup(e.c_str()));
        }
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    for (char* a : argv)
        free(a);
    close(out_pipe[1]);
    // While the parent held the slave open, the master would not report the hangup that ends the
    // loop below.
    close(slave);

    // Reads from the master fail with EIO once the child has closed its side.
    run_result r;
    std::string* sinks[2] = {&r.out, &r.err};
    int fds[2] = {out_pipe[0], master};
    while (fds[0] >= 0 || fds[1] >= 0) {
        struct pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            abort();
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0 && p[i].revents)
                take_output(&fds[i], sinks[i]);
        }
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    run_result st = decode_status(ws);
    r.status = st.status;
    r.signal = st.signal;
    return r;
}

// Looks through the links in /proc/PID/fd, whose targets are absolute paths, so prefix must be
// absolute too. If several descriptors match, the last one listed gives the size. A process that
// has gone also yields -1, as its folder cannot be opened.
off_t size_held(pid_t pid, const std::string& prefix)
{
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(fds.c_str());
    if (!d)
        return -1;
    off_t size = -1;
    while (struct dirent* e = readdir(d)) {
        char target[4096];
        std::string fd_path = fds + "/" + e->d_name;
        ssize_t n = readlink(fd_path.c_str(), target, sizeof target - 1);
        struct stat st;
        // rfind with position 0 tests for a prefix. stat follows the descriptor's link to the open
        // file itself, so it works even after the name has been deleted.
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(prefix, 0) == 0 &&
            stat(fd_path.c_str(), &st) == 0)
            size = st.st_size;
    }
    closedir(d);
    return size;
}

// A file that cannot be opened reads as an empty string, just like an empty file; use file_exists
// to tell them apart.
std::string read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Returns void because ASSERT_TRUE needs that. A failure is recorded and leaves this function
// alone; the caller carries on.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
}

std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir gives names in no set order, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is
// missing.
bool file_exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The same seed gives the same bytes on every run, and a shorter result is a prefix of a longer
// one. Bits 16 to 23 are used because the low bits of such a generator repeat quickly. With seed
// 0, x starts at 1, becomes 0x41c67ea6, and the first byte is 0xc6.
std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

std::string md5_raw(const std::string& bytes)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint8_t d[16];
    MD5Final(d, &ctx);
    return std::string(reinterpret_cast<char*>(d), 16);
}

std::string hex_of(const std::string& raw)
{
    std::string hex;
    char two[3];
    // The unsigned type matters: a negative char 0x85 would be widened to ffffff85 and cut to "ff"
    // by the three-byte buffer.
    for (unsigned char c : raw) {
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

std::string md5_hex(const std::string& bytes)
{
    return hex_of(md5_raw(bytes));
}

std::string sha256_hex(const std::string& bytes)
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    uint8_t d[32];
    SHA256Final(d, &ctx);
    return hex_of(std::string(reinterpret_cast<char*>(d), sizeof d));
}

// Shifts make the result independent of the host's byte order: 0x01020304 gives the bytes 04 03 02
// 01.
std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

std::string be32(uint32_t v)
{
    std::string s = le32(v);
    return std::string(s.rbegin(), s.rend());
}

namespace {
// Longer text is cut at 32 bytes and shorter text is padded with zeros, so text of 32 bytes or
// more has no terminating zero in the field.
std::string fixed_field(const std::string& text)
{
    std::string f = text.substr(0, 32);
    f.resize(32, '\0');
    return f;
}

// The digest covers the offset, the name field and the payload, in that order, but neither the
// leading marker nor the size. A negative offset is written in two's complement, so -1 becomes ff
// ff ff ff.
std::string digested_part(const std::string& payload, const std::string& devname, int32_t offset, bool big)
{
    uint32_t word = static_cast<uint32_t>(offset);
    return (big ? be32(word) : le32(word)) + fixed_field(devname) + payload;
}
}  // namespace

std::string expect_image_header(const std::string& signature)
{
    return fixed_field(signature) + std::string("\x20\x02\x04\x20", 4);
}

// The parts are marker 4, size 4, offset and name 36, digest 16, which makes 60 bytes before the
// payload. The first 36 bytes of the digested part are reused as header fields, with the digest
// placed between them and the payload. big swaps the size and the offset; the marker stays the
// same.
std::string expect_block(const std::string& payload, const std::string& devname, int32_t offset, bool big)
{
    uint32_t size = static_cast<uint32_t>(payload.size());
    std::string covered = digested_part(payload, devname, offset, big);
    return std::string("\x20\x02\x04\x20", 4) + (big ? be32(size) : le32(size)) + covered.substr(0, 36) +
           md5_raw(covered) + payload;
}

std::string expect_digest(const std::string& payload, const std::string& devname, int32_t offset, bool big)
{
    return md5_hex(digested_part(payload, devname, offset, big));
}

// With limit 0 the caller's args are changed, so call this before passing them to a run. Writes to
// /dev/full fail with ENOSPC.
run_options failing_writes(uint64_t limit, std::vector<std::string>* args)
{
    run_options opts;
    if (limit) {
        opts.file_size_limit = limit;
    } else {
        opts.stdout_to = "/dev/full";
        args->push_back("-v");
    }
    return opts;
}

bool have_strace()
{
    return access("/usr/bin/strace", X_OK) == 0;
}

// strace writes its trace to the -o file and exits with the traced program's status, so the result
// reads like a direct run. A relative trace_path lands in dir, where strace is started. An
// injecting run discards its trace.
run_result torquell_under_strace(const std::string& dir, const std::string& syscall,
                                 const std::vector<std::string>& args, int inject_at, const std::string& trace_path)
{
    std::vector<std::string> argv = {"-f", "-qq", "-o", inject_at ? "/dev/null" : trace_path, "-e", "trace=" + syscall};
    if (inject_at) {
        argv.push_back("-e");
        argv.push_back("inject=" + syscall + ":error=EIO:when=" + std::to_string(inject_at));
    }
    argv.push_back(k_torquell_bin);
    argv.insert(argv.end(), args.begin(), args.end());
    run_options opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
    return run_program("/usr/bin/strace", argv, dir, opts);
}

run_result dump_under_strace(const std::string& dir, const std::string& calls, const std::vector<std::string>& args,
                             const std::string& trace_path)
{
    std::vector<std::string> argv = {"-f", "-qq", "-y", "-o", trace_path, "-e", "trace=" + calls, k_dump_bin};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options opts;
    opts.env = {"ASAN_OPTIONS=detect_leaks=0"};  // the leak checker cannot run under ptrace
    return run_program("/usr/bin/strace", argv, dir, opts);
}

// A call split between threads is counted at its opening line, and needle is sought on that line
// alone. Names match as substrings, so "sync(" is also found in "fsync("; the trace should hold
// just the call asked for.
int call_number(const std::string& trace, const std::string& syscall, const std::string& needle)
{
    std::istringstream lines(trace);
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(syscall + "(") == std::string::npos)
            continue;  // a call resumed, or a thread's exit
        ++n;
        if (line.find(needle) != std::string::npos)
            return n;
    }
    return 0;
}

// A split call shows its result on the "resumed>" line, so those lines count here. The digit test
// leaves out failures: results of 512, 100 and -1 EIO add up to 612.
uint64_t sum_of_returns(const std::string& trace, const std::string& syscall)
{
    std::istringstream lines(trace);
    uint64_t sum = 0;
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.rfind(" = ");
        if ((line.find(syscall + "(") != std::string::npos || line.find(syscall + " resumed>") != std::string::npos) &&
            eq != std::string::npos && eq + 3 < line.size() && isdigit(static_cast<unsigned char>(line[eq + 3])))
            sum += strtoull(line.c_str() + eq + 3, nullptr, 10);
    }
    return sum;
}

mounted_file_system::mounted_file_system(const std::string& folder, const char* type, const char* options)
    : folder_(folder)
{
    // The order matters: each step runs only if the one before succeeded. An existing folder makes
    // mkdir fail and leaves on_ false. The mounts are made private after unshare, because a shared
    // mount would still pass the new one on to the original namespace.
    on_ = geteuid() == 0 && mkdir(folder.c_str(), 0755) == 0 && unshare(CLONE_NEWNS) == 0 &&
          mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
          mount("none", folder.c_str(), type, 0, options) == 0;
}

mounted_file_system::~mounted_file_system()
{
    // MNT_DETACH takes the mount away even while files on it are open. The folder itself stays.
    if (on_)
        umount2(folder_.c_str(), MNT_DETACH);
}

namespace {
int remove_entry(const char* p, const struct stat*, int, struct FTW*)
{
    // remove deletes files and empty folders alike; a nonzero result stops the nftw walk.
    return remove(p);
}

std::string temp_root()
{
    const char* tmp = getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// True when every folder from the root down to dir lets others search it.
bool others_may_enter(const std::string& dir)
{
    // Tests ever longer prefixes: for "/tmp/a" first "/tmp", then, once find returns npos, the
    // whole path.
    for (size_t end = 0; end != std::string::npos;) {
        end = dir.find('/', end + 1);
        struct stat st;
        if (stat(dir.substr(0, end).c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

// The folder of this process's copies, removed when it exits.
std::string g_copies;

void remove_copies()
{
    // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
    // keeps the walk from following links out of the tree.
    nftw(g_copies.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
}  // namespace

// program must contain a slash, since the copy's name is cut from the last one on: "/b/x" becomes
// "/x" inside the folder. Folder and copies are made on first use and shared by later calls.
std::string program_for_others(const std::string& program)
{
    if (g_copies.empty()) {
        std::string tmpl = temp_root() + "/torquell-bin-XXXXXX";
        // mkdtemp fills in the X's in place and makes a folder that its owner alone may enter,
        // hence the chmod.
        if (!others_may_enter(temp_root()) || !mkdtemp(tmpl.data()) || chmod(tmpl.c_str(), 0755) != 0)
            return "";
        g_copies = tmpl;
        atexit(remove_copies);
    }
    std::string copy = g_copies + program.substr(program.rfind('/'));
    if (!file_exists(copy)) {
        write_file(copy, read_file(program));
        if (chmod(copy.c_str(), 0755) != 0)
            return "";
    }
    return copy;
}

const std::string k_no_folder_for_others = "TMPDIR is closed to other users: no folder to copy the program into";

void scratch_test::SetUp()
{
    std::string tmpl = temp_root() + "/torquell-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
}

void scratch_test::TearDown()
{
    nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Runs in the scratch folder, so relative names in args refer to files there.
run_result scratch_test::torquell(const std::vector<std::string>& args, const run_options& opts) const
{
    return run_program(k_torquell_bin, args, dir_, opts);
}

run_result scratch_test::dump(const std::vector<std::string>& args) const
{
    return run_program(k_dump_bin, args, dir_);
}

// args is a copy, so the "-" added at its end does not reach the caller.
run_result scratch_test::dump_pipe(std::vector<std::string> args, const std::string& bytes) const
{
    run_options opts;
    opts.stdin_data = bytes;
    args.push_back("-");
    return run_program(k_dump_bin, args, dir_, opts);
}
