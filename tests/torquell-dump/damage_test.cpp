// torquell-dump past damage: whole blocks after a damaged header or stray
// bytes are listed, extracted and unpacked, from a file and from a pipe
// alike; padding that ends a container is no damage; the search for blocks
// stays within its bound.
#include "harness.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace {

using nlohmann::json;

class damage : public scratch_test {};

// A whole block the listing must show: where, and what.
struct shown {
    uint64_t position;
    std::string devname;
};

const std::string k_head = expect_image_header("fw");
const std::string k_first = expect_block(pattern_bytes(1000, 1), "first", 0);
const std::string k_middle = expect_block(pattern_bytes(70000, 2), "middle", 0x100);  // past one read
const std::string k_last = expect_block(pattern_bytes(300, 3), "last", -1, true);

// k_first with its size field replaced by size.
std::string with_size(uint32_t size)
{
    std::string b = k_first;
    b.replace(4, 4, le32(size));
    return b;
}

// A container of three blocks, nested as the payload of a block, cut inside
// its third block: what a torn append of a container leaves.
std::string torn_nested()
{
    std::string nested = expect_image_header("RECOVERY");
    for (unsigned i = 0; i < 3; ++i)
        nested += expect_block(pattern_bytes(4096, 20 + i), "p" + std::to_string(i + 1), 0);
    const std::string outer = expect_block(nested, "recovery", 0);
    return outer.substr(0, outer.size() - 2000);
}

TEST_F(damage, whole_blocks_after_damage_are_listed_from_a_file_and_from_a_pipe)
{
    std::string bad_magic = k_first;
    bad_magic.replace(0, 4, "BAD!");
    bad_magic.replace(4, 4, le32(5000));  // and a size that ends nowhere
    const uint64_t at = k_head.size(), after_first = at + k_first.size();
    const struct {
        const char* name;
        std::string bytes;
        uint64_t damage;  // where the damage is told
        std::vector<shown> blocks;
    } cases[] = {
        {"damaged_size",
         k_head + with_size(0x7fffffff) + k_middle + k_last,
         at,
         {{after_first, "middle"}, {after_first + k_middle.size(), "last"}}},
        {"damaged_size_that_fits_nowhere",
         k_head + with_size(999) + k_middle + k_last,
         at,
         {{after_first, "middle"}, {after_first + k_middle.size(), "last"}}},
        {"damaged_magic",
         k_head + bad_magic + k_middle + k_last,
         at,
         {{after_first, "middle"}, {after_first + k_middle.size(), "last"}}},
        {"stray_bytes_before_a_middle_block",
         k_head + k_first + "junk!" + k_middle + k_last,
         after_first,
         {{at, "first"}, {after_first + 5, "middle"}, {after_first + 5 + k_middle.size(), "last"}}},
        {"zeros_before_a_middle_block",
         k_head + k_first + std::string(100, '\0') + k_middle,
         after_first,
         {{at, "first"}, {after_first + 100, "middle"}}},
        {"torn_block_holding_a_container",
         k_head + k_first + torn_nested(),
         after_first,
         {{at, "first"}, {after_first + 60 + 36, "p1"}, {after_first + 60 + 36 + 4156, "p2"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("fw.img"), c.bytes);
        run_result file = dump({"-j", "fw.img"});
        EXPECT_EQ(file.status, 1) << file.out << file.err;
        EXPECT_EQ(file.err.rfind("torquell-dump: fw.img: ", 0), 0u) << file.err;
        const json j = json::parse(file.out);
        ASSERT_EQ(j["blocks"].size(), c.blocks.size()) << file.out;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(j["blocks"][i]["index"], i + 1);
            EXPECT_EQ(j["blocks"][i]["position"], c.blocks[i].position);
            EXPECT_EQ(j["blocks"][i]["devname"], c.blocks[i].devname);
            EXPECT_EQ(j["blocks"][i]["digest_ok"], true);
        }
        ASSERT_GE(j["problems"].size(), 1u) << file.out;
        EXPECT_EQ(j["problems"][0]["kind"], "damage");
        EXPECT_EQ(j["problems"][0]["position"], c.damage);
        EXPECT_FALSE(j["ok"]);
        // A pipe gives the same blocks and problems, in either format.
        run_result piped = dump_pipe({"-j"}, c.bytes);
        EXPECT_EQ(piped.status, file.status);
        EXPECT_EQ(piped.out, file.out);
        EXPECT_EQ(dump_pipe({}, c.bytes).out, dump({"fw.img"}).out);
    }
}

// The damage is told with what stands there, and where the walk goes on.
TEST_F(damage, the_damage_says_what_stands_where)
{
    const uint64_t at = k_head.size();
    const struct {
        const char* name;
        std::string bytes;
        std::string problem;
    } cases[] = {
        {"size", k_head + with_size(0x7fffffff) + k_last,
         std::to_string(k_first.size()) + " bytes at position " + std::to_string(at) +
             " are not a block (a block header whose size, 2147483647 bytes, runs past the end of the file); a "
             "whole block follows at position " +
             std::to_string(at + k_first.size())},
        {"stray_bytes", k_head + "xyz" + k_last,
         "3 bytes at position 36 are not a block (magic 0x207a7978, not 0x20040220); a whole block follows at "
         "position 39"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path("fw.img"), c.bytes);
        run_result r = dump({"fw.img"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\nproblem: " + c.problem + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(dump_pipe({}, c.bytes).out, r.out);
    }
}

// -x and -u reach the whole blocks past damage, numbered as the listing
// numbers them, from a file and from a pipe.
TEST_F(damage, extract_and_unpack_reach_the_blocks_after_damage)
{
    const std::string bytes = k_head + with_size(0x7fffffff) + k_middle + k_last;
    write_file(path("fw.img"), bytes);
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        for (int n : {1, 2}) {
            const std::string out = "block" + std::to_string(n) + (pipe ? ".pipe" : ".file");
            run_result r = pipe ? dump_pipe({"-x", std::to_string(n), "-o", out}, bytes)
                                : dump({"-x", std::to_string(n), "-o", out, "fw.img"});
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(read_file(path(out)), pattern_bytes(n == 1 ? 70000 : 300, n == 1 ? 2 : 3));
        }
        const std::string dir = pipe ? "unpacked.pipe" : "unpacked.file";
        run_result r = pipe ? dump_pipe({"-u", dir}, bytes) : dump({"-u", dir, "fw.img"});
        EXPECT_NE(r.status, 0);  // the damage cannot be rebuilt
        std::vector<std::string> parts;
        for (const std::string& name : names_in(path(dir)))
            if (name.rfind("repack", 0) != 0 && name.find(".json") == std::string::npos)
                parts.push_back(read_file(path(dir + "/" + name)));
        EXPECT_EQ(parts, (std::vector<std::string>{pattern_bytes(70000, 2), pattern_bytes(300, 3)}));
    }
}

// A run of one byte value, 0x00 or 0xff, from the end of the last whole block
// to the end of the file is padding: told, and no damage. Any other bytes
// there are damage.
TEST_F(damage, padding_to_the_end_is_told_and_is_no_damage)
{
    const std::string whole = k_head + k_first + k_last;
    const struct {
        const char* name;
        std::string tail;
        int status;
        std::string line;
    } cases[] = {
        {"zeros_to_2048", std::string(2048 - whole.size(), '\0'), 0,
         "padding: " + std::to_string(2048 - whole.size()) + " bytes of 0x00 at position " +
             std::to_string(whole.size()) + " pad the container to its end\n"},
        {"erased_flash", std::string(4096 - whole.size(), '\xff'), 0,
         "padding: " + std::to_string(4096 - whole.size()) + " bytes of 0xff at position " +
             std::to_string(whole.size()) + " pad the container to its end\n"},
        {"one_zero", std::string(1, '\0'), 0,
         "padding: 1 byte of 0x00 at position " + std::to_string(whole.size()) + " pad the container to its end\n"},
        {"zeros_then_a_byte", std::string(100, '\0') + "x", 1,
         "problem: 101 bytes at position " + std::to_string(whole.size()) + " after the last block are not a block\n"},
        {"mixed_values", std::string(100, '\0') + std::string(100, '\xff'), 1,
         "problem: 200 bytes at position " + std::to_string(whole.size()) + " after the last block are not a block\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = whole + c.tail;
        write_file(path("fw.img"), bytes);
        run_result r = dump({"fw.img"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        if (c.status == 0) {
            EXPECT_NE(r.out.find("\n2 blocks, all digests match\n"), std::string::npos) << r.out;
        }
        run_result piped = dump_pipe({}, bytes);
        EXPECT_EQ(piped.status, r.status);
        EXPECT_EQ(piped.out, r.out);
        run_result j = dump({"-j", "fw.img"});
        EXPECT_EQ(j.status, c.status);
        const json parsed = json::parse(j.out);
        ASSERT_EQ(parsed["problems"].size(), 1u);
        EXPECT_EQ(parsed["problems"][0]["kind"], c.status == 0 ? "padding" : "trailing");
        EXPECT_EQ(parsed["problems"][0]["position"], whole.size());
        EXPECT_EQ(parsed["ok"], c.status == 0);
    }
}

// -m on a padded container that holds what the manifest says succeeds.
TEST_F(damage, a_manifest_check_passes_over_padding)
{
    write_file(path("a.bin"), pattern_bytes(1000, 1));
    write_file(path("m.json"),
               R"({"format": 1, "signature": "fw", "blocks": [{"file": "a.bin", "devname": "first"}]})");
    const std::string whole = k_head + k_first;
    for (const std::string& tail : {std::string(2048 - whole.size(), '\0'), std::string(300, '\xff')}) {
        write_file(path("fw.img"), whole + tail);
        run_result r = dump({"-m", "m.json", "fw.img"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        run_result piped = dump_pipe({"-m", "m.json"}, whole + tail);
        EXPECT_EQ(piped.status, 0) << piped.out << piped.err;
    }
}

// Damage whose payload is full of headers, each claiming a size that ends
// nowhere, makes every header a candidate: the search stops once it has read
// as much as the file holds, and says so, however many there are.
TEST_F(damage, the_search_past_damage_stays_within_its_bound)
{
    const std::string record = le32(0x20040220) + le32(1 << 20) + std::string(52, '\0');
    std::string body;
    for (int i = 0; i < 65535; ++i)
        body += record;
    const std::string bytes = k_head + with_size(0x7fffffff) + body + k_last;
    write_file(path("fw.img"), bytes);
    for (bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "pipe" : "file");
        const auto start = std::chrono::steady_clock::now();
        run_result r = pipe ? dump_pipe({}, bytes) : dump({"fw.img"});
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("\nproblem: stopped looking for whole blocks after position 36: the search read as many "
                             "bytes as the file holds\n"),
                  std::string::npos)
            << r.out;
    }
}

}  // namespace

namespace {

// -a writes a padded container's blocks as a whole one's, and refuses one
// with damage in it, from a file and from a pipe.
TEST_F(damage, apply_writes_past_padding_and_refuses_damage)
{
    ASSERT_EQ(mkdir(path("dev").c_str(), 0755), 0);
    const std::string payload = pattern_bytes(1000, 1);
    const std::string whole = k_head + expect_block(payload, "boot", 0);
    for (const bool padded : {true, false}) {
        const std::string bytes = padded ? whole + std::string(4096 - whole.size(), '\xff') : whole + "junk";
        for (const bool pipe : {false, true}) {
            SCOPED_TRACE(std::string(padded ? "padded" : "damaged") + (pipe ? " pipe" : " file"));
            write_file(path("dev/boot"), std::string(2000, 'o'));
            write_file(path("fw.img"), bytes);
            run_result r =
                pipe ? dump_pipe({"-a", "--devices", "dev"}, bytes) : dump({"-a", "--devices", "dev", "fw.img"});
            EXPECT_EQ(r.status, padded ? 0 : 1) << r.out << r.err;
            EXPECT_EQ(read_file(path("dev/boot")), padded ? payload + std::string(1000, 'o') : std::string(2000, 'o'));
        }
    }
}

}  // namespace
