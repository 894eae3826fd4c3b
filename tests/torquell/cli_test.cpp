// The command line, end to end: usage, validation, getopt's behaviour and the
// offset conversion as seen in the container.
#include "harness.h"

#include <unistd.h>

#include <cstdio>

namespace {

// Runs the built packer with many command lines and compares exit status, both output streams and
// the container written. Refused lines go as refused_case tables through cli::expect_refused,
// which wants status 9 and no out.img; accepted ones are compared with a container built by
// expect_image_header and expect_block. The tests also fix the order of the checks: options as
// getopt reads them, then extra operands, options that clash with a manifest, "-o -", missing
// options and last the length warnings. Where an accepted run is repeated in a loop, out.img is
// removed first, since the packer can append to a container that is there.
struct refused_case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

class cli : public scratch_test {
protected:
    // Each case ends with status 9, its message on standard error, the usage
    // on standard output, and no output file.
    void expect_refused(const std::vector<refused_case>& cases)
    {
        // out.img is not removed between cases, so it must not exist before the first, and once
        // one case writes it the later ones fail too.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            run_result r = torquell(c.args);
            EXPECT_EQ(r.status, 9);
            EXPECT_EQ(r.err, c.err);
            EXPECT_EQ(r.out, k_usage);
            EXPECT_FALSE(file_exists(path("out.img")));
        }
    }
};

TEST_F(cli, missing_required_options_are_reported_one_at_a_time)
{
    // The packer looks for -i, -o, -d and -s in that order and stops at the first one missing.
    // a.bin is not created in this test: the options are checked before the input is opened.
    expect_refused({
        {"nothing", {}, "no image file specified!\n"},
        {"no_input", {"-o", "out.img", "-d", "d", "-s", "s"}, "no image file specified!\n"},
        {"input_only", {"-i", "a.bin"}, "no output file specified!\n"},
        // Only the first missing option is named, not the signature too.
        {"input_and_output", {"-i", "a.bin", "-o", "out.img"}, "no device name specified!\n"},
        {"no_signature", {"-i", "a.bin", "-o", "out.img", "-d", "d"}, "no signature specified!\n"},
    });
}

TEST_F(cli, bad_options_print_getopt_diagnostic_and_usage)
{
    // Makes the input real, so that a case with all four required options would pack but for its
    // bad one. unknown_last shows that a bad letter at the very end still keeps the output from
    // being written.
    write_file(path("a.bin"), "x");
    expect_refused({
        {"unknown_first",
         {"-x", "-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s"},
         "torquell: invalid option -- 'x'\n"},
        {"unknown_last",
         {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "-q"},
         "torquell: invalid option -- 'q'\n"},
        {"unknown_in_cluster", {"-vz"}, "torquell: invalid option -- 'z'\n"},
        {"argument_missing", {"-i"}, "torquell: option requires an argument -- 'i'\n"},
        {"long_option", {"--verbose"}, "torquell: unrecognized option '--verbose'\n"},
    });
}

TEST_F(cli, unknown_long_options_get_getopt_long_diagnostics)
{
    write_file(path("a.bin"), "x");
    // An abbreviation is told under its full name: --vers=1 under --version and --no= under
    // --no-clobber, where even an empty argument counts as one. --i is no short form of a long
    // option, and two dashes do not make it -i. With "-x --help" the bad letter is read first and
    // decides the run.
    expect_refused({
        {"unknown",
         {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "--force"},
         "torquell: unrecognized option '--force'\n"},
        {"not_a_prefix", {"--helpme"}, "torquell: unrecognized option '--helpme'\n"},
        {"short_option_spelt_long", {"--i", "a.bin"}, "torquell: unrecognized option '--i'\n"},
        {"help_with_argument", {"--help=all"}, "torquell: option '--help' doesn't allow an argument\n"},
        {"version_with_argument", {"--vers=1"}, "torquell: option '--version' doesn't allow an argument\n"},
        {"bad_letter_first", {"-x", "--help"}, "torquell: invalid option -- 'x'\n"},
        {"no_clobber_with_argument",
         {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "--no-clobber=x"},
         "torquell: option '--no-clobber' doesn't allow an argument\n"},
        {"no_clobber_prefix_with_argument",
         {"--no=", "-o", "out.img"},
         "torquell: option '--no-clobber' doesn't allow an argument\n"},
        {"sync_with_argument",
         {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "--sync=1"},
         "torquell: option '--sync' doesn't allow an argument\n"},
        {"manifest_without_value",
         {"-o", "out.img", "--manifest"},
         "torquell: option '--manifest' requires an argument\n"},
    });
}

TEST_F(cli, version_prints_one_line_and_ends_the_run)
{
    write_file(path("a.bin"), "x");
    unsigned major, minor, patch;
    char tail;
    // The %c takes a character after the third number if there is one. "1.2.3" gives 3
    // conversions, while "1.2.3-rc" gives 4 and fails, so the version must be three numbers and
    // nothing more.
    ASSERT_EQ(sscanf(k_version.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail), 3) << k_version;
    // An abbreviation needs no other long option that starts the same way, and --v is the shortest
    // tested. The fourth case is a complete packing line, yet --version ends the run before
    // anything is packed.
    const std::vector<std::string> cases[] = {
        {"--version"},
        {"--vers"},
        {"--v"},
        {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "--version"},
        {"--version", "-x", "word"},  // never looked at
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0]);
        run_result r = torquell(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "torquell " + k_version + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(path("out.img")));
    }
}

TEST_F(cli, extra_operands_are_refused)
{
    write_file(path("a.bin"), "x");
    const std::vector<std::string> pack = {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s"};
    // Takes the leading words by value, so the copy can be extended and returned while pack stays
    // as it is for the next case.
    auto with = [&](std::vector<std::string> before, std::vector<std::string> after) {
        before.insert(before.end(), pack.begin(), pack.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    // GNU getopt moves operands behind the options but keeps their order, so the first one typed
    // is also the first one left. After "--" even -x is an operand, and so are a lone "-" and an
    // empty word.
    expect_refused({
        // The first stray word is named, wherever getopt moved it.
        {"stray_words",
         {"word", "-i", "a.bin", "other", "-o", "out.img", "-d", "dev", "-s", "sig", "tail"},
         "torquell: extra operand 'word'\n"},
        {"trailing_word", with({}, {"tail"}), "torquell: extra operand 'tail'\n"},
        {"between_options",
         {"-i", "a.bin", "mid", "-o", "out.img", "-d", "d", "-s", "s"},
         "torquell: extra operand 'mid'\n"},
        {"double_dash",
         {"-i", "a.bin", "-o", "out.img", "-d", "dev", "-s", "sig", "--", "-x", "-h"},
         "torquell: extra operand '-x'\n"},
        {"stray_word_before_double_dash", with({"first"}, {"--", "-x"}), "torquell: extra operand 'first'\n"},
        {"lone_dash", with({}, {"-"}), "torquell: extra operand '-'\n"},
        {"empty_word", with({}, {""}), "torquell: extra operand ''\n"},
        // Read after every option, before the required ones are looked for.
        {"no_options", {"a.bin"}, "torquell: extra operand 'a.bin'\n"},
        {"missing_options_too", {"-i", "a.bin", "word"}, "torquell: extra operand 'word'\n"},
    });
}

TEST_F(cli, a_manifest_refuses_the_options_it_stands_for)
{
    write_file(path("a.bin"), "x");
    auto with_manifest = [](std::vector<std::string> args) {
        // fw.json is not created in this test, so the refusals below must come before the manifest
        // is opened.
        args.insert(args.begin(), {"--manifest", "fw.json", "-o", "out.img"});
        return args;
    };
    auto refused = [](char x) { return std::string("torquell: option -") + x + " cannot be used with --manifest\n"; };
    // What counts is that an option was given, not its value: "-l 0" and an empty -s are refused
    // too. In all_of_them the cluster -cbl1 stands for -c, -b and -l 1. -v and --no-clobber may
    // stand beside a manifest, so that case gets as far as the missing -o.
    expect_refused({
        {"input", with_manifest({"-i", "a.bin"}), refused('i')},
        {"device", with_manifest({"-d", "d"}), refused('d')},
        {"signature", with_manifest({"-s", "s"}), refused('s')},
        {"offset", with_manifest({"-l", "0x400"}), refused('l')},
        {"offset_of_zero", with_manifest({"-l", "0"}), refused('l')},
        {"big_endian", with_manifest({"-b"}), refused('b')},
        {"clean", with_manifest({"-c"}), refused('c')},
        // The first in the order i d s l b c, not on the command line.
        {"all_of_them", with_manifest({"-cbl1", "-s", "s", "-d", "d", "-i", "a.bin"}), refused('i')},
        {"clean_and_offset", with_manifest({"-c", "-l", "1"}), refused('l')},
        {"clean_and_big_endian", with_manifest({"-c", "-b"}), refused('b')},
        {"manifest_last", {"-o", "out.img", "-d", "d", "--manifest=fw.json"}, refused('d')},
        {"empty_texts", with_manifest({"-s", ""}), refused('s')},
        // Only -o is required beside it.
        {"no_output", {"--manifest", "fw.json"}, "no output file specified!\n"},
        {"no_output_verbose", {"-v", "--no-clobber", "--manifest", "fw.json"}, "no output file specified!\n"},
    });
}

// After the options: extra operands, options a manifest stands for, "-o -",
// the missing options, and only then the warnings about long texts.
TEST_F(cli, checks_after_the_options_come_in_a_fixed_order)
{
    write_file(path("a.bin"), "x");
    // With a file of this name in place, the test can tell that "-o -" neither writes to it nor
    // replaces it.
    write_file(path("-"), "a file named -");
    const std::string to_stdout = "torquell: standard output cannot hold a container; give -o FILE\n";
    const std::string long_text(40, 'L');
    // Most cases break two rules at once and expect the message of the earlier check. In
    // output_dash_last_wins the -o in the middle names a file, but the last one given is "-" and
    // that is the one judged.
    expect_refused({
        {"output_dash", {"-i", "a.bin", "-o", "-", "-d", "d", "-s", "s"}, to_stdout},
        {"output_dash_attached", {"-o-", "-i", "a.bin", "-d", "d", "-s", "s"}, to_stdout},
        {"output_dash_last_wins",
         {"-o", "-", "-i", "a.bin", "-d", "d", "-s", "s", "-o", "out.img", "-o", "-"},
         to_stdout},
        {"output_dash_before_missing_options", {"-o", "-"}, to_stdout},
        {"output_dash_with_manifest", {"--manifest", "fw.json", "-o", "-"}, to_stdout},
        {"extra_operand_before_manifest",
         {"--manifest", "fw.json", "-o", "out.img", "-i", "a.bin", "word"},
         "torquell: extra operand 'word'\n"},
        {"manifest_before_output_dash",
         {"--manifest", "fw.json", "-o", "-", "-b"},
         "torquell: option -b cannot be used with --manifest\n"},
        {"extra_operand_before_output_dash", {"-o", "-", "word"}, "torquell: extra operand 'word'\n"},
        // A refused run warns of nothing.
        {"missing_option_before_warnings",
         {"-i", "a.bin", "-o", "out.img", "-d", long_text},
         "no signature specified!\n"},
        {"output_dash_before_warnings", {"-i", "a.bin", "-o", "-", "-d", long_text, "-s", long_text}, to_stdout},
    });
    EXPECT_EQ(read_file(path("-")), "a file named -");
    // "./-" is the file of that name.
    run_result r = torquell({"-i", "a.bin", "-o", "./-", "-d", "d", "-s", "s"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err,
              "torquell: warning: ./- is not an image container; replacing it (14 bytes) with a new container\n");
    EXPECT_EQ(read_file(path("-")), expect_image_header("s") + expect_block("x", "d", 0));
}

TEST_F(cli, a_device_name_or_signature_too_long_for_its_field_is_said_and_cut)
{
    write_file(path("a.bin"), "x");
    const std::string dev_warning =
        "torquell: warning: the device name is longer than 32 bytes; only its first 32 are stored\n";
    const std::string sig_warning =
        "torquell: warning: the signature is longer than 32 bytes; only its first 32 are stored\n";
    // Lengths on both sides of the 32-byte limit. A text of exactly 32 bytes fits without a
    // warning, so the field keeps no room for a zero byte at its end.
    const std::string s31(31, 's'), s32(32, 's'), s33(33, 's'), d32(32, 'd'), d33(33, 'd'), d200(200, 'd');
    const struct {
        const char* name;
        std::string devname, signature;
        std::string err;
    } cases[] = {
        {"short", "dev", "sig", ""},
        {"fits_exactly", d32, s32, ""},
        {"31_bytes", "d", s31, ""},
        {"device_name_one_over", d33, "sig", dev_warning},
        {"signature_one_over", "dev", s33, sig_warning},
        {"both_device_name_first", d200, s33, dev_warning + sig_warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A container left by the case before could be appended to, and the file would then hold
        // two blocks.
        remove(path("out.img").c_str());
        run_result r = torquell({"-i", "a.bin", "-o", "out.img", "-d", c.devname, "-s", c.signature});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // substr(0, 32) leaves shorter texts whole, so one expression serves the cases that fit
        // and the ones that are cut.
        EXPECT_EQ(read_file(path("out.img")),
                  expect_image_header(c.signature.substr(0, 32)) + expect_block("x", c.devname.substr(0, 32), 0));
    }

    // Said before anything else, even when the run then fails.
    run_result r = torquell({"-i", "missing.bin", "-o", "out.img", "-d", d33, "-s", s33});
    // 255 and not 9, as the command line was good and the input could not be opened. The ERROR
    // line goes to standard output; the warnings and the system's reason go to standard error.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "ERROR: failed to open input image file: missing.bin\n");
    EXPECT_EQ(r.err, dev_warning + sig_warning + "torquell: missing.bin: No such file or directory\n");
}

TEST_F(cli, help_ends_the_run_at_once)
{
    write_file(path("a.bin"), "x");
    // The options before -h are read and dropped, even a complete set that could pack, and words
    // after it go unread, so -x gets no diagnostic. In the cluster -vh the h still counts, and --h
    // is enough for --help.
    const std::vector<std::string> cases[] = {
        {"-h"},
        {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "-h"},
        {"-h", "-x"},  // never looked at
        {"-vh", "-i", "a.bin"},
        {"--help"},
        {"--he"},
        {"--h", "word"},
        {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "--help", "--force"},
    };
    for (const auto& args : cases) {
        run_result r = torquell(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, k_usage);
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(file_exists(path("out.img")));
    }
}

// A command line that must succeed, with the values the container must then hold. input names the
// file whose contents become the payload, as the packer should have chosen it: for last_wins that
// is b.bin, not a.bin.
struct accepted_case {
    const char* name;
    std::vector<std::string> args;
    std::string input;  // the file that must end up as the payload
    std::string devname, signature;
    int32_t offset;
    bool big;
};

TEST_F(cli, getopt_forms_are_accepted)
{
    write_file(path("a.bin"), "first input");
    write_file(path("b.bin"), "second input");
    // The argument_like_option case needs a file with this name: after -i getopt takes the next
    // word as the argument even when it starts with a dash, so "-i -o -o out.img" reads the file
    // -o and writes out.img.
    write_file(path("-o"), "input named like an option");
    const accepted_case cases[] = {
        {"plain", {"-i", "a.bin", "-o", "out.img", "-d", "dev", "-s", "sig"}, "a.bin", "dev", "sig", 0, false},
        {"cluster", {"-cb", "-i", "a.bin", "-o", "out.img", "-d", "dev", "-s", "sig"}, "a.bin", "dev", "sig", 0, true},
        {"attached", {"-ia.bin", "-oout.img", "-ddev", "-ssig", "-l7"}, "a.bin", "dev", "sig", 7, false},
        {"argument_like_option", {"-i", "-o", "-o", "out.img", "-d", "dev", "-s", "sig"}, "-o", "dev", "sig", 0, false},
        {"double_dash_alone",
         {"-i", "a.bin", "-o", "out.img", "-d", "dev", "-s", "sig", "--"},
         "a.bin",
         "dev",
         "sig",
         0,
         false},
        {"last_wins",
         {"-i", "a.bin", "-i", "b.bin", "-o", "out.img", "-d", "one", "-d", "two", "-s", "x", "-s", "sig", "-l", "1",
          "-l", "2"},
         "b.bin",
         "two",
         "sig",
         2,
         false},
        {"empty_texts", {"-i", "a.bin", "-o", "out.img", "-d", "", "-s", ""}, "a.bin", "", "", 0, false},
        {"sync", {"--sync", "-i", "a.bin", "-o", "out.img", "-d", "dev", "-s", "sig"}, "a.bin", "dev", "sig", 0, false},
        {"sync_abbreviated",
         {"-i", "a.bin", "-o", "out.img", "-d", "dev", "-s", "sig", "--sy"},
         "a.bin",
         "dev",
         "sig",
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed because the cases share an output name and a signature in common: left in place,
        // the container could gain a second block and no longer match.
        remove(path("out.img").c_str());
        run_result r = torquell(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(path("out.img")), expect_image_header(c.signature) +
                                                  expect_block(read_file(path(c.input)), c.devname, c.offset, c.big));
    }
}

TEST_F(cli, offset_argument_reaches_the_block_as_a_32_bit_word)
{
    write_file(path("a.bin"), "payload");
    // The accepted values run from -2^31 to 2^32 - 1, and what is stored is the low 32 bits: -1
    // and 4294967295 give the same word. A leading 0 means octal, so 010 is 8. Suffixes take
    // either case: 4194303K is 4294966272, or 0xfffffc00, the same word as -1k. The stored strings
    // carry a length because they hold zero bytes.
    const struct {
        const char* arg;
        uint32_t word;
        std::string stored;  // the offset field of a little-endian block
    } cases[] = {
        {"0", 0x00000000, std::string("\x00\x00\x00\x00", 4)},
        {"0x1000", 0x00001000, std::string("\x00\x10\x00\x00", 4)},
        {"010", 0x00000008, std::string("\x08\x00\x00\x00", 4)},
        {" +7", 0x00000007, std::string("\x07\x00\x00\x00", 4)},
        {"-1", 0xffffffff, std::string("\xff\xff\xff\xff", 4)},
        {"2147483647", 0x7fffffff, std::string("\xff\xff\xff\x7f", 4)},
        {"0x80000000", 0x80000000, std::string("\x00\x00\x00\x80", 4)},
        {"0x80008000", 0x80008000, std::string("\x00\x80\x00\x80", 4)},
        {"4294967295", 0xffffffff, std::string("\xff\xff\xff\xff", 4)},
        {"-2147483648", 0x80000000, std::string("\x00\x00\x00\x80", 4)},
        // A last letter multiplies by 1024, 1024^2 or 1024^3.
        {"4M", 0x00400000, std::string("\x00\x00\x40\x00", 4)},
        {"0x10k", 0x00004000, std::string("\x00\x40\x00\x00", 4)},
        {"-1k", 0xfffffc00, std::string("\x00\xfc\xff\xff", 4)},
        {"2G", 0x80000000, std::string("\x00\x00\x00\x80", 4)},
        {"4194303K", 0xfffffc00, std::string("\x00\xfc\xff\xff", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        // Keeps the bits and changes the reading: 0x80000000 becomes -2147483648, the signed form
        // that expect_block takes.
        int32_t value = static_cast<int32_t>(c.word);
        for (bool big : {false, true}) {
            // The substr below looks at the first block, so an older container would be judged in
            // place of the new one if the packer appended to it.
            remove(path("out.img").c_str());
            std::vector<std::string> args = {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "-l", c.arg};
            if (big)
                args.push_back("-b");
            run_result r = torquell(args);
            ASSERT_EQ(r.status, 0);
            std::string bytes = read_file(path("out.img"));
            // 36 bytes of image header and 8 into the block header put the offset field at 44. A
            // big-endian block holds the same four bytes in reverse: 0x1000 is 00 10 00 00 in one
            // and 00 00 10 00 in the other.
            EXPECT_EQ(bytes.substr(44, 4), big ? std::string(c.stored.rbegin(), c.stored.rend()) : c.stored);
            EXPECT_EQ(bytes, expect_image_header("s") + expect_block("payload", "d", value, big));
        }
    }
}

TEST_F(cli, offset_beyond_int32_max_is_traced_as_its_pattern)
{
    write_file(path("a.bin"), "payload");
    run_result r = torquell({"-v", "-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s", "-l", "0x80008000"});
    ASSERT_EQ(r.status, 0);
    // The trace gives the signed value and the bits: 0x80008000 is 2147516416, and less 2^32 that
    // is -2147450880.
    EXPECT_NE(r.out.find("\n  offset    : -2147450880 (0x80008000)\n"), std::string::npos) << r.out;
}

TEST_F(cli, an_offset_that_is_not_a_32_bit_number_ends_the_run)
{
    write_file(path("a.bin"), "x");
    const std::vector<std::string> pack = {"-i", "a.bin", "-o", "out.img", "-d", "d", "-s", "s"};
    std::vector<refused_case> cases;
    // The limits are missed by one on each side: 4294967296, 4G and 4194304k are all 2^32, and
    // -2147483649 is one below the lowest. 08 is no octal number. A space may come first but not
    // last, so "7 " is refused, and one suffix letter must end the text.
    for (const char* text :
         {"4MB", "12abc", "",    "4294967296", "-2147483649", "0x",    "0x100000000", "08",  "7 ",       "--1", "k",
          "1kb", "1.5M",  "1 k", "1kk",        "1k ",         "0x1k0", "4G",          "-3G", "4194304k", "1e3", "1t"}) {
        std::vector<std::string> args = pack;
        args.insert(args.end(), {"-l", text});
        // The case keeps text as a plain pointer for its name, which works because the texts are
        // string literals and outlive the list.
        cases.push_back({text, args, std::string("torquell: invalid offset -- '") + text + "'\n"});
    }
    // The run ends as getopt hands the value over: nothing after it is read,
    // and the required options are not looked for.
    cases.push_back({"attached", {"-l4MB"}, "torquell: invalid offset -- '4MB'\n"});
    cases.push_back({"before_a_bad_letter", {"-l", "4MB", "-x"}, "torquell: invalid offset -- '4MB'\n"});
    // Had -h been reached, the run would have ended with 0; the bad offset before it gives 9,
    // though the usage is printed in both cases.
    cases.push_back({"before_help", {"-l", "4MB", "-h"}, "torquell: invalid offset -- '4MB'\n"});
    cases.push_back({"before_a_manifest", {"-l", "4MB", "--manifest", "m"}, "torquell: invalid offset -- '4MB'\n"});
    expect_refused(cases);
}

TEST_F(cli, messages_name_the_program_as_invoked)
{
    // A link under another name runs the same program. It is started by its full path, yet the
    // messages say "pack", so the folder part of the name is dropped.
    ASSERT_EQ(symlink(k_torquell_bin.c_str(), path("pack").c_str()), 0);
    run_result r = run_program(path("pack"), {"-l", "4MB"}, dir_);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "pack: invalid offset -- '4MB'\n");
    EXPECT_EQ(r.out, k_usage);
    r = run_program(path("pack"), {"word"}, dir_);
    EXPECT_EQ(r.status, 9);
    EXPECT_EQ(r.err, "pack: extra operand 'word'\n");
    EXPECT_EQ(r.out, k_usage);
}

TEST(harness, md5_matches_the_published_test_vectors)
{
    // Tests the harness's own md5_hex; the packer is not run. The last input has 80 bytes, more
    // than one 64-byte MD5 block, so it also covers the carrying of state from one block to the
    // next, which "" and "abc" do not.
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

}  // namespace
