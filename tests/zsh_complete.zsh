#!/usr/bin/env zsh
# Prints, one per line, the matches zsh's completion system offers for a
# command line, with the completion functions in DIR first on $fpath. It runs
# an interactive zsh on a pseudo-terminal, as a user's shell would, completes
# with complete-word and records every match that reaches compadd.
# LINE marks the cursor with "|"; without one, the cursor is at the end.
# Usage: zsh_complete.zsh DIR LINE
emulate -L zsh
zmodload zsh/zpty || exit 2
home=$(mktemp -d) || exit 2
trap 'zpty -d complete 2>/dev/null; rm -rf $home' EXIT
export TEST_DIR=$1 TEST_OUT=$home/matches ZDOTDIR=$home
if [[ $2 == *'|'* ]]; then
  export TEST_LINE=${2/'|'/} TEST_CURSOR=${#${2%%'|'*}}
else
  export TEST_LINE=$2 TEST_CURSOR=${#2}
fi

cat >$home/.zshrc <<'RC'
fpath=($TEST_DIR $fpath)
autoload -Uz compinit && compinit -u -d $ZDOTDIR/.zcompdump
# Records the matches of every compadd that adds them; calls that only ask
# for matches back (-O, -A, -D) pass through.
compadd() {
  local arg
  local -a hits
  for arg in "$@"; do
    case $arg in
      (-|--) break ;;
      (-[OAD]*) builtin compadd "$@"; return ;;
    esac
  done
  builtin compadd -O hits "$@"
  (( $#hits )) && print -rl -- $hits >>$TEST_OUT
  builtin compadd "$@"
}
_test_complete() {
  BUFFER=$TEST_LINE
  CURSOR=$TEST_CURSOR
  : >>$TEST_OUT
  zle complete-word
  print -r -- '<done>' >>$TEST_OUT
  BUFFER=
}
zle -N _test_complete
bindkey '^T' _test_complete
RC

zpty complete zsh -d -i || exit 2
zpty -w -n complete $'\x14'
local junk
for (( i = 0; i < 200; i++ )); do
  [[ -f $TEST_OUT ]] && grep -qx '<done>' $TEST_OUT && break
  while zpty -r -t complete junk 2>/dev/null; do :; done
  sleep 0.05
done
grep -qx '<done>' $TEST_OUT 2>/dev/null || { print -u2 "zsh_complete: no completion for [$2]"; exit 2 }
grep -vx '<done>' $TEST_OUT
exit 0
