// The packer's command line: the options, their checks and the usage text.
#include "settings.h"

#include "failure.h"
#include "format.h"
#include "offset_text.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The run's options, set by parse_args. The flags are 0 or 1 and stay as set; free_args clears
// only the texts.
int g_verbose = 0;
int g_clean = 0;
int g_bigendian = 0;
// An empty optional means the option was not given, which differs from an empty text: -d "" passes
// the check for a missing device name.
std::optional<std::string> g_infile;
std::optional<std::string> g_outfile;
std::optional<std::string> g_devname;
std::optional<std::string> g_signature;
int32_t g_location = 0;
int g_no_clobber = 0;
int g_sync = 0;
std::optional<std::string> g_manifest;

namespace {

constexpr int k_usage_status = 9;
// Long options without a letter, numbered beyond every option letter.
constexpr int k_version_option = 256;
constexpr int k_no_clobber_option = 257;
constexpr int k_manifest_option = 258;
constexpr int k_sync_option = 259;

// With a null flag pointer getopt_long returns the entry's last value, so --help arrives as 'h'
// and shares its case. The entry of zeros ends the table.
const struct option k_long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, k_version_option},
    {"no-clobber", no_argument, nullptr, k_no_clobber_option},
    {"manifest", required_argument, nullptr, k_manifest_option},
    {"sync", no_argument, nullptr, k_sync_option},
    {nullptr, 0, nullptr, 0},
};

// The status a shell sees when main returns -1, since only the low eight bits are kept.
constexpr int k_failure_status = 255;

// Ends the run before anything is touched. What was asked for (the usage, the
// version) counts as done only once it was written.
[[noreturn]] void exit_after_output(int status)
{
    // exit does not go back to main, so main's own call of free_args is not reached.
    free_args();
    // Flushed here because exit would ignore a failed write; ferror also catches one from an
    // earlier flush. A usage error keeps its own status even when its text could not be written.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        if (status == 0) {
            say_failure(program_invocation_name, "standard output", strerror(errno ? errno : EIO));
            status = k_failure_status;
        }
    }
    exit(status);
}

// Ends the run before anything is touched, with the usage on standard output.
[[noreturn]] void exit_with_usage(int status)
{
    show_usage();
    exit_after_output(status);
}

}  // namespace

void show_usage()
{
    printf("Usage: %s {OPTIONS}\n", "torquell");
    fputs(
        "   -h                      : show this message.\n"
        "   -v                      : Verbose mode.\n"
        "   -c                      : create a clean output file.\n"
        "   -b                      : generate big endian image.\n"
        "   -i {input image file}   : input image file.\n"
        "   -o {output image file}  : output image file.\n"
        "   -d {device name}        : device name that the image will write to.\n"
        "   -l {offset}             : offset value (default is 0).\n"
        "   -s {signature}          : signature string to put in image header.\n"
        "   --manifest {manifest}   : build the whole container from a manifest file.\n"
        "   --no-clobber            : never replace a file that is not a container with this signature.\n"
        "   --sync                  : return only once the container is on stable storage.\n"
        "   --help                  : show this message.\n"
        "   --version               : show the version and exit.\n",
        stdout);
}

// Resetting an empty optional does nothing, so this may be called at any point and more than once.
void free_args()
{
    g_infile.reset();
    g_outfile.reset();
    g_devname.reset();
    g_signature.reset();
    g_manifest.reset();
}

namespace {

// A usage error found after the options were read: message (with the
// program's name in front) on standard error, the usage on standard output.
int usage_error(const char* program, const std::string& message)
{
    fprintf(stderr, "%s: %s\n", program, message.c_str());
    show_usage();
    return k_usage_status;
}

// The first given of the options that a manifest replaces, in a fixed
// order, or 0 when none was.
char option_given_with_manifest(bool location_given)
{
    if (g_infile)
        return 'i';
    if (g_devname)
        return 'd';
    if (g_signature)
        return 's';
    // Asked of the option, not of g_location: -l 0 is refused with a manifest too, though it
    // equals the default.
    if (location_given)
        return 'l';
    if (g_bigendian)
        return 'b';
    if (g_clean)
        return 'c';
    return 0;
}

// Says, for a text longer than its field of cap bytes, that only its first
// cap are stored: the run goes on.
void warn_if_cut(const std::optional<std::string>& text, size_t cap, const char* what, const char* program)
{
    // A text of exactly cap bytes fits and gives no warning.
    if (text && text->size() > cap)
        fprintf(stderr, "%s: warning: the %s is longer than %zu bytes; only its first %zu are stored\n", program, what,
                cap, cap);
}

}  // namespace

// Returns 0 when the run may go on, or k_usage_status once the error and the usage are written.
// Help, the version, an unknown option and a bad offset end the process from inside the loop
// instead, so the caller gets no status for them.
int parse_args(int argc, char** argv)
{
    bool location_given = false;
    int c;
    // The loop ends at -1, after the last option. A repeated option overwrites the earlier one, so
    // the last -o counts. For an unknown option or a missing argument getopt_long writes its own
    // message and returns '?', which lands in default.
    while ((c = getopt_long(argc, argv, "hvcbi:o:d:l:s:", k_long_options, nullptr)) > 0) {
        switch (c) {
        case 'b': g_bigendian = 1; break;
        case 'c': g_clean = 1; break;
        case 'v': g_verbose = 1; break;
        case 'i': g_infile = optarg; break;
        case 'o': g_outfile = optarg; break;
        case 'd': g_devname = optarg; break;
        case 's': g_signature = optarg; break;
        case 'l': {
            std::optional<int32_t> v = parse_location(optarg);
            if (!v) {
                fprintf(stderr, "%s: invalid offset -- '%s'\n", argv[0], optarg);
                exit_with_usage(k_usage_status);
            }
            g_location = *v;
            location_given = true;
            break;
        }
        case k_no_clobber_option: g_no_clobber = 1; break;
        case k_manifest_option: g_manifest = optarg; break;
        case k_sync_option: g_sync = 1; break;
        // Does not return, so no break is needed. Options act in the order met: -h ends the run
        // with 0 even if a bad offset follows, but a bad offset before it ends the run with
        // k_usage_status.
        case 'h': exit_with_usage(0);
        case k_version_option: printf("torquell %s\n", TORQUELL_VERSION); exit_after_output(0);
        default: exit_with_usage(k_usage_status);
        }
    }

    // getopt_long leaves optind at the first argument that is no option; only that one is named.
    if (optind < argc)
        return usage_error(argv[0], std::string("extra operand '") + argv[optind] + "'");
    if (g_manifest) {
        if (char x = option_given_with_manifest(location_given))
            return usage_error(argv[0], std::string("option -") + x + " cannot be used with --manifest");
    }
    if (g_outfile && *g_outfile == "-")
        return usage_error(argv[0], "standard output cannot hold a container; give -o FILE");

    // Only the first thing missing is told, in this order. With a manifest just -o is required, as
    // the manifest stands in for the other three.
    const char* missing = nullptr;
    if (!g_infile && !g_manifest)
        missing = "no image file specified!\n";
    else if (!g_outfile)
        missing = "no output file specified!\n";
    else if (!g_devname && !g_manifest)
        missing = "no device name specified!\n";
    else if (!g_signature && !g_manifest)
        missing = "no signature specified!\n";
    if (missing) {
        fputs(missing, stderr);
        show_usage();
        return k_usage_status;
    }

    // Reached only when the run goes ahead. With a manifest both texts are unset, so neither call
    // warns.
    warn_if_cut(g_devname, k_devname_len, "device name", argv[0]);
    warn_if_cut(g_signature, k_signature_len, "signature", argv[0]);
    return 0;
}

// Copies the options out of the globals, which stay as they are. It has to run before free_args,
// or the texts come out empty. An option not given also becomes an empty text, so whether it was
// given can only be told from the globals.
run_settings settings_of_run()
{
    run_settings run;
    run.infile = g_infile.value_or("");
    run.outfile = g_outfile.value_or("");
    run.devname = g_devname.value_or("");
    run.signature = g_signature.value_or("");
    run.manifest = g_manifest.value_or("");
    run.location = g_location;
    run.verbose = g_verbose != 0;
    run.clean = g_clean != 0;
    run.big_endian = g_bigendian != 0;
    run.no_clobber = g_no_clobber != 0;
    run.sync = g_sync != 0;
    return run;
}
