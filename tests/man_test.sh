#!/usr/bin/env bash
# The man pages lint clean under mandoc and groff: any message fails.
# Usage: man_test.sh PAGE...
set -u
status=0
for page in "$@"; do
    out=$(mandoc -T lint -W warning "$page" 2>&1; groff -mandoc -ww -z "$page" 2>&1)
    if [[ -n $out ]]; then
        echo "FAIL $page:"
        echo "$out"
        status=1
    else
        echo "ok   $page"
    fi
done
exit $status
