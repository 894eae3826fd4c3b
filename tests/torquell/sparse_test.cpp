// Sparse images stay sparse: the holes of an input, and its blocks of zeros,
// are holes in the container too, whose bytes are those of a dense pack.
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <thread>

namespace {

constexpr size_t k_mib = 1024 * 1024;

// A stretch of an input that holds data; the rest of it is holes.
struct extent {
    size_t at;
    size_t len;
};

class sparse : public scratch_test {
protected:
    std::vector<std::string> pack_args(const std::string& input, const std::string& out = "out.img")
    {
        return {"-i", input, "-o", out, "-d", "d", "-s", "fw"};
    }

    // Writes an input of size bytes at name with data in the extents only,
    // as holes when dense is false; returns its bytes.
    std::string make_input(const std::string& name, size_t size, const std::vector<extent>& data, bool dense)
    {
        std::string bytes(size, '\0');
        unsigned seed = 1;
        for (const auto& e : data)
            bytes.replace(e.at, e.len, pattern_bytes(e.len, seed++));
        if (dense) {
            write_file(path(name), bytes);
            return bytes;
        }
        int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        for (const auto& e : data)
            EXPECT_EQ(pwrite(fd, bytes.data() + e.at, e.len, static_cast<off_t>(e.at)), static_cast<ssize_t>(e.len));
        close(fd);
        return bytes;
    }

    // The bytes the file system holds for name.
    off_t allocated(const std::string& name) const
    {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
    }
};

// Room for the header's block, the blocks that data shares with a hole, and
// the file system's own records.
constexpr off_t k_slack = 64 * 1024;

// Where an image holds data; the rest of it is holes, or zeros.
struct image_shape {
    const char* name;
    size_t size;
    std::vector<extent> data;
};

const image_shape k_shapes[] = {
    {"holes_at_the_start", 4 * k_mib, {{3 * k_mib, k_mib}}},
    {"hole_in_the_middle", 4 * k_mib, {{0, k_mib}, {3 * k_mib, k_mib}}},
    {"hole_at_the_end", 4 * k_mib, {{0, k_mib}}},
    {"no_hole", 2 * k_mib, {{0, 2 * k_mib}}},
    {"all_holes", 4 * k_mib, {}},
    {"unaligned_data", 3 * k_mib + 77, {{100000, 5000}, {2 * k_mib + 1, 70000}, {3 * k_mib + 70, 7}}},
};

TEST_F(sparse, holes_and_zeros_are_left_as_holes_in_new_appended_and_replaced_containers)
{
    std::vector<image_shape> inputs(std::begin(k_shapes), std::end(k_shapes));
    // An input of one chunk is packed by the run's own thread.
    inputs.push_back({"one_chunk_of_holes", 64 * 1024, {}});
    inputs.push_back({"one_chunk_with_data_inside", 64 * 1024, {{10000, 30000}}});
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    const struct {
        const char* name;
        std::optional<std::string> before;
        std::vector<std::string> extra;
    } outputs[] = {
        {"new", std::nullopt, {}},
        {"append", first, {}},
        {"clean", first, {"-c"}},
        {"other_signature", expect_image_header("old") + expect_block("old", "d", 0), {}},
    };
    for (const auto& in : inputs) {
        const std::string bytes = make_input("in.bin", in.size, in.data, false);
        make_input("dense.bin", in.size, in.data, true);
        size_t data = 0;
        for (const auto& e : in.data)
            data += e.len;
        // Where the file system keeps no holes, the bytes are still checked.
        const bool holes_kept = allocated("in.bin") < static_cast<off_t>(in.size) || data == in.size;
        for (const auto& out : outputs) {
            SCOPED_TRACE(std::string(in.name) + " " + out.name);
            for (const char* name : {"out.img", "dense.img"}) {
                remove(path(name).c_str());
                if (out.before)
                    write_file(path(name), *out.before);
            }
            std::vector<std::string> args = pack_args("in.bin");
            args.insert(args.end(), out.extra.begin(), out.extra.end());
            run_result r = torquell(args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, "");
            const std::string head = out.name == std::string("append") ? first : expect_image_header("fw");
            EXPECT_TRUE(read_file(path("out.img")) == head + expect_block(bytes, "d", 0));

            // The same bytes as a dense copy's container, which is sparse too.
            args = pack_args("dense.bin", "dense.img");
            args.insert(args.end(), out.extra.begin(), out.extra.end());
            EXPECT_EQ(torquell(args).status, 0);
            EXPECT_TRUE(read_file(path("out.img")) == read_file(path("dense.img")));
            if (holes_kept) {
                EXPECT_LE(allocated("out.img"), static_cast<off_t>(head.size() + data) + k_slack);
                EXPECT_LE(allocated("dense.img"), static_cast<off_t>(head.size() + data) + k_slack);
            }
        }
    }
}

// A manifest build packs its blocks several at once, each at its place in
// the new container: holes and blocks of zeros are left as holes there too,
// and the bytes are those of the runs it stands for. The last block ends in
// a hole, which the container's size must still cover.
TEST_F(sparse, a_manifest_build_keeps_the_holes_of_its_inputs)
{
    const struct {
        const char* name;
        size_t size;
        std::vector<extent> data;
    } inputs[] = {
        {"holes_at_the_start", 4 * k_mib, {{3 * k_mib, k_mib}}},
        // Its odd size puts the blocks after it out of line with the file
        // system's blocks.
        {"unaligned_data", 3 * k_mib + 77, {{100000, 5000}, {2 * k_mib + 1, 70000}, {3 * k_mib + 70, 7}}},
        {"hole_in_the_middle", 4 * k_mib, {{0, k_mib}, {3 * k_mib, k_mib}}},
        {"no_hole", 2 * k_mib, {{0, 2 * k_mib}}},
        {"all_holes", 4 * k_mib, {}},
        {"one_chunk_with_data_inside", 64 * 1024, {{10000, 30000}}},
        {"hole_at_the_end", 4 * k_mib, {{0, k_mib}}},
    };
    for (bool dense : {false, true}) {
        SCOPED_TRACE(dense ? "dense copies" : "sparse inputs");
        std::string blocks;
        size_t data = 0;
        bool holes_kept = true;
        remove(path("seq.img").c_str());
        for (size_t i = 0; i < std::size(inputs); ++i) {
            const auto& in = inputs[i];
            const std::string name = std::string(in.name) + ".bin";
            make_input(name, in.size, in.data, dense);
            for (const auto& e : in.data)
                data += e.len;
            if (!dense && in.data.size() > 1 && allocated(name) >= static_cast<off_t>(in.size))
                holes_kept = false;  // the file system keeps no holes: the bytes are still checked
            const std::string offset = std::to_string(i * 4096);
            blocks += std::string(i ? ", " : "") + R"({"file": ")" + name + R"(", "devname": ")" + in.name +
                      R"(", "offset": )" + offset + "}";
            EXPECT_EQ(torquell({"-i", name, "-o", "seq.img", "-d", in.name, "-l", offset, "-s", "fw"}).status, 0);
        }
        write_file(path("m.json"), R"({"format": 1, "signature": "fw", "blocks": [)" + blocks + "]}");
        remove(path("out.img").c_str());
        run_result r = torquell({"--manifest", "m.json", "-o", "out.img"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(path("out.img")) == read_file(path("seq.img")));
        if (holes_kept) {
            const size_t records = 36 + 60 * std::size(inputs);
            EXPECT_LE(allocated("out.img"), static_cast<off_t>(records + data) + k_slack * std::size(inputs));
        }
    }
}

TEST_F(sparse, a_piped_image_is_packed_byte_for_byte)
{
    const std::string bytes = make_input("in.bin", 3 * k_mib + 5, {{k_mib, 4096}, {2 * k_mib + 3, 100}}, true);
    run_options opts;
    opts.stdin_data = bytes;
    run_result r = torquell(pack_args("/dev/stdin"), opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(path("out.img")) == expect_image_header("fw") + expect_block(bytes, "d", 0));
}

// Standard input is read from where it stands, holes included, and left at
// its end for what reads it next, as cat leaves it.
TEST_F(sparse, a_sparse_image_on_standard_input_is_taken_from_where_it_stands)
{
    const std::string bytes = make_input("in.bin", 4 * k_mib, {{k_mib / 2, 4096}, {3 * k_mib, 100}}, false);
    run_result r = run_program("/bin/sh",
                               {"-c",
                                "{ dd bs=1024 count=300 of=/dev/null status=none; \"$0\" -i - -o out.img -d d -s fw; "
                                "wc -c; } < in.bin",
                                k_torquell_bin},
                               dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n");
    EXPECT_TRUE(read_file(path("out.img")) ==
                expect_image_header("fw") + expect_block(bytes.substr(300 * 1024), "d", 0));
}

// The torn tail is cut off before the block goes where it was: the holes of
// the new payload read as zeros, not as the bytes that were cut.
TEST_F(sparse, an_append_after_a_torn_tail_leaves_none_of_its_bytes_in_the_holes)
{
    const std::string first = expect_image_header("fw") + expect_block("first image", "d", 0);
    const std::string torn = expect_block(pattern_bytes(3 * k_mib, 5), "t", 0).substr(0, 2 * k_mib + 1000);
    const struct {
        const char* name;
        std::vector<extent> data;
    } inputs[] = {
        {"all_holes", {}},
        {"hole_in_the_middle", {{0, 4096}, {3 * k_mib, 4096}}},
        {"hole_at_the_end", {{0, 100000}}},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        const std::string bytes = make_input("in.bin", 4 * k_mib, in.data, false);
        write_file(path("out.img"), first + torn);
        run_result r = torquell(pack_args("in.bin"));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "torquell: out.img: removed a torn last block at position " + std::to_string(first.size()) +
                             " (" + std::to_string(torn.size()) + " bytes)\n");
        EXPECT_TRUE(read_file(path("out.img")) == first + expect_block(bytes, "d", 0));
    }
}

// -x and -u write the payload's aligned blocks of zeros as holes into the
// files they make; a FIFO and standard output get every byte.
TEST_F(sparse, extracted_and_unpacked_payloads_keep_their_holes)
{
    const image_shape* inputs = k_shapes;  // packed dense: the holes are zeros in the payloads
    const size_t count = sizeof k_shapes / sizeof k_shapes[0];
    std::vector<std::string> payloads;
    for (size_t i = 0; i < count; ++i) {
        payloads.push_back(make_input("in.bin", inputs[i].size, inputs[i].data, true));
        ASSERT_EQ(torquell({"-i", "in.bin", "-o", "out.img", "-d", "d" + std::to_string(i + 1), "-s", "fw"}).status, 0);
    }
    const std::string container = read_file(path("out.img"));
    make_input("probe.bin", 4 * k_mib, {}, false);
    const bool holes_kept = allocated("probe.bin") < static_cast<off_t>(4 * k_mib);
    run_options piped;
    piped.stdin_data = container;
    ASSERT_EQ(dump({"-u", "u", "out.img"}).status, 0);
    ASSERT_EQ(run_program(k_dump_bin, {"-u", "pu", "-"}, dir_, piped).status, 0);
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(inputs[i].name);
        const std::string n = std::to_string(i + 1);
        ASSERT_EQ(dump({"-x", n, "-o", "x.bin", "out.img"}).status, 0);
        ASSERT_EQ(run_program(k_dump_bin, {"-x", n, "-o", "px.bin", "-"}, dir_, piped).status, 0);
        size_t data = 0;
        for (const auto& e : inputs[i].data)
            data += e.len;
        const std::string file = "0" + n + "-d" + n + ".bin";
        for (const std::string& name : std::vector<std::string>{"x.bin", "u/" + file, "px.bin", "pu/" + file}) {
            SCOPED_TRACE(name);
            EXPECT_TRUE(read_file(path(name)) == payloads[i]);
            if (holes_kept) {
                EXPECT_LE(allocated(name), static_cast<off_t>(data) + k_slack);
            }
        }
        if (data == inputs[i].size) {
            EXPECT_GE(allocated("x.bin"), static_cast<off_t>(data));
        }
    }

    // Standard output, even on a file, and a FIFO: every byte of block 5, all zeros.
    write_file(path("stdout.bin"), "");
    run_options to_file;
    to_file.stdout_to = path("stdout.bin");
    ASSERT_EQ(run_program(k_dump_bin, {"-x", "5", "-o", "-", "out.img"}, dir_, to_file).status, 0);
    EXPECT_TRUE(read_file(path("stdout.bin")) == payloads[4]);
    EXPECT_GE(allocated("stdout.bin"), static_cast<off_t>(4 * k_mib));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::string through_fifo;
    std::thread reader([&] { through_fifo = read_file(path("fifo")); });
    EXPECT_EQ(dump({"-x", "5", "-o", "fifo", "out.img"}).status, 0);
    reader.join();
    EXPECT_TRUE(through_fifo == payloads[4]);
}

}  // namespace
