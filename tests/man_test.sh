#!/usr/bin/env bash
# The man pages lint clean under mandoc and groff: any message fails. Their
# header and footer, as man shows them, name torquell and its version, and no
# other system.
# Usage: man_test.sh VERSION PAGE...
set -u
version=$1
shift
status=0
for page in "$@"; do
    out=$(mandoc -T lint -W warning "$page" 2>&1; groff -mandoc -ww -z "$page" 2>&1)
    for render in "groff -mandoc -Tutf8" "mandoc -Tutf8"; do
        shown=$($render "$page" 2>&1 | sed -e 's/\x1b\[[0-9;]*m//g' -e 's/.\x08//g')
        footer=$(printf '%s\n' "$shown" | sed -n '$p')
        [[ $footer == "torquell $version "*" torquell $version" ]] ||
            out+=$'\n'"$render: footer [$footer], not torquell $version"
        header=$(printf '%s\n' "$shown" | sed -n '1p')
        [[ $header == *BSD* ]] && out+=$'\n'"$render: header [$header] names BSD"
    done
    if [[ -n $out ]]; then
        echo "FAIL $page:"
        echo "$out"
        status=1
    else
        echo "ok   $page"
    fi
done
exit $status
