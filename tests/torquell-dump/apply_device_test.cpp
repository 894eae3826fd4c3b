// torquell-dump -a onto loop devices the tests set up themselves over files
// of their scratch folder (root only; skipped elsewhere): writes, the
// read-back past the page cache, and the refusals only a block device has.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// The first line a command prints, or an empty string when it fails.
std::string output_of(const std::string& command)
{
    // pclose as the deleter waits for the command, so losetup has finished by the time the line is
    // handed back, on whichever return is taken. A null pointer from popen is not passed to the
    // deleter.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p)
        return "";
    char line[256] = {};
    if (!fgets(line, sizeof line, p.get()))
        return "";
    std::string s = line;
    // The name goes into a shell command and a symbolic link later, where a trailing newline would
    // be part of it.
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// A loop device over file, attached for the life of the object and
// detached however the test ends.
class loop_device {
public:
    // A constructor cannot skip a test, so not being root and a failing losetup both just leave
    // dev_ empty, and the test has to ask with NEED_LOOP. The path stands in single quotes for the
    // shell, so it must hold none itself.
    loop_device(const std::string& file, bool read_only)
    {
        if (geteuid() == 0)
            dev_ =
                output_of(std::string("losetup -f --show ") + (read_only ? "-r " : "") + "'" + file + "' 2>/dev/null");
    }
    ~loop_device()
    {
        // ADD_FAILURE records the failure without returning, which lets a destructor use it. An
        // empty dev_ means nothing was attached, so there is nothing to detach.
        if (!dev_.empty() && system(("losetup -d " + dev_).c_str()) != 0)
            ADD_FAILURE() << "losetup -d " << dev_ << " failed";
    }
    // A copy would detach the same device a second time.
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;
    const std::string& dev() const { return dev_; }

private:
    std::string dev_;
};

// An ext4 file system made on dev and mounted read-only on folder, in a mount
// namespace of this test's process alone, and unmounted again. Read-only, so
// that the kernel writes nothing of its own there (a read-write mount
// initialises its inode tables in the background) while the test compares
// the device's bytes; a read-only mount holds the device as any mount does.
class mounted_device {
public:
    mounted_device(const std::string& dev, const std::string& folder) : folder_(folder)
    {
        // The order matters, and the first step to fail ends the chain. The new namespace is made
        // private before the device is mounted, because a shared mount would spread back to the
        // namespace the process came from. The process stays in the new namespace afterwards, and
        // programs it starts inherit it, so they see the mount too.
        on_ = system(("mkfs.ext4 -q -F " + dev + " >/dev/null 2>&1").c_str()) == 0 &&
              mkdir(folder.c_str(), 0755) == 0 && unshare(CLONE_NEWNS) == 0 &&
              mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount(dev.c_str(), folder.c_str(), "ext4", MS_RDONLY, nullptr) == 0;
    }
    ~mounted_device()
    {
        // on_ is true only when the last step, the mount itself, succeeded; after an earlier
        // failure there is nothing to unmount.
        if (on_)
            umount2(folder_.c_str(), 0);
    }
    bool on() const { return on_; }

private:
    std::string folder_;
    bool on_ = false;
};

// Reads up to n bytes with a single pread. A failed open or read gives an empty string and a short
// read a shorter one, so a comparison with n expected bytes fails instead of passing on the zeros
// the buffer began with.
std::string bytes_at(const std::string& path, off_t at, size_t n)
{
    std::string s(n, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t got = fd < 0 ? -1 : pread(fd, s.data(), n, at);
    if (fd >= 0)
        close(fd);
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
}

// The time is kept beside the bytes because writing the same bytes again would leave the contents
// equal and change the time alone.
struct file_state {
    std::string bytes;
    struct timespec mtime = {};
};

file_state state_of(const std::string& path)
{
    file_state s;
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        s.mtime = st.st_mtim;
    s.bytes = read_file(path);
    return s;
}

// Nanoseconds count as well, so a rewrite within the same second still shows.
bool same_state(const file_state& a, const file_state& b)
{
    return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// One MiB, 1048576 bytes; the offsets that the tests give for devices of this size stay well below
// it.
constexpr size_t k_disk = 1 << 20;

// The tool runs in the scratch folder and gets the relative folder dev, which is why the expected
// messages say dev/boot and not a full path. Devices come into that folder as links to loop
// devices over backing files made by make_disk.
class apply_device : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        ASSERT_EQ(mkdir(path("dev").c_str(), 0755), 0);
    }

    // A backing file of size bytes of a pattern, aged an hour so that a
    // write shows in its times.
    void make_disk(const std::string& name, size_t size)
    {
        // The same size and second argument give the same bytes again, which lets a test rebuild
        // the disk's first contents for its comparison. The times are set after this write, since
        // the write would bring them up to now.
        write_file(path(name), pattern_bytes(size, 11));
        struct timespec t[2];
        clock_gettime(CLOCK_REALTIME, &t[0]);
        t[0].tv_sec -= 3600;
        t[1] = t[0];
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), t, 0), 0);
    }

    // The devices folder's name for dev: a symbolic link, as udev makes them.
    void link_device(const std::string& name, const std::string& dev)
    {
        // An existing name makes symlink fail, so a test can link a name once.
        ASSERT_EQ(symlink(dev.c_str(), path("dev/" + name).c_str()), 0);
    }

    // The fixed options go in front, so a test passes just its own options and the container.
    run_result apply(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {"-a", "--devices", "dev"});
        return run_program(k_dump_bin, args, dir_);
    }
};

// A macro, since GTEST_SKIP returns from the function it stands in, and that has to be the test
// itself. The semicolon after its use ends the statement.
#define NEED_LOOP(loop)       \
    if ((loop).dev().empty()) \
    GTEST_SKIP() << "no loop device (losetup -f --show failed; it needs root and loop support)"

TEST_F(apply_device, writes_at_the_offset_and_reads_it_back_past_the_page_cache)
{
    make_disk("disk", k_disk);
    loop_device loop(path("disk"), false);
    NEED_LOOP(loop);
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    link_device("by-partlabel-boot", loop.dev());
    // The blocks cover bytes 1001 to 71000 and 200000 to 200299. Neither end of the first is a
    // multiple of 512, while direct reads usually need aligned offsets and lengths, so the
    // read-back has to cope with a block that starts and ends inside a sector.
    const std::string a = pattern_bytes(70000, 1), b = pattern_bytes(300, 2);
    write_file(path("fw.img"), expect_image_header("s") + expect_block(a, "/dev/by-partlabel-boot", 1001) +
                                   expect_block(b, "by-partlabel-boot", 200000, true));
    run_result r = dump_under_strace(dir_, "openat", {"-a", "--devices", "dev", "fw.img"}, path("trace"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "block 1 \"/dev/by-partlabel-boot\": write 70000 bytes at 1001 of dev/by-partlabel-boot "
              "(block device)\n"
              "block 2 \"by-partlabel-boot\": write 300 bytes at 200000 of dev/by-partlabel-boot (block "
              "device)\n"
              "applied: 2 blocks written, 0 skipped\n");
    // The whole device is compared, not just the two ranges, so a byte changed beside a block
    // fails the test as well.
    std::string want = pattern_bytes(k_disk, 11);
    want.replace(1001, a.size(), a);
    want.replace(200000, b.size(), b);
    EXPECT_EQ(bytes_at(loop.dev(), 0, k_disk), want);
    // On a block device, O_EXCL without O_CREAT makes the open fail while the device is in use,
    // for example mounted. O_DIRECT marks the read-back that goes round the page cache.
    const std::string trace = read_file(path("trace"));
    EXPECT_NE(trace.find("O_EXCL"), std::string::npos) << trace;
    EXPECT_NE(trace.find("O_DIRECT"), std::string::npos) << trace;
    // --no-verify reads nothing back.
    r = dump_under_strace(dir_, "openat", {"-a", "--devices", "dev", "--no-verify", "fw.img"}, path("trace"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("trace")).find("O_DIRECT"), std::string::npos);
}

TEST_F(apply_device, skip_unchanged_leaves_a_device_alone_the_second_time)
{
    make_disk("disk", k_disk);
    loop_device loop(path("disk"), false);
    NEED_LOOP(loop);
    link_device("boot", loop.dev());
    write_file(path("fw.img"), expect_image_header("s") + expect_block(pattern_bytes(5000, 1), "boot", 512));
    ASSERT_EQ(apply({"--skip-unchanged", "fw.img"}).status, 0);
    // Taken after the first run, which does write. The loop device passes writes on to its backing
    // file, so the file's bytes and time tell whether the second run wrote.
    const file_state before = state_of(path("disk"));
    run_result r = apply({"--skip-unchanged", "fw.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "block 1 \"boot\": skip: its target already holds these bytes\n"
              "applied: 0 blocks written, 1 skipped\n");
    EXPECT_TRUE(same_state(before, state_of(path("disk"))));
}

TEST_F(apply_device, a_block_too_large_a_read_only_device_two_names_for_one_and_a_loop_over_its_file_are_refused)
{
    make_disk("disk", k_disk);
    make_disk("small", 4096);
    loop_device loop(path("disk"), false);
    NEED_LOOP(loop);
    // Two devices now stand over one file, one of them read-only. The first loop device has shown
    // that loop devices work here, so a failure from now on fails the test and does not skip it.
    loop_device ro(path("disk"), true);
    loop_device small(path("small"), false);
    ASSERT_FALSE(ro.dev().empty());
    ASSERT_FALSE(small.dev().empty());
    link_device("boot", loop.dev());
    link_device("boot-again", loop.dev());
    link_device("locked", ro.dev());
    link_device("tiny", small.dev());
    link_device("backing", path("disk"));  // the loop device's own file, by another name
    // Each container here follows a good block for boot at 8192, so the block refused is number 2,
    // or 3 where the case adds two. In the first case 100 + 4000 = 4100 passes the end at 4096; in
    // the third, block 2 covers bytes 0 to 3999 and block 3 starts at 3999, an overlap of one
    // byte.
    const struct {
        const char* name;
        std::string container;
        std::string says;
    } cases[] = {
        {"too large", expect_block(pattern_bytes(4000, 1), "tiny", 100),
         "block 2 \"tiny\": refused: dev/tiny: the block ends at byte 4100, past the device's end at 4096\n"},
        {"read-only", expect_block(pattern_bytes(4000, 1), "locked", 0),
         "block 2 \"locked\": refused: dev/locked: is read-only\n"},
        {"two names",
         expect_block(pattern_bytes(4000, 1), "boot", 0) + expect_block(pattern_bytes(10, 2), "boot-again", 3999),
         "block 3 \"boot-again\": refused: dev/boot-again: overlaps block 2 (dev/boot is the same device)\n"},
        {"a loop device and its file", expect_block(pattern_bytes(4000, 1), "backing", 8192),
         "block 2 \"backing\": refused: dev/backing: is the backing file of the loop device dev/boot, also a target\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("fw.img"),
                   expect_image_header("s") + expect_block(pattern_bytes(100, 3), "boot", 8192) + c.container);
        // These two files back all three loop devices, so comparing them covers every target.
        // Block 1 could be written by itself; finding it unwritten shows that one refusal holds
        // back the whole container.
        const file_state disk = state_of(path("disk")), tiny = state_of(path("small"));
        run_result r = apply({"fw.img"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("refused; nothing written"), std::string::npos) << r.err;
        EXPECT_TRUE(same_state(disk, state_of(path("disk"))));
        EXPECT_TRUE(same_state(tiny, state_of(path("small"))));
    }
}

TEST_F(apply_device, a_mounted_device_is_refused_with_its_mount_point)
{
    make_disk("disk", 8 << 20);
    loop_device loop(path("disk"), false);
    NEED_LOOP(loop);
    link_device("rootfs", loop.dev());
    // Declared after loop and so destroyed before it: the file system is unmounted before losetup
    // -d detaches the device.
    mounted_device mounted(loop.dev(), path("mnt"));
    if (!mounted.on())
        GTEST_SKIP() << "mkfs.ext4 or mount failed";
    write_file(path("fw.img"), expect_image_header("s") + expect_block(pattern_bytes(4000, 1), "rootfs", 0));
    // Read once the mount is in place, so whatever mkfs and the mount changed is already in it.
    // The first MiB takes in the 4000 bytes at offset 0 that the block would replace.
    const std::string before = bytes_at(loop.dev(), 0, 1 << 20);
    run_result r = apply({"-j", "fw.img"});
    EXPECT_EQ(r.status, 2);
    json j = json::parse(r.out);
    EXPECT_EQ(j["result"], "refused");
    EXPECT_EQ(j["blocks"][0]["kind"], "block");
    EXPECT_EQ(j["blocks"][0]["reason"], "dev/rootfs: is mounted on " + path("mnt"));
    EXPECT_EQ(bytes_at(loop.dev(), 0, 1 << 20), before);
}

}  // namespace
