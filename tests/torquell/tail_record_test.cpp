// The tail record: an append trusts it only while it is true, and otherwise
// walks the blocks and cuts a torn tail as it always did, also where the
// file system keeps no user attributes.
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

constexpr char k_attr[] = "user.torquell.tail";

class tail_record : public scratch_test {
protected:
    std::vector<std::string> pack_args(const std::string& input)
    {
        return {"-i", input, "-o", "out.img", "-d", "d", "-s", "fw"};
    }
    std::string out() const { return path("out.img"); }

    // True where the scratch folder's file system keeps user attributes.
    bool has_user_attributes() const
    {
        write_file(path("probe"), "");
        const bool ok = setxattr(path("probe").c_str(), "user.probe", "1", 1, 0) == 0;
        remove(path("probe").c_str());
        return ok;
    }
};

// Writes bytes over the file at pos, keeping its size.
void overwrite(const std::string& path, off_t pos, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), pos), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

struct timespec mtime_of(const std::string& path)
{
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void set_mtime(const std::string& path, struct timespec mtime)
{
    struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string cut_line(size_t pos, size_t len)
{
    return "torquell: out.img: removed a torn last block at position " + std::to_string(pos) + " (" +
           std::to_string(len) + " bytes)\n";
}

// Each case changes a container of two blocks, made by two runs, in one way,
// then appends. Only where the record is still true (the size, the
// modification time and the last block's header as recorded) is the walk
// skipped; so the first block's magic is made an unfinished slot's, which
// the walk cuts back and a trusted record does not see.
TEST_F(tail_record, an_append_trusts_the_record_only_while_it_is_true)
{
    if (!has_user_attributes())
        GTEST_SKIP() << "the scratch folder's file system keeps no user attributes";
    write_file(path("a.bin"), "first image");
    write_file(path("b.bin"), pattern_bytes(5000, 2));
    write_file(path("next.bin"), "next image");
    const std::string header = expect_image_header("fw");
    const std::string first = expect_block("first image", "d", 0);
    const std::string second = expect_block(pattern_bytes(5000, 2), "d", 0);
    const std::string next = expect_block("next image", "d", 0);
    const std::string pending = le32(~0x20040220u);
    const size_t last = header.size() + first.size();
    const std::string torn = expect_block(std::string(200, 't'), "t", 0).substr(0, 70);
    write_file(path("torn"), torn);
    std::string unfinished_first = header + first + second;
    unfinished_first.replace(header.size(), 4, pending);

    enum change { first_unfinished, last_unfinished, truncated, cat_appended };
    enum record_change { kept, mtime_moved, removed, foreign, short_value };
    const struct {
        const char* name;
        change what;
        record_change record;
        std::string err;
        std::string after;
        bool by_manifest = false;  // the two blocks come from one manifest build
    } cases[] = {
        // True still: the append goes at the end, without a walk.
        {"record_holds", first_unfinished, kept, "", unfinished_first + next},
        {"record_holds_after_a_manifest_build", first_unfinished, kept, "", unfinished_first + next, true},
        {"mtime_changed", first_unfinished, mtime_moved, cut_line(header.size(), first.size() + second.size()),
         header + next},
        {"record_removed", first_unfinished, removed, cut_line(header.size(), first.size() + second.size()),
         header + next},
        {"foreign_record", first_unfinished, foreign, cut_line(header.size(), first.size() + second.size()),
         header + next},
        {"record_of_another_length", first_unfinished, short_value,
         cut_line(header.size(), first.size() + second.size()), header + next},
        // Size and time as recorded, but the header there is no longer a block's.
        {"wrong_header_at_the_recorded_position", last_unfinished, kept, cut_line(last, second.size()),
         header + first + next},
        {"size_changed", truncated, kept, cut_line(last, second.size() - 10), header + first + next},
        {"cat_appended", cat_appended, kept, cut_line(last + second.size(), torn.size()),
         header + first + second + next},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(out().c_str());
        if (c.by_manifest) {
            write_file(path("m.json"), R"({"format": 1, "signature": "fw", "blocks": [)"
                                       R"({"file": "a.bin", "devname": "d"}, {"file": "b.bin", "devname": "d"}]})");
            ASSERT_EQ(torquell({"--manifest", "m.json", "-o", "out.img"}).status, 0);
        } else {
            ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
            ASSERT_EQ(torquell(pack_args("b.bin")).status, 0);
        }
        ASSERT_TRUE(read_file(out()) == header + first + second);
        const struct timespec recorded = mtime_of(out());
        switch (c.what) {
        case first_unfinished: overwrite(out(), static_cast<off_t>(header.size()), pending); break;
        case last_unfinished: overwrite(out(), static_cast<off_t>(last), pending); break;
        case truncated: ASSERT_EQ(truncate(out().c_str(), static_cast<off_t>(read_file(out()).size() - 10)), 0); break;
        case cat_appended: ASSERT_EQ(run_program("/bin/sh", {"-c", "cat torn >>out.img"}, dir_).status, 0); break;
        }
        set_mtime(out(), recorded);  // only what the case changes differs
        switch (c.record) {
        case kept: break;
        case mtime_moved: set_mtime(out(), {recorded.tv_sec + 1, recorded.tv_nsec}); break;
        case removed: ASSERT_EQ(removexattr(out().c_str(), k_attr), 0); break;
        case foreign: {
            std::string value(32, '\x5a');
            ASSERT_EQ(setxattr(out().c_str(), k_attr, value.data(), value.size(), 0), 0);
            break;
        }
        case short_value: ASSERT_EQ(setxattr(out().c_str(), k_attr, "\x01\0\0\0", 4, 0), 0); break;
        }
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(read_file(out()) == c.after);
    }
}

// A record is trusted only on the file it was written for. Each case leaves
// a record whose size, time and header all hold (the recorded position is a
// header that ends the file) on a container whose last block is an
// unfinished slot holding a container of three blocks: a record copied from
// another container of that size, and a record of the older version, which
// named no file. Each append walks, cuts the slot back and leaves a record of its own.
TEST_F(tail_record, a_record_is_trusted_only_on_the_file_it_was_written_for)
{
    if (!has_user_attributes())
        GTEST_SKIP() << "the scratch folder's file system keeps no user attributes";
    const size_t boot_len = 1100, part_len = 4300;
    write_file(path("boot"), pattern_bytes(boot_len, 3));
    write_file(path("next.bin"), "next image");
    std::string nested = expect_image_header("RECOVERY");
    for (unsigned i = 0; i < 3; ++i)
        nested += expect_block(pattern_bytes(part_len, 10 + i), "p", 0);
    write_file(path("rec.img"), nested);
    const std::string header = expect_image_header("fw");
    const std::string boot = expect_block(pattern_bytes(boot_len, 3), "d", 0);
    std::string slot = expect_block(nested, "d", 0);
    slot.replace(0, 4, le32(~0x20040220u));
    const std::string victim = header + boot + slot;
    ASSERT_EQ(victim.size(), 14372u);
    // Where the victim holds the nested container's last header, which ends
    // the file, the donor's last block starts.
    const size_t nested_last = victim.size() - (60 + part_len);
    const size_t donor_first = nested_last - header.size() - 60;
    write_file(path("d1"), pattern_bytes(donor_first, 4));
    write_file(path("d2"), pattern_bytes(part_len, 5));
    const std::string cut = cut_line(header.size() + boot.size(), slot.size());

    enum how { copied_from_a_donor, older_version };
    const struct {
        const char* name;
        how what;
    } cases[] = {
        {"record_copied_from_another_container", copied_from_a_donor},
        {"record_of_the_older_version", older_version},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove(out().c_str());
        ASSERT_EQ(torquell(pack_args("boot")).status, 0);
        ASSERT_EQ(torquell(pack_args("rec.img")).status, 0);
        overwrite(out(), static_cast<off_t>(header.size() + boot.size()), le32(~0x20040220u));
        ASSERT_TRUE(read_file(out()) == victim);
        switch (c.what) {
        case copied_from_a_donor: {
            remove(path("donor.img").c_str());
            const std::vector<std::string> to_donor = {"-o", "donor.img", "-d", "d", "-s", "fw"};
            std::vector<std::string> a = {"-i", "d1"}, b = {"-i", "d2"};
            a.insert(a.end(), to_donor.begin(), to_donor.end());
            b.insert(b.end(), to_donor.begin(), to_donor.end());
            ASSERT_EQ(torquell(a).status, 0);
            ASSERT_EQ(torquell(b).status, 0);
            ASSERT_EQ(read_file(path("donor.img")).size(), victim.size());
            ASSERT_EQ(
                run_program("/bin/sh", {"-c", "cp --attributes-only --preserve=all donor.img out.img"}, dir_).status,
                0);
            break;
        }
        case older_version: {
            // As an older run wrote it: a version, the last block, size, time.
            struct stat st;
            ASSERT_EQ(stat(out().c_str(), &st), 0);
            std::string r = le32(1) + le32(static_cast<uint32_t>(nested_last)) + le32(0) +
                            le32(static_cast<uint32_t>(st.st_size)) + le32(0) +
                            le32(static_cast<uint32_t>(st.st_mtim.tv_sec)) +
                            le32(static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtim.tv_sec) >> 32)) +
                            le32(static_cast<uint32_t>(st.st_mtim.tv_nsec));
            ASSERT_EQ(setxattr(out().c_str(), k_attr, r.data(), r.size(), 0), 0);
            set_mtime(out(), st.st_mtim);
            break;
        }
        }
        run_result r = torquell(pack_args("next.bin"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, cut);
        EXPECT_TRUE(read_file(out()) == header + boot + expect_block("next image", "d", 0));
        run_result d = run_program(k_dump_bin, {"out.img"}, dir_);
        EXPECT_EQ(d.status, 0) << d.out;
        char value[64];
        EXPECT_EQ(getxattr(out().c_str(), k_attr, value, sizeof value), 40) << "a record of its own";
    }
}

// A run killed in the middle of its payload leaves the record of the
// container before it, which no longer holds: the next append walks and
// cuts the unfinished block back.
TEST_F(tail_record, an_append_after_a_killed_run_cuts_its_unfinished_block)
{
    write_file(path("a.bin"), "first image");
    write_file(path("next.bin"), "next image");
    ASSERT_EQ(torquell(pack_args("a.bin")).status, 0);
    const std::string before = read_file(out());
    ASSERT_EQ(mkfifo(path("in.fifo").c_str(), 0600), 0);
    pid_t pid = spawn_program(k_torquell_bin, pack_args("in.fifo"), dir_);
    int fd = open(path("in.fifo").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "partial", 7), 7);
    const size_t want = before.size() + 60 + 7;
    for (int i = 0; i < 5000 && read_file(out()).size() < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(read_file(out()).size(), want);
    kill(pid, SIGKILL);
    EXPECT_EQ(wait_program(pid).signal, SIGKILL);
    close(fd);

    run_result r = torquell(pack_args("next.bin"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, cut_line(before.size(), 67));
    EXPECT_TRUE(read_file(out()) == before + expect_block("next image", "d", 0));
}

// Where user attributes cannot be had, there is no record: appends walk,
// and a torn tail is cut back all the same.
TEST_F(tail_record, a_file_system_without_user_attributes_walks_the_blocks)
{
    const std::string fs = path("ramfs");
    mounted_file_system mounted(fs, "ramfs", "");
    if (!mounted.on())
        GTEST_SKIP() << "needs root and a mount namespace for a ramfs";
    write_file(path("a.bin"), "first image");
    write_file(path("next.bin"), "next image");
    const std::vector<std::string> args = {"-i", path("a.bin"), "-o", "out.img", "-d", "d", "-s", "fw"};
    ASSERT_EQ(run_program(k_torquell_bin, args, fs).status, 0);
    ASSERT_EQ(run_program(k_torquell_bin, args, fs).status, 0);
    char value[64];
    EXPECT_LT(getxattr((fs + "/out.img").c_str(), k_attr, value, sizeof value), 0);
    const std::string whole =
        expect_image_header("fw") + expect_block("first image", "d", 0) + expect_block("first image", "d", 0);
    ASSERT_TRUE(read_file(fs + "/out.img") == whole);

    const std::string torn = expect_block(std::string(200, 't'), "t", 0).substr(0, 70);
    write_file(fs + "/out.img", whole + torn);
    run_result r = run_program(k_torquell_bin, {"-i", path("next.bin"), "-o", "out.img", "-d", "d", "-s", "fw"}, fs);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cut_line(whole.size(), torn.size()));
    EXPECT_TRUE(read_file(fs + "/out.img") == whole + expect_block("next image", "d", 0));
}

}  // namespace
