#include "settings.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int g_verbose = 0;
int g_clean = 0;
int g_bigendian = 0;
std::optional<std::string> g_infile;
std::optional<std::string> g_outfile;
std::optional<std::string> g_devname;
std::optional<std::string> g_signature;
int32_t g_location = 0;

constexpr int k_usage_status = 9;

void show_usage()
{
    printf("Usage: %s {OPTIONS}\n", "torquell");
    fputs("   -h                      : show this message.\n"
          "   -v                      : Verbose mode.\n"
          "   -c                      : create a clean output file.\n"
          "   -b                      : generate big endian image.\n"
          "   -i {input image file}   : input image file.\n"
          "   -o {output image file}  : output image file.\n"
          "   -d {device name}        : device name that the image will write to.\n"
          "   -l {offset}             : offset value (default is 0).\n"
          "   -s {signature}          : signature string to put in image header.\n",
          stdout);
}

void free_args()
{
    g_infile.reset();
    g_outfile.reset();
    g_devname.reset();
    g_signature.reset();
}

int32_t parse_location(const char* text)
{
    // long is 64 bits here, so every value strtol gives back either fits a
    // 64-bit long (and is clamped below) or was already clamped to its limits.
    long v = strtol(text, nullptr, 0);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

int parse_args(int argc, char** argv)
{
    int c;
    while ((c = getopt(argc, argv, "hvcbi:o:d:l:s:")) > 0) {
        switch (c) {
        case 'b': g_bigendian = 1; break;
        case 'c': g_clean = 1; break;
        case 'v': g_verbose = 1; break;
        case 'i': g_infile = optarg; break;
        case 'o': g_outfile = optarg; break;
        case 'd': g_devname = optarg; break;
        case 's': g_signature = optarg; break;
        case 'l': g_location = parse_location(optarg); break;
        case 'h':
            show_usage();
            free_args();
            exit(0);
        default:
            show_usage();
            free_args();
            exit(k_usage_status);
        }
    }

    const char* missing = nullptr;
    if (!g_infile)
        missing = "no image file specified!\n";
    else if (!g_outfile)
        missing = "no output file specified!\n";
    else if (!g_devname)
        missing = "no device name specified!\n";
    else if (!g_signature)
        missing = "no signature specified!\n";
    if (missing) {
        fputs(missing, stderr);
        show_usage();
        return k_usage_status;
    }
    return 0;
}
