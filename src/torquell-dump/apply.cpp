// -a from start to end: the container opened (a pipe first spooled into an
// unnamed file), checked whole and against its manifest, the plan made and
// shown, and only then written.
#include "apply.h"

#include "apply_plan.h"
#include "apply_report.h"
#include "apply_write.h"
#include "container.h"
#include "dump_status.h"
#include "io.h"
#include "manifest_check.h"
#include "partial.h"
#include "progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drains the stream in into an unnamed file in $TMPDIR, else /tmp, which
// *spool then is: a container read with random access, that no other
// process can change, and that is gone when the run ends, however it ends.
// Returns 0, or k_exit_trouble after saying why.
int spool_input(const std::string& name, const container& in, container* spool)
{
    const char* tmp = getenv("TMPDIR");
    const std::string folder = tmp && *tmp ? tmp : "/tmp";
    const int fd = open_unnamed(folder);
    if (fd < 0)
        return fail(folder, errno);
    std::vector<uint8_t> buf(k_chunk_size);
    uint64_t total = 0;
    progress_start(0);
    for (;;) {
        const ssize_t n = read(in.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail(name, errno);
        if (n == 0)
            break;
        if (write_all_fd(fd, buf.data(), static_cast<size_t>(n)) != 0)
            return fail(folder + " (the spool of " + name + ")", errno);
        total += static_cast<uint64_t>(n);
        progress_update(total);
    }
    progress_finish();
    spool->fd = fd;
    spool->size = total;
    return 0;
}

#ifdef TORQUELL_TEST_HOOKS
// For the tests alone, and only in the build that has them:
// TORQUELL_TEST_CHANGE_BYTE=POS flips the bits of the container's byte at
// POS after every check and before the first write, as another process
// writing into the container could.
void change_for_test(int fd)
{
    const char* at = getenv("TORQUELL_TEST_CHANGE_BYTE");
    if (!at)
        return;
    const off_t pos = static_cast<off_t>(strtoull(at, nullptr, 10));
    const int wfd = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_WRONLY | O_CLOEXEC);
    uint8_t byte = 0;
    if (wfd >= 0 && pread(fd, &byte, 1, pos) == 1) {
        byte = static_cast<uint8_t>(~byte);
        if (pwrite(wfd, &byte, 1, pos) != 1)
            perror("TORQUELL_TEST_CHANGE_BYTE");
    }
    if (wfd >= 0)
        close(wfd);
}
#endif

// Refuses every block still to be written, for why.
void refuse_all(apply_plan* p, const std::string& why)
{
    for (auto& b : p->blocks)
        refuse(&b, why);
}

// Makes the plan for the container open in c, whose blocks and problems p
// holds, and differences from its manifest, and decides how far the run
// goes. Returns 0 with *r set, or k_exit_trouble after saying why.
int make_plan(const apply_settings& s, const container& c, const std::vector<std::string>& differences, apply_plan* p,
              apply_result* r)
{
    // The manifest's differences hold the container's damage too.
    const bool damaged = !p->problems.empty();
    if (!differences.empty())
        p->problems = differences;
    struct stat st;
    if (fstat(c.fd, &st) != 0)
        return fail(s.container, errno);
    plan_options o;
    o.devices = s.devices;
    o.only = s.only;
    o.probe_only = s.dry_run || !p->problems.empty();
    plan_targets(o, st, p);
    if (!p->problems.empty()) {
        refuse_all(p, damaged ? "the container is damaged" : "the container does not match the manifest");
        *r = result_damaged;
        return 0;
    }
    *r = plan_refused(*p) ? result_refused : s.dry_run ? result_dry_run : result_applied;
    const byte_source src = source_of(c);
    std::string what;
    if (*r != result_refused && s.skip_unchanged && skip_unchanged(src, p, &what) != 0)
        return fail(what.empty() ? s.container : what, errno);
    return 0;
}

// Checks the container open in c against the manifest, the container's own
// damage, and the plan. Returns 0 with *r set, or k_exit_trouble after
// saying why.
int check_all(const apply_settings& s, const container& c, apply_plan* p, apply_result* r)
{
    std::vector<std::string> differences;
    auto keep = [&differences](const std::string& m) { differences.push_back(m); };
    // A signed manifest's SHA-256 of each block, which its payload is hashed
    // against again as it is written.
    std::vector<std::array<uint8_t, k_sha256_len>> signed_sha256;
    auto take = [&signed_sha256](uint64_t index, const manifest_block& b) {
        signed_sha256.resize(index);
        memcpy(signed_sha256[index - 1].data(), b.sha256, k_sha256_len);
    };
    if (s.manifest) {
        const int status = match_manifest(*s.manifest, {s.keys, s.signature}, s.container, c, keep,
                                          s.keys.empty() ? manifest_match_fn() : take);
        // A signature that does not verify is said, and ends the run here.
        if (status == k_exit_trouble || (status == k_exit_damaged && differences.empty()))
            return status;
    }
    progress_start(c.size);
    if (gather_blocks(c, p) != 0)
        return fail(s.container, errno);
    progress_finish();
    for (apply_block& b : p->blocks) {
        if (b.index <= signed_sha256.size()) {
            b.has_sha256 = true;
            memcpy(b.sha256, signed_sha256[b.index - 1].data(), k_sha256_len);
        }
    }
    const std::string unknown = unknown_only(*p, s.only);
    if (!unknown.empty())
        return fail_because(s.container, "--only " + unknown + ": no block is for that device");
    return make_plan(s, c, differences, p, r);
}

int status_of(apply_result r)
{
    return r == result_applied || r == result_dry_run ? k_exit_whole
           : r == result_damaged                      ? k_exit_damaged
                                                      : k_exit_trouble;
}

// Writes the plan p for the container open in c. Returns result_applied, or
// result_failed with *failure naming the file that failed and *why; *caught
// is the signal that stopped the writers, if one did.
apply_result run_writes(const apply_settings& s, const container& c, apply_plan* p, std::string* failure,
                        std::string* why, std::atomic<int>* caught)
{
#ifdef TORQUELL_TEST_HOOKS
    change_for_test(c.fd);
#endif
    const byte_source src = source_of(c);
    write_options wo;
    wo.container = s.container;
    wo.verify = s.verify;
    wo.caught = caught;
    defer_fatal_signals(caught);
    const int r = write_blocks(src, wo, p, failure, why);
    defer_fatal_signals(nullptr);
    return r == 0 ? result_applied : result_failed;
}

}  // namespace

int apply_container(const apply_settings& s)
{
    container opened, spooled;
    if (int status = open_container(s.container, &opened))
        return status;
    if (opened.stream) {
        if (int status = spool_input(s.container, opened, &spooled))
            return status;
    }
    const container& c = opened.stream ? spooled : opened;
    apply_plan p;
    apply_result r = result_failed;
    if (int status = check_all(s, c, &p, &r)) {
        close_targets(&p);
        return status;
    }
    report_context rc;
    rc.container = s.container;
    rc.devices = s.devices;
    rc.dry_run = s.dry_run;
    rc.json = s.json;
    if (!s.json) {
        print_plan(p);
        fflush(stdout);
    }
    std::string failure, why;
    // A signal while the writers run stops them; it ends the run once what
    // became of every block is told, unless they had all finished.
    std::atomic<int> caught{0};
    if (r == result_applied)
        r = run_writes(s, c, &p, &failure, &why, &caught);
    close_targets(&p);
    if (s.json)
        print_json(rc, p, r, failure.empty() ? "" : failure + ": " + why);
    print_result(rc, p, r, failure, why);
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", errno ? errno : EIO);
    if (caught.load() != 0 && r == result_failed)
        end_by_signal(caught.load());
    return status_of(r);
}
