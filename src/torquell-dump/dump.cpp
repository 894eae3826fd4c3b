// torquell-dump: lists and verifies what a container holds, writes one
// block's payload back out, unpacks them all, or applies them to their
// devices.
#include "apply.h"
#include "container.h"
#include "dump_status.h"
#include "extract.h"
#include "io.h"
#include "listing.h"
#include "manifest_check.h"
#include "partial.h"
#include "progress.h"
#include "unpack.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The run's settings: written only while the command line is parsed, read
// afterwards.
bool g_json = false;                          // -j: list as one JSON object
bool g_headers_only = false;                  // -n: list without checking digests
std::optional<std::string> g_extract;         // -x: block number, as given
std::optional<std::string> g_dest;            // -o: where the payload goes
std::optional<std::string> g_unpack;          // -u: the folder
std::optional<std::string> g_against;         // -m: the manifest the container is checked against
std::vector<std::string> g_keys;              // --key: the public keys a manifest's signature is checked with
std::optional<std::string> g_signature_file;  // --signature: that signature, when not beside the manifest
std::optional<std::string> g_container;
bool g_apply = false;                  // -a: write each block to its device
std::optional<std::string> g_devices;  // --devices: the folder of the targets
std::vector<std::string> g_only;       // --only: the device names to write
bool g_dry_run = false;                // --dry-run: check and show the plan only
bool g_skip_unchanged = false;         // --skip-unchanged
bool g_no_verify = false;              // --no-verify: no read-back

void show_usage(FILE* to)
{
    fputs(
        "Usage: torquell-dump [-j] [-n] CONTAINER\n"
        "       torquell-dump -x N -o FILE CONTAINER\n"
        "       torquell-dump -u DIR CONTAINER\n"
        "       torquell-dump -m MANIFEST [--key PUBKEY]... [--signature SIG] CONTAINER\n"
        "       torquell-dump -a [--devices DIR] [--only DEVNAME]... [--dry-run]\n"
        "                     [--skip-unchanged] [--no-verify] [-m MANIFEST] [-j]\n"
        "                     CONTAINER\n"
        "       torquell-dump -h | --help | --version\n"
        "Lists and verifies the blocks of an image container, writes one payload out,\n"
        "unpacks them all, checks them against a manifest, or writes each to its device.\n"
        "CONTAINER \"-\" is standard input; pipes are read in one pass.\n"
        "   -j       : list as one JSON object (with -a: the plan and the result).\n"
        "   -n       : list the block headers only, without checking digests.\n"
        "   -x N     : write the payload of block N (counting from 1).\n"
        "   -o FILE  : where -x writes; \"-\" is standard output (not a terminal).\n"
        "   -u DIR   : unpack every block into DIR, with DIR/manifest.json and a script\n"
        "              DIR/repack that rebuild the container; DIR is created, or must\n"
        "              be empty.\n"
        "   -m FILE  : check that the container holds exactly the blocks of the manifest\n"
        "              FILE, in order, with their SHA-256 where FILE gives one, or else\n"
        "              the bytes of their files.\n"
        "   --key PUBKEY     : -m trusts FILE only when its signature verifies with the\n"
        "              PEM public key PUBKEY (repeatable: any one will do); every\n"
        "              block must then give its size and sha256.\n"
        "   --signature SIG  : the signature --key checks (default FILE.sig).\n"
        "   -a       : write each block's payload to the device DIR/DEVNAME at its\n"
        "              offset, once the container and every target are checked.\n"
        "   --devices DIR    : where -a finds the devices (default /dev).\n"
        "   --only DEVNAME   : -a writes only the blocks for DEVNAME (repeatable).\n"
        "   --dry-run        : -a checks everything and shows the plan; writes nothing.\n"
        "   --skip-unchanged : -a skips a block its target already holds.\n"
        "   --no-verify      : -a does not read back what it wrote to block devices.\n"
        "   -h       : show this message (also --help); --version shows the version.\n"
        "Exit status: 0 whole and every digest matches (and as the manifest says; -a:\n"
        "applied), 1 damaged (or not as the manifest says, or its signature does not\n"
        "verify), 2 usage or file error (-a: refused or failed).\n",
        to);
}

// Parses a block number: decimal digits only, at least 1.
bool parse_index(const std::string& text, uint64_t* index)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *index = strtoull(text.c_str(), nullptr, 10);
    return *index >= 1;
}

// The status after --help or --version: whether the answer reached its reader.
int answered()
{
    if (fflush(stdout) != 0 || ferror(stdout))
        return fail("standard output", errno ? errno : EIO);
    return k_exit_whole;
}

int usage_error(const char* message)
{
    if (message)
        fprintf(stderr, "torquell-dump: %s\n", message);
    show_usage(stderr);
    return k_exit_trouble;
}

// Fills the settings, and *index for -x, from the command line. Returns
// true when the run goes on; false when it ends here (after --help,
// --version or a usage error) with *status.
bool parse_args(int argc, char** argv, uint64_t* index, int* status)
{
    enum { opt_devices = 256, opt_only, opt_dry_run, opt_skip_unchanged, opt_no_verify, opt_key, opt_signature };
    static const struct option long_options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"devices", required_argument, nullptr, opt_devices},
        {"only", required_argument, nullptr, opt_only},
        {"dry-run", no_argument, nullptr, opt_dry_run},
        {"skip-unchanged", no_argument, nullptr, opt_skip_unchanged},
        {"no-verify", no_argument, nullptr, opt_no_verify},
        {"key", required_argument, nullptr, opt_key},
        {"signature", required_argument, nullptr, opt_signature},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "ahjm:nx:o:u:", long_options, nullptr)) > 0) {
        switch (c) {
        case 'h':
            show_usage(stdout);
            *status = answered();
            return false;
        case 'V':
            printf("torquell-dump %s\n", TORQUELL_VERSION);
            *status = answered();
            return false;
        case 'j': g_json = true; break;
        case 'n': g_headers_only = true; break;
        case 'x': g_extract = optarg; break;
        case 'o': g_dest = optarg; break;
        case 'u': g_unpack = optarg; break;
        case 'm': g_against = optarg; break;
        case 'a': g_apply = true; break;
        case opt_devices: g_devices = optarg; break;
        case opt_only: g_only.push_back(optarg); break;
        case opt_dry_run: g_dry_run = true; break;
        case opt_skip_unchanged: g_skip_unchanged = true; break;
        case opt_no_verify: g_no_verify = true; break;
        case opt_key: g_keys.push_back(optarg); break;
        case opt_signature: g_signature_file = optarg; break;
        default: *status = usage_error(nullptr); return false;
        }
    }
    const char* wrong = nullptr;
    if (optind + 1 != argc)
        wrong = optind == argc ? "no container given" : "one container at a time";
    else if (g_extract && !parse_index(*g_extract, index))
        wrong = "-x takes a block number from 1";
    else if (g_extract.has_value() != g_dest.has_value())
        wrong = "-x and -o go together";
    else if (g_extract && (g_json || g_headers_only))
        wrong = "-j and -n list; they do not go with -x";
    else if (g_unpack && (g_extract || g_json || g_headers_only))
        wrong = "-u goes with no other option";
    else if (g_unpack && g_unpack->empty())
        wrong = "-u takes a folder";
    else if (g_apply && (g_unpack || g_extract || g_dest || g_headers_only))
        wrong = "-a goes with no -n, -x, -o or -u";
    else if (!g_apply && (g_devices || !g_only.empty() || g_dry_run || g_skip_unchanged || g_no_verify))
        wrong = "--devices, --only, --dry-run, --skip-unchanged and --no-verify go with -a";
    else if (g_devices && g_devices->empty())
        wrong = "--devices takes a folder";
    else if (!g_apply && g_against && (g_unpack || g_extract || g_dest || g_json || g_headers_only))
        wrong = "-m goes with no other option";
    else if (g_against && g_against->empty())
        wrong = "-m takes a manifest file";
    else if (!g_keys.empty() && !g_against)
        wrong = "--key goes with -m";
    else if (g_signature_file && g_keys.empty())
        wrong = "--signature goes with --key";
    else if (std::find(g_keys.begin(), g_keys.end(), "") != g_keys.end() ||
             (g_signature_file && g_signature_file->empty()))
        wrong = "--key and --signature take a file";
    if (wrong) {
        *status = usage_error(wrong);
        return false;
    }
    g_container = argv[optind];
    return true;
}

// Opens the container and lists it, writes block index out, unpacks it or
// checks it against a manifest. Returns the exit status.
int run(uint64_t index)
{
    // What -x and -u write is removed when a signal ends the run, and the
    // progress line erased; listings, and -o -, leave nothing else behind.
    install_partial_handlers();
    if (g_apply) {
        apply_settings s;
        s.container = *g_container;
        if (g_devices)
            s.devices = *g_devices;
        s.only = g_only;
        s.manifest = g_against;
        s.keys = g_keys;
        s.signature = g_signature_file.value_or("");
        s.dry_run = g_dry_run;
        s.skip_unchanged = g_skip_unchanged;
        s.verify = !g_no_verify;
        s.json = g_json;
        return apply_container(s);
    }
    // The manifest is read before the container is opened.
    if (g_against)
        return check_manifest(*g_against, {g_keys, g_signature_file.value_or("")}, *g_container);
    container ct;
    int status = open_container(*g_container, &ct);
    if (status != 0)
        return status;
    // A listing that checks no digest is quick: it draws no progress.
    if (!g_headers_only)
        progress_start(ct.stream ? 0 : ct.size);
    if (g_unpack) {
        switch (unpack_container(*g_container, ct.fd, ct.stream, ct.size, *g_unpack)) {
        case unpack_rebuildable: return k_exit_whole;
        case unpack_not_rebuildable: return k_exit_damaged;
        case unpack_refused:
        case unpack_failed: return k_exit_trouble;
        }
    }
    if (g_extract)
        return extract(ct, *g_container, index, *g_dest);
    return list_container(ct, *g_container, g_json, g_headers_only);
}

}  // namespace

int main(int argc, char** argv)
{
    reserve_standard_fds();
    uint64_t index = 0;
    int status = k_exit_whole;
    if (!parse_args(argc, argv, &index, &status))
        return status;
    // No exception ends the run unexplained, nor leaves a file half written.
    try {
        return run(index);
    } catch (const std::bad_alloc&) {
        remove_partial_files();
        return fail(*g_container, ENOMEM);
    } catch (const std::system_error& e) {
        remove_partial_files();
        return fail(*g_container, e.code().value());
    }
}
