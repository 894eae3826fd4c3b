#!/usr/bin/env bash
# Runs every example of README.md, in order, in a fresh folder, and compares
# what each prints with what the README shows.
#
# An example is a line in a fenced code block that starts with "$ ": the
# command (a line that ends in "\", "|" or "&&" goes on to the next one, and
# a here-document's lines, up to its end word, are the command's too).
# The lines after it, up to the next "$ " or the end of the block, are its
# standard output and standard error together, exactly. The commands share
# one shell, so a file, a folder or a variable one makes is there for the
# next. Blocks without "$ " lines are not run.
#
# A marker, an HTML comment on its own line right before a block, changes
# how the whole block is taken; its reason is printed when the test runs:
#   <!-- readme-test: run, not compared: REASON -->   output that cannot
#       repeat (a fresh key, a time): run, and its output not compared
#   <!-- readme-test: skip: REASON -->                not run at all (the
#       set-up commands, which build and test the tree this test runs from)
#
# Usage: readme_test.sh BIN_DIR README. The programs in BIN_DIR come first
# on the PATH; the folder is removed at the end. Non-zero when any example
# prints other than what the README shows, or the README has none.
set -euo pipefail
bin=$(cd "$1" && pwd)
readme=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Splits the README into one file per example, under $work/ex: N.cmd, N.want
# and N.mode (compare, run or skip, with the marker's reason after a tab).
mkdir "$work/ex" "$work/run"
awk -v dir="$work/ex" '
  function close_example() {
    if (n > 0) { close(dir "/" n ".cmd"); close(dir "/" n ".want") }
  }
  function start_example(line) {
    close_example(); ++n
    printf "%s\t%s\n", mode, reason > (dir "/" n ".mode"); close(dir "/" n ".mode")
    printf "" > (dir "/" n ".want")
    cmd_line(line)
  }
  function cmd_line(line,    word) {
    print line > (dir "/" n ".cmd")
    if (here != "") {
      if (line == here) here = ""
      going_on = here != ""
      return
    }
    if (match(line, /<<-?[ \t]*[\047"]?[A-Za-z_][A-Za-z_0-9]*/)) {
      word = substr(line, RSTART, RLENGTH); sub(/^<<-?[ \t]*[\047"]?/, "", word)
      here = word; going_on = 1
      return
    }
    going_on = line ~ /(\\|\||&&)[ \t]*$/
  }
  /^<!-- readme-test: / {
    marker = $0
    sub(/^<!-- readme-test: /, "", marker); sub(/ *-->[ \t]*$/, "", marker)
    pending = marker; next
  }
  /^```/ {
    if (!in_block) {
      in_block = 1; mode = "compare"; reason = ""
      if (pending ~ /^skip/) mode = "skip"
      else if (pending ~ /^run, not compared/) mode = "run"
      if (pending != "") { reason = pending; sub(/^[^:]*: */, "", reason); sub(/^[^:]*: */, "", reason) }
      pending = ""; going_on = 0; in_example = 0
    } else {
      in_block = 0; in_example = 0
    }
    next
  }
  !/^[ \t]*$/ && !in_block { pending = "" }
  in_block && going_on { cmd_line($0); next }
  in_block && /^\$ / { start_example(substr($0, 3)); in_example = 1; next }
  in_block && in_example { print > (dir "/" n ".want") }
  END { close_example(); print n + 0 > (dir "/count") }
' "$readme"

count=$(cat "$work/ex/count")
if [ "$count" -eq 0 ]; then
  echo "readme_test: $readme has no \$ examples" >&2
  exit 1
fi

# One script runs them all in one shell, each one's output to a file of its own.
script="$work/examples.sh"
for ((i = 1; i <= count; i++)); do
  IFS=$'\t' read -r mode reason <"$work/ex/$i.mode"
  if [ "$mode" = skip ]; then
    echo "readme_test: example $i not run ($reason): $(head -n 1 "$work/ex/$i.cmd")"
    continue
  fi
  [ "$mode" = run ] && echo "readme_test: example $i run, its output not compared ($reason): $(head -n 1 "$work/ex/$i.cmd")"
  {
    echo "{"
    cat "$work/ex/$i.cmd"
    echo "} >'$work/ex/$i.got' 2>&1 </dev/null"
  } >>"$script"
done
(cd "$work/run" && env PATH="$bin:$PATH" LC_ALL=C TZ=UTC bash "$script") || true

failed=0 compared=0
for ((i = 1; i <= count; i++)); do
  IFS=$'\t' read -r mode _ <"$work/ex/$i.mode"
  [ "$mode" = compare ] || continue
  compared=$((compared + 1))
  if ! diff -u --label "README: $(head -n 1 "$work/ex/$i.cmd")" --label "what it printed" \
    "$work/ex/$i.want" "$work/ex/$i.got"; then
    failed=$((failed + 1))
  fi
done
echo "readme_test: $compared examples compared, $failed differ, $((count - compared)) not compared"
[ "$failed" -eq 0 ]
