#!/usr/bin/env bash
# The bash completions, driven as bash drives them: COMP_WORDS and COMP_CWORD
# set, the function called with the command, the word and the word before.
# Usage: completion_test.sh TORQUELL TORQUELL_DUMP COMPLETIONS_DIR
set -u
torquell=$1 dump=$2 dir=$3
# shellcheck source=../completions/torquell
source "$dir/torquell"
# shellcheck source=../completions/torquell-dump
source "$dir/torquell-dump"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
failures=0

# check_at NAME EXPECTED INDEX FUNCTION COMMAND WORDS...: completes word INDEX.
check_at() {
    local name=$1 expected=$2 at=$3 fn=$4 cmd=$5
    shift 5
    COMP_WORDS=("$cmd" "$@")
    COMP_CWORD=$at
    COMPREPLY=()
    "$fn" "$cmd" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' ')
    if [[ $got != "$expected" ]]; then
        echo "FAIL $name: expected [$expected], got [$got]"
        failures=$((failures + 1))
    else
        echo "ok   $name"
    fi
}

# check NAME EXPECTED FUNCTION COMMAND WORDS...: completes the last word.
check() {
    local name=$1 expected=$2 fn=$3 cmd=$4
    shift 4
    check_at "$name" "$expected" $# "$fn" "$cmd" "$@"
}

printf 'a' >boot.bin
printf 'bb' >"my kernel.bin"
"$torquell" -i boot.bin -o fw.img -d mmc -s s
"$torquell" -b -i "my kernel.bin" -o fw.img -d nand -s s
"$torquell" -i boot.bin -o fw.img -d spi -s s
mkdir sub
# Containers whose names the command line quotes: each holds one block.
# shellcheck disable=SC2016 # names and words are literal, "$" and all
for name in 'two words.img' "it's.img" 'a"b$c.img' 'back\slash.img'; do
  "$torquell" -i boot.bin -o "$name" -d mmc -s s
done

check torquell_options "--help --manifest --no-clobber --sync --version -b -c -d -h -i -l -o -s -v" _torquell torquell -
check torquell_long_options "--help --manifest --no-clobber --sync --version" _torquell torquell --
check torquell_long_option_prefix "--no-clobber" _torquell torquell --no
check torquell_manifest_files "boot.bin" _torquell torquell --manifest bo
check torquell_input_files "boot.bin" _torquell torquell -i bo
check torquell_file_with_space "my kernel.bin" _torquell torquell -o my
check torquell_no_files_for_device "" _torquell torquell -d ""
check torquell_no_files_for_offset "" _torquell torquell -l ""
check torquell_no_files_for_signature "" _torquell torquell -s ""
check dump_options "--devices --dry-run --help --key --no-verify --only --signature --skip-unchanged --version -a -h -j -m -n -o -u -x" \
  _torquell_dump "$dump" -
check dump_device_names "mmc nand spi" _torquell_dump "$dump" -a fw.img --only ""
check_at dump_device_names_before "mmc nand spi" 3 _torquell_dump "$dump" -a --only "" fw.img
check dump_devices_folders "sub" _torquell_dump "$dump" -a --devices ""
check_at dump_block_numbers "1 2 3" 2 _torquell_dump "$dump" -x "" fw.img
check dump_block_numbers_after "1 2 3" _torquell_dump "$dump" fw.img -x ""
check_at dump_block_numbers_prefix "2" 2 _torquell_dump "$dump" -x 2 fw.img
check dump_block_numbers_past_folder "1 2 3" _torquell_dump "$dump" -u sub fw.img -x ""
check dump_single_quoted_container "1" _torquell_dump "$dump" "'two words.img'" -x ""
check dump_double_quoted_container "1" _torquell_dump "$dump" '"two words.img"' -x ""
check dump_escaped_container "1" _torquell_dump "$dump" 'two\ words.img' -x ""
check dump_quoted_quote_container "1" _torquell_dump "$dump" "it\\'s.img" -x ""
# shellcheck disable=SC2016
check dump_quoted_dollar_container "1" _torquell_dump "$dump" '"a\"b\$c.img"' -x ""
check dump_quoted_backslash_container "1" _torquell_dump "$dump" "'back\\slash.img'" -x ""
check dump_no_container "" _torquell_dump "$dump" -x ""
check dump_unreadable_container "" _torquell_dump "$dump" -x "" missing.img
check dump_container_files "fw.img" _torquell_dump "$dump" -j fw
check dump_output_files "boot.bin" _torquell_dump "$dump" -o bo
check dump_folders_only "sub" _torquell_dump "$dump" -u ""
check dump_manifest_files "boot.bin" _torquell_dump "$dump" -m bo
check dump_block_numbers_past_manifest "1 2 3" _torquell_dump "$dump" -m boot.bin fw.img -x ""
check dump_key_files "boot.bin" _torquell_dump "$dump" -m fw.img --key bo
check dump_signature_files "boot.bin" _torquell_dump "$dump" -m fw.img --key k --signature bo
check dump_block_numbers_past_key "1 2 3" _torquell_dump "$dump" -m boot.bin --key boot.bin fw.img -x ""

exit $((failures > 0))
