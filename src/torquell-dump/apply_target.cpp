// The targets of -a: plain device names, and what a target is and whether
// it can be written, asked of the kernel before anything is; see
// apply_target.h.
#include "apply_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr char k_dev_prefix[] = "/dev/";
constexpr unsigned k_mtd_major = 90;  // the MTD flash character devices, /dev/mtdN

// The first line of a small file, such as a sysfs attribute; empty when it
// cannot be read.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string dev_text(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// The folder sysfs keeps for block device d: /sys/dev/block/MAJOR:MINOR.
std::string sysfs_block(dev_t d)
{
    return "/sys/dev/block/" + dev_text(d);
}

// A mount point as /proc/self/mountinfo writes it, its \ooo escapes undone.
std::string unescape_mount_point(const std::string& s)
{
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The devices whose mounts hold d: d itself, and each of its partitions
// when it is a whole disk, as "MAJOR:MINOR".
std::vector<std::string> devices_held_by_mounts(dev_t d)
{
    std::vector<std::string> devs = {dev_text(d)};
    const std::string dir = sysfs_block(d);
    struct dir_closer {
        void operator()(DIR* d) const { closedir(d); }
    };
    std::unique_ptr<DIR, dir_closer> folder(opendir(dir.c_str()));
    // A partition's folder sits in its disk's, with a "partition" file.
    while (folder) {
        const struct dirent* e = readdir(folder.get());
        if (!e)
            break;
        const std::string sub = dir + "/" + e->d_name;
        if (e->d_name[0] != '.' && access((sub + "/partition").c_str(), F_OK) == 0)
            devs.push_back(first_line(sub + "/dev"));
    }
    return devs;
}

// Where block device d, or a partition of it, is mounted, as this process
// sees the mounts; empty when nowhere.
std::string mount_point_of(dev_t d)
{
    const std::vector<std::string> devs = devices_held_by_mounts(d);
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
        size_t at = 0;
        std::string field[5];
        for (int i = 0; i < 5 && at != std::string::npos; ++i) {
            const size_t end = line.find(' ', at);
            field[i] = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? end : end + 1;
        }
        for (const auto& dev : devs)
            if (field[2] == dev)
                return unescape_mount_point(field[4]);
    }
    return "";
}

// Why the read-only block device d is: with its force_ro attribute named
// where it is 1 (an eMMC boot partition).
std::string read_only_reason(dev_t d)
{
    std::unique_ptr<char, decltype(&free)> real(realpath(sysfs_block(d).c_str(), nullptr), &free);
    if (real && first_line(std::string(real.get()) + "/force_ro") == "1") {
        const std::string base = real.get();
        return "is read-only (/sys/block/" + base.substr(base.rfind('/') + 1) + "/force_ro is 1)";
    }
    return "is read-only";
}

bool is_mtd(dev_t d)
{
    if (major(d) == k_mtd_major)
        return true;
    std::unique_ptr<char, decltype(&free)> real(realpath(("/sys/dev/char/" + dev_text(d)).c_str(), nullptr), &free);
    return real && strstr(real.get(), "/mtd/") != nullptr;
}

// The end a regular file at path may reach: its file system's largest file
// and this process's file size limit, whichever is less.
uint64_t file_limit(const std::string& path)
{
    uint64_t limit = static_cast<uint64_t>(INT64_MAX);
    const long bits = pathconf(path.c_str(), _PC_FILESIZEBITS);
    if (bits > 0 && bits < 64)
        limit = (uint64_t{1} << (bits - 1)) - 1;
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < limit)
        limit = rl.rlim_cur;
    return limit;
}

// True when fd, opened without waiting on it, is still the target t was
// looked at as; it then waits again, as descriptors do.
bool still_as_looked_at(int fd, const apply_target& t)
{
    struct stat now;
    const int fl = fcntl(fd, F_GETFL);
    return fstat(fd, &now) == 0 && same_target(now, t.st) && fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

// Opens t->path as what it was looked at as, without waiting on it, and
// checks that it still is. Returns the descriptor, or -1 with t->refusal set.
int open_as_looked_at(apply_target* t, int flags)
{
    const int fd = open(t->path.c_str(), flags | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        t->refusal = strerror(errno);
        return -1;
    }
    if (!still_as_looked_at(fd, *t)) {
        t->refusal = "changed while it was looked at";
        close(fd);
        return -1;
    }
    return fd;
}

// Why the block device at path, d, could not be opened exclusively for
// writing, err: a kernel that refuses to open a read-only device for
// writing says EROFS or EACCES, and is asked again for reading.
std::string open_refusal(const std::string& path, dev_t d, int err)
{
    if (err == EROFS || err == EACCES) {
        int ro = 0;
        const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const bool is_ro = fd >= 0 && ioctl(fd, BLKROGET, &ro) == 0 && ro;
        if (fd >= 0)
            close(fd);
        if (is_ro || err == EROFS)
            return read_only_reason(d);
    }
    if (err != EBUSY)
        return strerror(err);
    const std::string at = mount_point_of(d);
    return at.empty() ? "is in use (held open exclusively)" : "is mounted on " + at;
}

// Probes the block device t: exclusively, so that a mounted or held one
// refuses, and asking whether it is read-only before anything is written.
void probe_block_device(apply_target* t, bool probe_only)
{
    const int fd = open(t->path.c_str(), O_RDWR | O_EXCL | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        t->refusal = open_refusal(t->path, t->st.st_rdev, errno);
        return;
    }
    int ro = 0, lbs = 512;
    uint64_t size = 0;
    if (!still_as_looked_at(fd, *t))
        t->refusal = "changed while it was looked at";
    else if (ioctl(fd, BLKGETSIZE64, &size) != 0 || ioctl(fd, BLKROGET, &ro) != 0)
        t->refusal = std::string("cannot be asked its size: ") + strerror(errno);
    else if (ro)
        t->refusal = read_only_reason(t->st.st_rdev);
    if (ioctl(fd, BLKSSZGET, &lbs) == 0 && lbs > 0)
        t->logical_block = static_cast<unsigned>(lbs);
    t->limit = size;
    if (probe_only || !t->refusal.empty())
        close(fd);
    else
        t->fd = fd;
}

}  // namespace

std::string plain_devname(const std::string& stored, std::string* why)
{
    std::string name = stored;
    if (name.compare(0, sizeof k_dev_prefix - 1, k_dev_prefix) == 0)
        name.erase(0, sizeof k_dev_prefix - 1);
    if (name.empty())
        *why = "no device name";
    else if (name == "." || name == "..")
        *why = "not a plain device name";
    else if (name.find('/') != std::string::npos)
        *why = "not a plain device name (it holds a /)";
    else
        return name;
    return "";
}

void look_at_target(apply_target* t)
{
    if (stat(t->path.c_str(), &t->st) != 0) {
        t->refusal = strerror(errno);
        return;
    }
    const mode_t m = t->st.st_mode;
    if (S_ISBLK(m))
        t->kind = kind_block;
    else if (S_ISREG(m))
        t->kind = kind_file;
    else if (S_ISCHR(m) && is_mtd(t->st.st_rdev))
        t->refusal = "is an MTD flash device: MTD flash is not supported yet";
    else if (S_ISCHR(m))
        t->refusal = "is a character device, not a block device or a file";
    else if (S_ISDIR(m))
        t->refusal = "is a folder";
    else if (S_ISFIFO(m))
        t->refusal = "is a FIFO";
    else
        t->refusal = "is not a block device or a regular file";
}

bool same_target(const struct stat& a, const struct stat& b)
{
    if (S_ISBLK(a.st_mode) && S_ISBLK(b.st_mode))
        return a.st_rdev == b.st_rdev;
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && same_inode(a, b);
}

bool loop_over(const struct stat& device, const struct stat& file)
{
    if (!S_ISBLK(device.st_mode) || !S_ISREG(file.st_mode))
        return false;
    const std::string backing = first_line(sysfs_block(device.st_rdev) + "/loop/backing_file");
    if (backing.empty())
        return false;  // not a loop device, or one with nothing behind it
    struct stat st;
    return stat(backing.c_str(), &st) == 0 && S_ISREG(st.st_mode) && same_inode(st, file);
}

void probe_target(apply_target* t, bool probe_only)
{
    if (t->kind == kind_block) {
        probe_block_device(t, probe_only);
        return;
    }
    t->limit = file_limit(t->path);
    if (probe_only) {
        // A dry run opens nothing for writing: access is asked instead.
        if (faccessat(AT_FDCWD, t->path.c_str(), W_OK, AT_EACCESS) != 0)
            t->refusal = strerror(errno);
        return;
    }
    t->fd = open_as_looked_at(t, O_RDWR);
}
