// Every path that computes SHA-256 against sha256sum of the same files: the
// manifest build checks its inputs' sha256 members, -u writes each payload's
// into manifest.json, -m compares them, from a file and from a pipe. The
// payloads are short (libmd's core) and long (libcrypto's), one chunk of the
// reader's long and several (from a pipe, -m hashes those beside the reader).
#include "harness.h"

#include <nlohmann/json.hpp>

#include <map>

namespace {

class sha256_paths : public scratch_test {
protected:
    // name -> payload; 700 KiB and 3 MiB are past the length at which
    // libcrypto is loaded, and the first of them loads it.
    const std::map<std::string, std::string> files = {
        {"a.bin", ""},
        {"b.bin", "abc"},
        {"c.bin", pattern_bytes(700 * 1024, 5)},
        {"d.bin", pattern_bytes(3 * 1024 * 1024 + 7, 6)},
        {"e.bin", pattern_bytes(64 * 1024 + 1, 7)},
        {"f.bin", pattern_bytes(64 * 1024, 8)},
        {"g.bin", pattern_bytes(2 * 64 * 1024, 9)},
    };

    // sha256sum's digest of each file in folder dir, by name.
    std::map<std::string, std::string> sha256sum_of(const std::string& dir) const
    {
        std::vector<std::string> args;
        for (const auto& f : files)
            args.push_back(f.first);
        const run_result r = run_program("/usr/bin/sha256sum", args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::string> digests;
        size_t at = 0;
        while (at < r.out.size()) {
            const size_t end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end - at);
            digests[line.substr(66)] = line.substr(0, 64);
            at = end + 1;
        }
        return digests;
    }

    std::string manifest_text(const std::map<std::string, std::string>& digests) const
    {
        std::string m = R"({"format": 1, "signature": "board", "blocks": [)";
        for (const auto& f : files)
            m += std::string(m.back() == '[' ? "" : ",") + R"({"file": ")" + f.first + R"(", "devname": ")" +
                 f.first.substr(0, 1) + R"(", "sha256": ")" + digests.at(f.first) + R"("})";
        return m + "]}";
    }
};

}  // namespace

TEST_F(sha256_paths, every_path_agrees_with_sha256sum)
{
    for (const auto& f : files)
        write_file(path(f.first), f.second);
    const std::map<std::string, std::string> want = sha256sum_of(dir_);
    ASSERT_EQ(want.size(), files.size());
    write_file(path("m.json"), manifest_text(want));
    // The build refuses an input whose digest does not match: it matched.
    const run_result built = torquell({"--manifest", "m.json", "-o", "fw.img"});
    ASSERT_EQ(built.status, 0) << built.out << built.err;
    const run_result checked = dump({"-m", "m.json", "fw.img"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out.find("problem"), std::string::npos) << checked.out;
    const run_result from_pipe = dump_pipe({"-m", "m.json"}, read_file(path("fw.img")));
    EXPECT_EQ(from_pipe.status, 0) << from_pipe.out << from_pipe.err;
    EXPECT_EQ(from_pipe.out, checked.out);
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "-u from a pipe" : "-u from a file");
        const std::string dir = stream ? "piped" : "filed";
        run_options opts;
        if (stream)
            opts.stdin_data = read_file(path("fw.img"));
        const run_result u = run_program(k_dump_bin, {"-u", dir, stream ? "-" : "fw.img"}, dir_, opts);
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        const auto m = nlohmann::json::parse(read_file(path(dir + "/manifest.json")));
        ASSERT_EQ(m["blocks"].size(), files.size());
        auto name = files.begin();
        for (const auto& b : m["blocks"]) {
            const std::string file = b["file"];
            EXPECT_EQ(read_file(path(dir + "/" + file)), name->second);
            EXPECT_EQ(b["sha256"], want.at(name->first)) << file;
            ++name;
        }
    }
}

// A wrong digest of a long input is caught by the build and by -m alike.
TEST_F(sha256_paths, a_long_payload_that_differs_is_caught)
{
    for (const auto& f : files)
        write_file(path(f.first), f.second);
    std::map<std::string, std::string> want = sha256sum_of(dir_);
    write_file(path("m.json"), manifest_text(want));
    ASSERT_EQ(torquell({"--manifest", "m.json", "-o", "fw.img"}).status, 0);
    std::string other = files.at("d.bin");
    other[other.size() / 2] ^= 1;
    write_file(path("d.bin"), other);
    const std::string other_sha = sha256sum_of(dir_).at("d.bin");
    const run_result built = torquell({"--manifest", "m.json", "-o", "fw2.img"});
    EXPECT_NE(built.status, 0);
    EXPECT_NE(built.out.find(
                  "ERROR: input image file does not match its sha256: m.json: block 4: \"sha256\": d.bin: sha256 " +
                  other_sha + ", the manifest says " + want.at("d.bin")),
              std::string::npos)
        << built.out;
    const std::string built_sha = want.at("d.bin");
    want["d.bin"] = other_sha;
    write_file(path("m2.json"), manifest_text(want));
    const run_result checked = dump({"-m", "m2.json", "fw.img"});
    EXPECT_NE(checked.status, 0);
    EXPECT_NE(checked.out.find("problem: block 4: sha256 " + built_sha + ", the manifest says " + other_sha + "\n"),
              std::string::npos)
        << checked.out;
    const run_result from_pipe = dump_pipe({"-m", "m2.json"}, read_file(path("fw.img")));
    EXPECT_EQ(from_pipe.status, checked.status);
    EXPECT_EQ(from_pipe.out, checked.out);
}
