// The text of -u's repack script; see unpack_script.h.
#include "unpack_script.h"

#include "unpack.h"
#include "walk.h"

namespace {

// The -l argument: the value read in the block's order, as a signed 32-bit
// number. Negative values go in decimal, which every packer that reads the
// signed range takes; the others in hexadecimal, as they are usually meant.
std::string offset_arg(int32_t offset)
{
    // A stored 0xfffffff0 arrives here as -16 and is written as -16. Zero goes the hexadecimal
    // way, and the cast there cannot change the value.
    if (offset < 0)
        return std::to_string(offset);
    return hex32(static_cast<uint32_t>(offset));
}

}  // namespace

// The shebang must be the script's first bytes. All that follows it here is comment, so the notes
// on single blocks can come next, before any command.
const char k_script_head[] =
    "#!/bin/sh\n"
    "# Packs the payload files beside this script into a container that holds\n"
    "# the same bytes as the one they were unpacked from, with the packer named\n"
    "# by $TORQUELL (default: torquell found on PATH). Edited payloads get a\n"
    "# fresh digest.\n"
    "# Usage: repack OUTPUT\n";

// With set -e a failed packer run ends the script, and the EXIT trap removes the temporary file.
// The signal traps exit with 128 plus the signal's number (15 for TERM, so 143) and so pass
// through the EXIT trap too.
const char k_script_preamble[] =
    "set -e\n"
    "if [ \"$#\" -ne 1 ]; then\n"
    "    echo \"usage: $0 OUTPUT\" >&2\n"
    "    exit 2\n"
    "fi\n"
    "# The folder of this script, without cd (and so without CDPATH) and\n"
    "# without command substitution, which would eat trailing newlines.\n"
    "case $0 in\n"
    "*/*) here=${0%/*} ;;\n"
    "*) here=. ;;\n"
    "esac\n"
    "[ -n \"$here\" ] || here=/\n"
    "packer=${TORQUELL:-torquell}\n"
    "# The container is built beside OUTPUT under a name of its own, and takes\n"
    "# OUTPUT's place only once it is whole: a failure leaves OUTPUT as it was.\n"
    "case $1 in\n"
    "-*) output=./$1 ;;\n"
    "*) output=$1 ;;\n"
    "esac\n"
    "temp=$(mktemp \"$output.XXXXXX\")\n"
    "trap 'rm -f -- \"$temp\"' EXIT\n"
    "trap 'exit 129' HUP\n"
    "trap 'exit 130' INT\n"
    "trap 'exit 143' TERM\n";

// A umask of 0022 gives 0666 & ~0022 = 0644. The EXIT trap is dropped last, so a failed chmod or
// mv still removes the temporary file.
const char k_script_end[] =
    "# A new file's mode, as the umask leaves it; mktemp made it 0600.\n"
    "chmod \"$(printf '%o' $((0666 & ~0$(umask))))\" \"$temp\"\n"
    "mv -f -- \"$temp\" \"$output\"\n"
    "trap - EXIT\n";

std::string unknown_order_note(uint64_t index)
{
    return "# Block " + std::to_string(index) +
           "'s size reads the same in both byte orders, so its order cannot be told;\n"
           "# it is packed little-endian, which gives the same bytes as big-endian.\n";
}

std::string script_line(uint64_t index, const std::string& file, const std::string& sig, const std::string& devname,
                        int32_t offset, bool big_endian)
{
    std::string t = "\"$packer\"";
    // On a later block -c would discard the blocks packed before it.
    if (index == 1)
        t += " -c";
    t += " -i \"$here\"/" + shell_quote(file) + " -o \"$temp\" -s " + sig + " -d " + shell_quote(devname) + " -l " +
         offset_arg(offset);
    if (big_endian)
        t += " -b";
    t += "\n";
    return t;
}
