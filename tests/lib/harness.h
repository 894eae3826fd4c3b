// Shared by the tests: runs the built programs in a scratch folder and builds
// the bytes a container should hold, straight from the record layout.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct run_result {
    int status = -1;  // exit status, or -1 when ended by a signal
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
};

struct run_options {
    std::optional<uint64_t> file_size_limit;  // RLIMIT_FSIZE, with SIGXFSZ ignored
    bool sigxfsz_default = false;             // leave SIGXFSZ at its default action
    std::optional<std::string> stdin_data;    // fed through a pipe; otherwise /dev/null
    std::optional<std::string> stdin_from;    // a file opened for reading instead
    std::vector<std::string> env;             // extra NAME=value entries
    // Standard output goes to this file instead of being captured, or, when
    // it is k_closed_pipe, to a pipe whose reader has gone.
    std::optional<std::string> stdout_to;
    std::vector<int> closed_fds;  // standard descriptors the program starts without
};

extern const std::string k_closed_pipe;

// Runs program (a path) with args in cwd; argv[0] is the program's base name.
run_result run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                       const run_options& opts = {});

// Runs it twice, as run_program does: with standard output captured, then
// sent to /dev/null, as a build script sends it (out is then empty); check
// is called with each result and whether its output was sent away, under a
// trace that says so.
void run_kept_and_sent_away(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                            run_options opts, const std::function<void(const run_result&, bool sent_away)>& check);

// Starts it without waiting; returns the child's pid. Standard output goes to
// stdout_path when given, everything else to /dev/null.
int spawn_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& stdout_path = "");
// Waits for a spawned child; returns its result (out and err stay empty).
run_result wait_program(int pid);

// Runs program as run_program does, but with standard error on a new
// pseudo-terminal in raw mode, so that the program sees a terminal there; err
// holds the bytes it wrote to it. Standard input is /dev/null. env holds
// NAME=value entries to set, and NAME alone to unset.
run_result run_program_on_pty(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                              const std::vector<std::string>& env = {});

// The size of the file that pid holds open under a name starting with
// prefix, or -1 while it holds none. An unnamed file shows as "FOLDER/#N (deleted)".
off_t size_held(pid_t pid, const std::string& prefix);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
// The names in a folder but for . and .., sorted; none when it does not exist.
std::vector<std::string> names_in(const std::string& dir);
std::string pattern_bytes(size_t n, unsigned seed = 1);

std::string md5_hex(const std::string& bytes);
std::string md5_raw(const std::string& bytes);
// Two lowercase hexadecimal digits per byte.
std::string hex_of(const std::string& bytes);
std::string sha256_hex(const std::string& bytes);
std::string le32(uint32_t v);
std::string be32(uint32_t v);

// The 36-byte image header for a signature.
std::string expect_image_header(const std::string& signature);
// A whole block: 60-byte header and payload, little- or big-endian.
std::string expect_block(const std::string& payload, const std::string& devname, int32_t offset, bool big = false);
// The digest a block for these values carries, as 32 hex digits.
std::string expect_digest(const std::string& payload, const std::string& devname, int32_t offset, bool big = false);

extern const std::string k_usage;
extern const std::string k_version;       // the project's version, from the build
extern const std::string k_torquell_bin;  // the built programs under test
extern const std::string k_dump_bin;

// A copy of program, a built program under test, that another user may run:
// the build folder may lie in a folder that only root can enter. The copy is
// this process's own, in a folder under TMPDIR removed at exit; "" when other
// users cannot reach TMPDIR (the test then skips, with the reason below).
std::string program_for_others(const std::string& program);
extern const std::string k_no_folder_for_others;

// Options that make a run of args fail as it writes: past a file size limit
// of limit bytes, or with 0, through a trace (-v, added to args) into a full
// device.
run_options failing_writes(uint64_t limit, std::vector<std::string>* args);

// True when strace is there to trace and fail the programs' system calls.
bool have_strace();

// Runs torquell with args in dir under strace, tracing syscall: with
// inject_at, the call of that number (from 1, over every thread, as strace
// counts them) fails with EIO; otherwise the trace goes to trace_path.
run_result torquell_under_strace(const std::string& dir, const std::string& syscall,
                                 const std::vector<std::string>& args, int inject_at, const std::string& trace_path);

// Runs torquell-dump with args in dir under strace -f -y (descriptors shown
// with their paths), tracing calls, into trace_path.
run_result dump_under_strace(const std::string& dir, const std::string& calls, const std::vector<std::string>& args,
                             const std::string& trace_path);

// In a trace of torquell_under_strace: the number of the first call of
// syscall whose line holds needle, or 0.
int call_number(const std::string& trace, const std::string& syscall, const std::string& needle);

// In such a trace: the sum of what the calls of syscall returned.
uint64_t sum_of_returns(const std::string& trace, const std::string& syscall);

// Mounts a file system of type (tmpfs, ramfs) with options on folder, which
// it makes, in a mount namespace of this test's process alone, and takes it
// away again. on() is false where that cannot be had (not root, no
// namespaces).
class mounted_file_system {
public:
    mounted_file_system(const std::string& folder, const char* type, const char* options);
    ~mounted_file_system();
    bool on() const { return on_; }

private:
    std::string folder_;
    bool on_ = false;
};

// A fresh folder per test, removed afterwards.
class scratch_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    run_result torquell(const std::vector<std::string>& args, const run_options& opts = {}) const;
    run_result dump(const std::vector<std::string>& args) const;
    // Runs torquell-dump with args and bytes through a pipe as the container ("-").
    run_result dump_pipe(std::vector<std::string> args, const std::string& bytes) const;
    std::string dir_;
};
