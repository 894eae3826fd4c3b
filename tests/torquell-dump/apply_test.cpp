// torquell-dump -a onto regular files in a scratch folder: every block at its
// offset, the checks that leave every target as it was, and the plan.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

// A target's bytes and modification time, to tell that a run left it alone.
struct target_state {
    std::string bytes;
    struct timespec mtime = {};
    // Tells a missing target from an empty one, which would both show no bytes.
    bool exists = false;
};

target_state state_of(const std::string& path)
{
    target_state s;
    struct stat st;
    // stat follows links, so a name that links to a file is recorded by that file's contents. For
    // a folder or a device just its existence is kept, since there is no file content to compare.
    s.exists = stat(path.c_str(), &st) == 0;
    if (s.exists && S_ISREG(st.st_mode)) {
        s.bytes = read_file(path);
        s.mtime = st.st_mtim;
    }
    return s;
}

// Two missing targets count as the same, so a target that a run creates shows up as a difference.
bool same_state(const target_state& a, const target_state& b)
{
    return a.exists == b.exists && a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Sets a file's times an hour back, so that a write would show in them.
void age(const std::string& path)
{
    // Entry 0 is the access time and entry 1 the modification time. ASSERT_EQ can stand here
    // because the function returns void, and a failure leaves this helper but not the test that
    // called it.
    struct timespec t[2];
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 3600;
    t[1] = t[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

// The lines of text.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts: end becomes the size, at moves one past it,
        // and the loop ends. So "a\nb" gives two lines and "a\n" just one, while an empty line in
        // the middle is kept as an empty string.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Targets are plain files in the scratch folder's dev, named to the tool by a relative path, so
// plans and messages speak of dev/boot.
class apply_tool : public scratch_test {
protected:
    void SetUp() override
    {
        scratch_test::SetUp();
        ASSERT_EQ(mkdir(path("dev").c_str(), 0755), 0);
    }

    // A target file in the devices folder holding bytes, aged.
    void make_target(const std::string& name, const std::string& bytes)
    {
        // Written first and aged second, as the write itself would set the time to now.
        write_file(path("dev/" + name), bytes);
        age(path("dev/" + name));
    }

    // -a with the devices folder given, always.
    run_result apply(std::vector<std::string> args, const run_options& opts = {}) const
    {
        args.insert(args.begin(), {"-a", "--devices", "dev"});
        return run_program(k_dump_bin, args, dir_, opts);
    }

    // The states come in the order of names, so a list taken before a run and one taken after it
    // can be compared index by index.
    std::vector<target_state> states(const std::vector<std::string>& names) const
    {
        std::vector<target_state> s;
        for (const auto& n : names)
            s.push_back(state_of(path("dev/" + n)));
        return s;
    }
};

// Works out what a target should hold after a block is written. A target that ends before the
// block is first filled up with zeros: 50 bytes with 3000 at offset 100 become 3100, of which 50
// to 99 are zero. Bytes past the payload stay.
std::string with_payload(std::string bytes, size_t at, const std::string& payload)
{
    if (bytes.size() < at + payload.size())
        bytes.resize(at + payload.size(), '\0');
    return bytes.replace(at, payload.size(), payload);
}

TEST_F(apply_tool, writes_every_block_at_its_offset_in_both_byte_orders_from_a_file_a_pipe_and_standard_input)
{
    // The first payload ends at 4096 + 70000 = 74096 and the third covers 80000 to 80099, so both
    // fit in the 90000 bytes of boot without meeting. They name the target in two ways, /dev/boot
    // and boot, and stand in different byte orders.
    const std::string a = pattern_bytes(70000, 1), b = pattern_bytes(3000, 2), c = pattern_bytes(100, 3);
    write_file(path("fw.img"), expect_image_header("board") + expect_block(a, "/dev/boot", 4096) +
                                   expect_block(b, "rootfs", 100, true) + expect_block(c, "boot", 80000, true));
    for (const std::string source : {"file", "pipe", "file on standard input"}) {
        SCOPED_TRACE(source);
        const std::string boot = pattern_bytes(90000, 4), rootfs = pattern_bytes(50, 5);
        // The targets are written afresh for each source; otherwise the result of the round before
        // could hide a run that wrote nothing.
        make_target("boot", boot);
        make_target("rootfs", rootfs);
        run_options opts;
        // From a pipe the container cannot be read a second time, whereas a file on standard input
        // can be sought in. Both are named - on the command line.
        if (source == "pipe")
            opts.stdin_data = read_file(path("fw.img"));
        else if (source != "file")
            opts.stdin_from = path("fw.img");
        run_result r = apply({source == "file" ? "fw.img" : "-"}, opts);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out,
                  "block 1 \"/dev/boot\": write 70000 bytes at 4096 of dev/boot (file)\n"
                  "block 2 \"rootfs\": write 3000 bytes at 100 of dev/rootfs (file)\n"
                  "block 3 \"boot\": write 100 bytes at 80000 of dev/boot (file)\n"
                  "applied: 3 blocks written, 0 skipped\n");
        // Around each payload the bytes are as they were; a file grows
        // where a block ends past it, with zeros before the payload.
        EXPECT_EQ(read_file(path("dev/boot")), with_payload(with_payload(boot, 4096, a), 80000, c));
        EXPECT_EQ(read_file(path("dev/rootfs")), with_payload(rootfs, 100, b));
    }
}

TEST_F(apply_tool, an_offset_of_0x80000000_is_2_gib_into_a_file)
{
    const std::string p = pattern_bytes(5000);
    // As an int32_t this offset is negative, -2147483648, but the same four bytes read as unsigned
    // are 2147483648, which the plan has to show.
    write_file(path("fw.img"), expect_image_header("s") + expect_block(p, "big", static_cast<int32_t>(0x80000000)));
    make_target("big", "");
    run_result r = apply({"fw.img"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "block 1 \"big\": write 5000 bytes at 2147483648 of dev/big (file)\n"
              "applied: 1 block written, 0 skipped\n");
    // The file's size should be 2147483648 + 5000 = 2147488648, while the space it takes stays
    // under 1 MiB. st_blocks counts units of 512 bytes, whatever block size the file system has.
    struct stat st;
    ASSERT_EQ(stat(path("dev/big").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 0x80000000ull + p.size());
    // Nothing was written before the payload: the file is sparse there.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20);
    int fd = open(path("dev/big").c_str(), O_RDONLY);
    std::string back(p.size(), '\0');
    // Reads the payload back at its offset, without loading the 2 GiB of zeros before it.
    EXPECT_EQ(pread(fd, back.data(), back.size(), 0x80000000ll), static_cast<ssize_t>(p.size()));
    close(fd);
    EXPECT_EQ(back, p);
}

// A case of a container or devices folder that -a must refuse whole.
struct refusal {
    const char* name;
    // Called inside the loop, once the case's own scratch folder is there.
    std::function<std::string()> container;          // its bytes
    // Runs after both targets have been made, so it can remove or replace one of them.
    std::function<void(const std::string&)> set_up;  // given the scratch folder
    // In these cases 1 means the container failed its check and 2 that the container was sound and
    // the plan was refused.
    int status;
    std::string says;  // in the plan or the messages
};

// The payloads are 3000 and 2000 bytes long, the first with pattern 1 and the second with pattern
// 2; tests make the same bytes again for their comparisons. The second block starts at position
// 3096 of the container: 36 bytes of image header, 60 of block header and the 3000 of payload.
std::string two_blocks(const std::string& first_name, int32_t first_offset, const std::string& second_name,
                       int32_t second_offset)
{
    return expect_image_header("s") + expect_block(pattern_bytes(3000, 1), first_name, first_offset) +
           expect_block(pattern_bytes(2000, 2), second_name, second_offset);
}

TEST_F(apply_tool, a_refused_container_or_plan_leaves_every_target_as_it_was)
{
    // The container of the cases whose fault lies in the devices folder: sound in itself, with one
    // block for each of the two targets made in the loop.
    auto plain = [] { return two_blocks("boot", 0, "rootfs", 0); };
    auto none = [](const std::string&) {};
    // In the overlap case the first block covers bytes 0 to 2999 and the second begins at 2999, so
    // one shared byte is enough for a refusal. The case with two names reaches the same file
    // through a link, so the tool has to compare the files themselves and not their names.
    const std::vector<refusal> cases = {
        {"damaged digest in the last block",
         [&] {
             std::string c = plain();
             // The container ends with the second block's payload, so one flipped bit there leaves
             // block 1 sound. Block 1 must still not be written, which means the whole container
             // is checked before the first write.
             c[c.size() - 1] ^= 1;
             return c;
         },
         none, 1, "problem: block 2 at position 3096: digest does not match"},
        {"torn container", [&] { return plain() + std::string("\x20\x02\x04\x20\x00\x10", 6); }, none, 1, "problem: "},
        {"bytes after the last block", [&] { return plain() + "trailing bytes"; }, none, 1, "problem: "},
        {"missing target", plain, [](const std::string& d) { unlink((d + "/dev/rootfs").c_str()); }, 2,
         "dev/rootfs: No such file or directory"},
        {"a name with a slash", [] { return two_blocks("boot", 0, "sub/rootfs", 0); }, none, 2,
         "not a plain device name (it holds a /)"},
        {"a name that climbs", [] { return two_blocks("boot", 0, "/dev/..", 0); }, none, 2,
         "refused: not a plain device name"},
        {"an empty name", [] { return two_blocks("boot", 0, "", 0); }, none, 2, "refused: no device name"},
        {"two overlapping blocks", [] { return two_blocks("boot", 0, "boot", 2999); }, none, 2,
         "dev/boot: overlaps block 1"},
        {"two names for one target", [] { return two_blocks("boot", 0, "other", 1000); },
         [](const std::string& d) { ASSERT_EQ(symlink("boot", (d + "/dev/other").c_str()), 0); }, 2,
         "dev/other: overlaps block 1 (dev/boot is the same file)"},
        {"a character device", plain,
         [](const std::string& d) {
             // symlink fails on a name that exists, so the plain file made for every case goes
             // first.
             unlink((d + "/dev/rootfs").c_str());
             ASSERT_EQ(symlink("/dev/null", (d + "/dev/rootfs").c_str()), 0);
         },
         2, "dev/rootfs: is a character device"},
        {"a folder", plain,
         [](const std::string& d) {
             unlink((d + "/dev/rootfs").c_str());
             ASSERT_EQ(mkdir((d + "/dev/rootfs").c_str(), 0755), 0);
         },
         2, "dev/rootfs: is a folder"},
        {"an MTD flash device", plain,
         [](const std::string& d) {
             // A node of MTD's major number in the scratch folder: refused
             // from its kind alone, it is never opened.
             unlink((d + "/dev/rootfs").c_str());
             // Making a device node needs privileges. For an ordinary user it fails and the link
             // to /dev/null takes its place, which is why the expected message below depends on
             // the user.
             if (mknod((d + "/dev/rootfs").c_str(), S_IFCHR | 0600, makedev(90, 0)) != 0) {
                 ASSERT_EQ(symlink("/dev/null", (d + "/dev/rootfs").c_str()), 0);
             }
         },
         2,
         geteuid() == 0 ? "dev/rootfs: is an MTD flash device: MTD flash is not supported yet"
                        : "dev/rootfs: is a character device"},
        {"the container itself", plain,
         [](const std::string& d) {
             unlink((d + "/dev/rootfs").c_str());
             // A relative link is resolved from the folder that holds it, so from dev this leads
             // to the container in the scratch folder.
             ASSERT_EQ(symlink("../fw.img", (d + "/dev/rootfs").c_str()), 0);
         },
         2, "dev/rootfs: is the container itself"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh scratch folder. The framework has called SetUp before this body
        // and calls TearDown after it, so the extra calls in this order keep the two paired. dir_
        // is read after them, since the cases get the folder as an argument.
        TearDown();
        SetUp();
        write_file(path("fw.img"), c.container());
        make_target("boot", pattern_bytes(8000, 7));
        make_target("rootfs", pattern_bytes(8000, 8));
        c.set_up(dir_);
        // Taken after set_up, so the change a case makes is part of the state that must last. The
        // name other exists in one case; in the rest it has to be missing both before and after.
        const auto before = states({"boot", "rootfs", "other"});
        const std::string container = read_file(path("fw.img"));
        run_result r = apply({"fw.img"});
        EXPECT_EQ(r.status, c.status);
        // Problems and refusals may come out on either stream, so both are searched.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find("nothing written"), std::string::npos) << r.err;
        const auto after = states({"boot", "rootfs", "other"});
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_TRUE(same_state(before[i], after[i])) << "target " << i;
        // Matters most where a target is a link to the container: writing that block would have
        // changed the input itself.
        EXPECT_EQ(read_file(path("fw.img")), container);
    }
}

TEST_F(apply_tool, a_block_past_the_file_size_limit_is_refused_before_anything_is_written)
{
    // The second block ends at 9000 + 2000 = 11000, past the limit of 10000 set below. The first,
    // ending at 3000, would fit, and is still not written because the plan is refused as a whole.
    write_file(path("fw.img"), two_blocks("boot", 0, "rootfs", 9000));
    make_target("boot", "");
    make_target("rootfs", "");
    run_options opts;
    opts.file_size_limit = 10000;
    run_result r = apply({"fw.img"}, opts);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out,
              "block 1 \"boot\": write 3000 bytes at 0 of dev/boot (file)\n"
              "block 2 \"rootfs\": refused: dev/rootfs: the block ends at byte 11000, past the largest file "
              "this run may write there, 10000 bytes\n");
    EXPECT_EQ(read_file(path("dev/boot")), "");
    EXPECT_EQ(read_file(path("dev/rootfs")), "");
}

TEST_F(apply_tool, a_block_whose_byte_order_is_not_known_is_refused_unless_its_offset_reads_the_same)
{
    // 65792 bytes is 00 01 01 00 either way.
    const std::string p = pattern_bytes(0x00010100);
    write_file(path("fw.img"), expect_image_header("s") + expect_block(p, "boot", 1));
    make_target("boot", "");
    run_result r = apply({"fw.img"});
    // The offset 1 is 00 00 00 01 one way and 01 00 00 00, or 16777216, the other. With a size
    // that settles nothing, either could be meant, so the tool names both and writes at neither.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("refused: its byte order is not known (its size reads the same both ways), so its offset "
                         "may be 1 or 16777216"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(path("dev/boot")), "");
    // An offset that reads the same both ways is no guess.
    write_file(path("fw.img"), expect_image_header("s") + expect_block(p, "boot", 0));
    r = apply({"fw.img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Zero is the same in both orders, so the block can go to its place although its byte order
    // remains unknown.
    EXPECT_EQ(read_file(path("dev/boot")), p);
}

TEST_F(apply_tool, dry_run_writes_nothing_and_shows_the_plan_as_json)
{
    write_file(path("fw.img"), two_blocks("/dev/boot", 512, "rootfs", 0));
    make_target("boot", pattern_bytes(100, 3));
    make_target("rootfs", "");
    // The first target is shorter than its block's offset and the second is empty, so a real run
    // would have made both grow.
    const auto before = states({"boot", "rootfs"});
    run_result r = apply({"--dry-run", "-j", "fw.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json j = json::parse(r.out);
    EXPECT_EQ(j["result"], "dry run");
    EXPECT_EQ(j["dry_run"], true);
    EXPECT_EQ(j["devices"], "dev");
    EXPECT_EQ(j["error"], nullptr);
    ASSERT_EQ(j["blocks"].size(), 2u);
    // The whole object is compared, so a key added, dropped or renamed fails the test. The values
    // of reason and written are null here, as nothing was refused and nothing was tried.
    EXPECT_EQ(j["blocks"][0], json::parse(R"({"index": 1, "devname": "/dev/boot", "target": "dev/boot",
        "kind": "file", "offset": 512, "size": 3000, "action": "write", "reason": null, "written": null})"));
    EXPECT_EQ(j["blocks"][1]["target"], "dev/rootfs");
    const auto after = states({"boot", "rootfs"});
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(same_state(before[i], after[i]));
}

TEST_F(apply_tool, dry_run_opens_no_target_for_writing)
{
    // The states of the targets would not show an open for writing that changes nothing, so the
    // system calls themselves are watched.
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    write_file(path("fw.img"), two_blocks("boot", 0, "rootfs", 0));
    make_target("boot", "");
    make_target("rootfs", "");
    run_result r = dump_under_strace(dir_, "openat,open,creat,truncate,ftruncate,faccessat,faccessat2",
                                     {"-a", "--devices", "dev", "--dry-run", "fw.img"}, path("trace"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string trace = read_file(path("trace"));
    // Without this the loop below would pass on a trace that names no target at all.
    EXPECT_NE(trace.find("\"dev/boot\""), std::string::npos) << trace;  // the targets were asked about
    for (const auto& line : lines_of(trace)) {
        // Other files may be opened for writing; the rule is for lines that name a target.
        if (line.find("dev/boot") != std::string::npos || line.find("dev/rootfs") != std::string::npos) {
            EXPECT_TRUE(line.find("O_WRONLY") == std::string::npos && line.find("O_RDWR") == std::string::npos &&
                        line.find("truncate") == std::string::npos)
                << line;
        }
    }
}

TEST_F(apply_tool, skip_unchanged_writes_nothing_the_second_time)
{
    write_file(path("fw.img"), two_blocks("boot", 10, "rootfs", 20));
    make_target("boot", "");
    make_target("rootfs", pattern_bytes(10000, 9));
    ASSERT_EQ(apply({"--skip-unchanged", "fw.img"}).status, 0);
    // The first run wrote both targets and so brought their times up to now. Aged again, they show
    // a second write clearly.
    age(path("dev/boot"));
    age(path("dev/rootfs"));
    const auto before = states({"boot", "rootfs"});
    run_result r = apply({"--skip-unchanged", "-j", "fw.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["result"], "applied");
    for (const auto& b : j["blocks"]) {
        EXPECT_EQ(b["action"], "skip");
        EXPECT_EQ(b["reason"], "its target already holds these bytes");
    }
    const auto after = states({"boot", "rootfs"});
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_TRUE(same_state(before[i], after[i]));
    // A target that differs in one byte is written again.
    std::string rootfs = read_file(path("dev/rootfs"));
    // The block at 20 covers bytes 20 to 2019, so this is its last byte: a comparison that stopped
    // early would miss the difference and skip the block.
    rootfs[2019] ^= 1;
    write_file(path("dev/rootfs"), rootfs);
    r = apply({"--skip-unchanged", "fw.img"});
    EXPECT_EQ(r.out,
              "block 1 \"boot\": skip: its target already holds these bytes\n"
              "block 2 \"rootfs\": write 2000 bytes at 20 of dev/rootfs (file)\n"
              "applied: 1 block written, 1 skipped\n");
    // Flipping the same bit again gives the contents as they were before the change. The write
    // must have restored that byte and left the bytes after 2019 alone.
    rootfs[2019] ^= 1;
    EXPECT_EQ(read_file(path("dev/rootfs")), rootfs);
}

TEST_F(apply_tool, only_writes_the_blocks_chosen_and_refuses_a_name_no_block_has)
{
    // No rootfs target is made in this test, so the first run succeeds only if the block left out
    // does not need one.
    write_file(path("fw.img"), two_blocks("/dev/boot", 0, "rootfs", 0));
    make_target("boot", "");
    // The block not chosen is still checked, but its target is not looked at.
    run_result r = apply({"--only", "/dev/boot", "fw.img"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "block 1 \"/dev/boot\": write 3000 bytes at 0 of dev/boot (file)\n"
              "block 2 \"rootfs\": skip: not chosen by --only\n"
              "applied: 1 block written, 1 skipped\n");
    EXPECT_EQ(read_file(path("dev/boot")), pattern_bytes(3000, 1));
    // The name boot finds the block whose name is /dev/boot, so the error speaks of kernel alone.
    // One unknown name refuses the whole run, before a plan is printed.
    r = apply({"--only", "boot", "--only", "kernel", "fw.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "torquell-dump: fw.img: --only kernel: no block is for that device\n");
}

TEST_F(apply_tool, options_of_apply_go_with_it_alone)
{
    write_file(path("fw.img"), two_blocks("boot", 0, "rootfs", 0));
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--dry-run", "fw.img"}, "--devices, --only, --dry-run, --skip-unchanged and --no-verify go with -a"},
        {{"--devices", "dev", "fw.img"}, "--devices, --only, --dry-run, --skip-unchanged and --no-verify go with -a"},
        {{"-a", "--devices", "dev", "-x", "1", "-o", "x", "fw.img"}, "-a goes with no -n, -x, -o or -u"},
        {{"-a", "--devices", "dev", "-u", "u", "fw.img"}, "-a goes with no -n, -x, -o or -u"},
        {{"-a", "--devices", "", "fw.img"}, "--devices takes a folder"},
    };
    for (const auto& [args, message] : cases) {
        // Calls the tool without the fixture's apply, which would add -a and --devices and so hide
        // the cases that leave them out.
        run_result r = dump(args);
        EXPECT_EQ(r.status, 2);
        // Just the first line is compared; whatever the tool prints after it is left open.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "torquell-dump: " + message);
    }
}

TEST_F(apply_tool, a_payload_changed_after_the_check_stops_the_run)
{
    const std::string a = pattern_bytes(300000, 1);
    write_file(path("fw.img"), expect_image_header("s") + expect_block(a, "boot", 0));
    make_target("boot", "");
    // The hook's position counts from the start of the container: 36 bytes of image header and 60
    // of block header, then byte 123456 of the payload, well inside its 300000.
    run_options opts;
    // The test build's hook flips a byte of the payload once every check has passed.
    opts.env = {"TORQUELL_TEST_CHANGE_BYTE=" + std::to_string(36 + 60 + 123456)};
    run_result r = apply({"fw.img"}, opts);
    // The earlier check cannot see this change, so the payload has to be checked again as it is
    // written. By then the target has the changed bytes, and the run reports that instead of
    // putting the old contents back.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "torquell-dump: fw.img: block 1: its payload changed after it was checked; dev/boot holds "
              "the changed bytes\n"
              "torquell-dump: written, not as checked: block 1\n");
}

TEST_F(apply_tool, the_spool_of_a_pipe_is_gone_when_the_run_ends)
{
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0755), 0);
    write_file(path("fw.img"), two_blocks("boot", 0, "rootfs", 0));
    make_target("boot", "");
    run_options opts;
    opts.stdin_data = read_file(path("fw.img"));
    // TMPDIR leads the spool into an empty folder of the test's own, where a file left behind is
    // easy to see.
    opts.env = {"TMPDIR=" + path("tmp")};
    // Refused (no rootfs) or applied, nothing is left in the folder.
    run_result r = apply({"-"}, opts);
    EXPECT_EQ(r.status, 2);
    // The first run ends in a refusal and the second in success, so the spool has to be removed on
    // both ways out.
    EXPECT_TRUE(names_in(path("tmp")).empty());
    make_target("rootfs", "");
    r = apply({"-"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(names_in(path("tmp")).empty());
    EXPECT_EQ(read_file(path("dev/rootfs")), pattern_bytes(2000, 2));
}

TEST_F(apply_tool, a_manifest_that_does_not_match_writes_nothing)
{
    // The same bytes as the payloads of two_blocks, and the manifest gives the same signature, so
    // the offset of block 2 is the one thing that differs.
    write_file(path("a.bin"), pattern_bytes(3000, 1));
    write_file(path("b.bin"), pattern_bytes(2000, 2));
    write_file(path("m.json"), R"({"format": 1, "signature": "s", "blocks": [
        {"file": "a.bin", "devname": "boot"}, {"file": "b.bin", "devname": "rootfs", "offset": 4}]})");
    write_file(path("fw.img"), two_blocks("boot", 0, "rootfs", 0));
    make_target("boot", "");
    make_target("rootfs", "");
    run_result r = apply({"-m", "m.json", "fw.img"});
    // A mismatch with the manifest ends with status 1, as a damaged container does.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("problem: block 2: offset 0, the manifest says 4\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("refused: the container does not match the manifest"), std::string::npos);
    EXPECT_EQ(read_file(path("dev/rootfs")), "");
    write_file(path("fw.img"), two_blocks("boot", 0, "rootfs", 4));
    r = apply({"-m", "m.json", "fw.img"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With offset 4 in the container too, the run goes ahead, and the empty target gets four zeros
    // before the payload.
    EXPECT_EQ(read_file(path("dev/rootfs")), std::string(4, '\0') + pattern_bytes(2000, 2));
}

// Whether the call traced on line i returned 0: on that line, or, where
// another thread's call came between, on the line that resumes it.
bool succeeded(const std::vector<std::string>& lines, size_t i, const std::string& call)
{
    // The result has to stand at the very end of the line. The length is checked first because in
    // a line of two characters size() - 3 would wrap round to npos, which is also what rfind gives
    // when it finds nothing.
    if (lines[i].find("<unfinished ...>") == std::string::npos)
        return lines[i].size() >= 3 && lines[i].rfind("= 0") == lines[i].size() - 3;
    // With several threads traced, a line begins with the thread's number. The space is compared
    // along with it, so that 12 does not match a line of 123. The search goes forward from line i,
    // and a call that is not resumed counts as failed.
    const std::string pid = lines[i].substr(0, lines[i].find(' '));
    for (size_t k = i + 1; k < lines.size(); ++k)
        if (lines[k].compare(0, pid.size() + 1, pid + " ") == 0 &&
            lines[k].find("<... " + call + " resumed>") != std::string::npos)
            return lines[k].size() >= 3 && lines[k].rfind("= 0") == lines[k].size() - 3;
    return false;
}

TEST_F(apply_tool, every_target_is_flushed_after_its_last_write)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    // boot gets two blocks with one for rootfs between them, so a flush made after the first would
    // not cover the last. The first ends at 7 + 3145728 = 3145735, before the third at 4194304.
    write_file(path("fw.img"), expect_image_header("s") + expect_block(pattern_bytes(3 << 20, 1), "boot", 7) +
                                   expect_block(pattern_bytes(5 << 20, 2), "rootfs", 0) +
                                   expect_block(pattern_bytes(1000, 3), "boot", 4 << 20));
    make_target("boot", "");
    make_target("rootfs", "");
    run_result r = dump_under_strace(dir_, "pwrite64,fdatasync", {"-a", "--devices", "dev", "fw.img"}, path("trace"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(read_file(path("trace")));
    for (const std::string name : {"boot", "rootfs"}) {
        SCOPED_TRACE(name);
        // The trace shows a descriptor with its path in angle brackets, so the closing bracket
        // ties the match to the end of the path.
        const std::string fd_of = "/dev/" + name + ">";
        // flush starts at 0 and must end up greater than last_write, so a target that was not
        // flushed fails the test. Counting the writes keeps a trace without writes from passing
        // unnoticed.
        size_t last_write = 0, writes = 0, flush = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(fd_of) == std::string::npos)
                continue;
            if (lines[i].find("pwrite64(") != std::string::npos) {
                last_write = i;
                ++writes;
            } else if (lines[i].find("fdatasync(") != std::string::npos && succeeded(lines, i, "fdatasync")) {
                // The line where the call starts counts, not the one that resumes it: a flush
                // begun before a write was issued would not cover that write.
                flush = i;
            }
        }
        EXPECT_GT(writes, 0u);
        EXPECT_GT(flush, last_write);
    }
}

TEST_F(apply_tool, a_write_that_fails_stops_the_run_and_says_what_became_of_each_block)
{
    // The folder made by SetUp gives way to a small file system under the same name.
    ASSERT_EQ(rmdir(path("dev").c_str()), 0);
    mounted_file_system small(path("dev"), "tmpfs", "size=1m");
    if (!small.on())
        GTEST_SKIP() << "no tmpfs of our own to fill (needs root and mount namespaces)";
    // The file system holds 1 MiB: block 1 with 4000 bytes fits, block 2 with 3 MiB runs out of
    // space partway, and block 3 is left for a run that has already stopped.
    write_file(path("fw.img"), expect_image_header("s") + expect_block(pattern_bytes(4000, 1), "full", 0) +
                                   expect_block(pattern_bytes(3 << 20, 2), "full", 4096) +
                                   expect_block(pattern_bytes(1000, 3), "full", 8 << 20));
    make_target("full", "");
    run_result r = apply({"fw.img"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "torquell-dump: dev/full: No space left on device\n"
              "torquell-dump: written whole: block 1; cut short: block 2; never started: block 3\n");
    // The second run goes over the file that the first left behind and meets the same limit, so
    // the JSON report describes the same three outcomes.
    r = apply({"-j", "fw.img"});
    json j = json::parse(r.out);
    EXPECT_EQ(j["result"], "failed");
    EXPECT_EQ(j["error"], "dev/full: No space left on device");
    EXPECT_EQ(j["blocks"][0]["written"], "whole");
    EXPECT_EQ(j["blocks"][1]["written"], "cut short");
    EXPECT_EQ(j["blocks"][2]["written"], "not started");
}

// The first child of process pid, as the kernel lists its children; 0 for none.
pid_t first_child(pid_t pid)
{
    // The kernel gives the numbers on one line with spaces between them, and stol stops at the
    // first space, so the first child is returned. An empty list is caught before stol, which
    // throws on text without a number.
    const std::string list = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    return list.empty() ? 0 : static_cast<pid_t>(std::stol(list));
}

TEST_F(apply_tool, a_signal_while_writing_stops_the_writers_and_says_what_became_of_each_block)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    // The blocks lie at 0, 1 MiB and 8 MiB with gaps between them, so the size of the target alone
    // tells how far the run has come.
    write_file(path("fw.img"), expect_image_header("s") + expect_block(pattern_bytes(4000, 1), "boot", 0) +
                                   expect_block(pattern_bytes(4 << 20, 2), "boot", 1 << 20) +
                                   expect_block(pattern_bytes(1000, 3), "boot", 8 << 20));
    make_target("boot", "");
    // Every write takes a tenth of a second more, so that the signal comes
    // while the second block is under way.
    const int pid =
        spawn_program("/usr/bin/strace",
                      {"-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64", "-e",
                       "inject=pwrite64:delay_exit=100000", k_dump_bin, "-a", "--devices", "dev", "-j", "fw.img"},
                      dir_, path("out.json"));
    struct stat st = {};
    // A size over 4000 means that a write of block 2 has landed. The wait ends after 2000 rounds
    // of 5 ms, about ten seconds, so a run that gets stuck fails at the checks below.
    for (int i = 0; i < 2000 && !(stat(path("dev/boot").c_str(), &st) == 0 && st.st_size > 4000); ++i)
        usleep(5000);
    // The process started here is strace, and the tool is its child; the signal has to reach the
    // tool itself.
    const pid_t run = first_child(pid);
    ASSERT_GT(st.st_size, 4000);
    // kill with process number 0 would signal the test's own process group, so the test stops here
    // if no child was found.
    ASSERT_NE(run, 0);
    ASSERT_EQ(kill(run, SIGINT), 0);
    run_result r = wait_program(pid);
    // strace ends itself with the signal that ended the program it ran, so this shows that the
    // tool died of SIGINT after writing its report and did not exit with a plain status.
    EXPECT_EQ(r.signal, SIGINT);
    json j = json::parse(read_file(path("out.json")));
    EXPECT_EQ(j["result"], "failed");
    EXPECT_EQ(j["error"], "fw.img: stopped by SIGINT");
    EXPECT_EQ(j["blocks"][0]["written"], "whole");
    EXPECT_EQ(j["blocks"][1]["written"], "cut short");
    EXPECT_EQ(j["blocks"][2]["written"], "not started");
    const std::string boot = read_file(path("dev/boot"));
    EXPECT_EQ(boot.substr(0, 4000), pattern_bytes(4000, 1));
    // Block 3 starts at 8 MiB, so even one byte of it would have made the file longer than this.
    EXPECT_LT(boot.size(), size_t{8} << 20);
}

}  // namespace
