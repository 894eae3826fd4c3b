#!/usr/bin/env bash
# The zsh or fish completions, driven as the shell drives them: zsh through
# tests/zsh_complete.zsh (an interactive zsh on a pseudo-terminal), fish
# through "complete -C". One table of cases for both; matches are compared
# unquoted, sorted, without the "/" that marks a folder.
# Usage: shell_completion_test.sh zsh|fish TORQUELL TORQUELL_DUMP COMPLETIONS_DIR
set -u
shell=$1 torquell=$2 dump=$3 dir=$4
here=$(cd "$(dirname "$0")" && pwd)
# The shells find completions by command name, for commands on the PATH.
PATH="$(dirname "$dump"):$(dirname "$torquell"):$PATH"
[[ $(command -v torquell) -ef $torquell && $(command -v torquell-dump) -ef $dump ]] || {
    echo "FAIL: the programs under test must be named torquell and torquell-dump"
    exit 1
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failures=0

# Fish code, for fish to expand; $argv[2] is the line, completed at its end.
# shellcheck disable=SC2016
fish_complete='set fish_complete_path $argv[1]; complete -C $argv[2]'

# matches LINE: what the shell offers, one per line; "|" in LINE is the cursor.
matches() {
    case $shell in
        zsh) zsh -f "$here/zsh_complete.zsh" "$dir" "$1" ;;
        fish) fish --no-config -c "$fish_complete" "$dir" "$1" | cut -f1 ;;
    esac
}

# check NAME EXPECTED LINE
check() {
    local name=$1 expected=$2 line=$3 got
    if [[ $shell == fish && $line == *'|'?* ]]; then
        echo "skip $name: fish's complete -C completes at the end of the line only"
        return
    fi
    got=$(matches "$line" | sed -e 's/\\\(.\)/\1/g' -e 's:/$::' | LC_ALL=C sort -u | paste -sd' ')
    if [[ $got != "$expected" ]]; then
        echo "FAIL $name: [$line] expected [$expected], got [$got]"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

printf 'a' >boot.bin
printf 'bb' >"my kernel.bin"
"$torquell" -i boot.bin -o fw.img -d mmc -s s
"$torquell" -b -i "my kernel.bin" -o fw.img -d nand -s s
"$torquell" -i boot.bin -o fw.img -d spi -s s
mkdir sub

while IFS='|' read -r name expected line cursor_rest; do
    [[ -z $name || $name == '#'* ]] && continue
    [[ -n $cursor_rest ]] && line="$line|$cursor_rest"
    check "$name" "$expected" "$line"
done <<'CASES'
# name|expected matches|command line ("|" then the rest: the cursor before it)
torquell_options|--help --manifest --no-clobber --sync --version -b -c -d -h -i -l -o -s -v|torquell -
torquell_long_options|--help --manifest --no-clobber --sync --version|torquell --
torquell_long_option_prefix|--no-clobber|torquell --no
torquell_manifest_files|boot.bin|torquell --manifest bo
torquell_input_files|boot.bin|torquell -i bo
torquell_file_with_space|my kernel.bin|torquell -o my
torquell_no_files_for_device||torquell -d 
torquell_no_files_for_offset||torquell -l 
torquell_no_files_for_signature||torquell -s 
dump_options|--devices --dry-run --help --key --no-verify --only --signature --skip-unchanged --version -a -h -j -m -n -o -u -x|torquell-dump -
dump_device_names|mmc nand spi|torquell-dump -a fw.img --only 
dump_device_names_before|mmc nand spi|torquell-dump -a --only | fw.img
dump_devices_folders|sub|torquell-dump -a --devices 
dump_block_numbers_after|1 2 3|torquell-dump fw.img -x 
dump_block_numbers_prefix|2|torquell-dump -j fw.img -x 2
dump_block_numbers_before|1 2 3|torquell-dump -x | fw.img
dump_block_numbers_past_folder|1 2 3|torquell-dump -u sub fw.img -x 
dump_no_container||torquell-dump -x 
dump_unreadable_container||torquell-dump missing.img -x 
dump_output_files|boot.bin|torquell-dump -o bo
dump_folders_only|sub|torquell-dump -u 
dump_container_files|fw.img|torquell-dump -j fw
dump_manifest_files|boot.bin|torquell-dump -m bo
dump_block_numbers_past_manifest|1 2 3|torquell-dump -m boot.bin fw.img -x 
dump_key_files|boot.bin|torquell-dump -m fw.img --key bo
dump_block_numbers_past_key|1 2 3|torquell-dump -m boot.bin --key boot.bin fw.img -x 
CASES

exit $((failures > 0))
