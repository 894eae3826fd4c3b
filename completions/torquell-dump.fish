# fish completion for torquell-dump

# Prints the container named before the word being completed, if any.
function __torquell_dump_container
    set -l words (commandline -opc)
    set -l i 2
    while test $i -le (count $words)
        switch $words[$i]
            case -x -o -u -m --devices --only --key --signature
                set i (math $i + 1)
            case '-*'
            case '*'
                string replace -r '^~/' "$HOME/" -- $words[$i]
                return
        end
        set i (math $i + 1)
    end
end

# Block numbers of that container, read from its headers alone.
function __torquell_dump_blocks
    set -l container (__torquell_dump_container)
    test -n "$container" -a -f "$container" -a -r "$container"; or return
    set -l command (commandline -opc)[1]
    $command -n -- $container 2>/dev/null | string replace -rf '^block ([0-9]+) at .*' '$1'
end

# Device names of that container, read from its headers alone.
function __torquell_dump_devnames
    set -l container (__torquell_dump_container)
    test -n "$container" -a -f "$container" -a -r "$container"; or return
    set -l command (commandline -opc)[1]
    $command -n -- $container 2>/dev/null | string replace -rf '^block [0-9]+ at .*, devname "([^"\\\\]*)", digest .*' '$1' | sort -u
end

complete -c torquell-dump -s h -l help -d 'Show the usage'
complete -c torquell-dump -l version -d 'Show the version'
complete -c torquell-dump -s j -d 'Print the listing as JSON'
complete -c torquell-dump -s n -d 'List the block headers only'
complete -c torquell-dump -s x -x -a '(__torquell_dump_blocks)' -d 'Extract block N'
complete -c torquell-dump -s o -r -F -d 'File to write the payload to'
complete -c torquell-dump -s u -x -a '(__fish_complete_directories)' -d 'Folder to write to'
complete -c torquell-dump -s m -r -F -d 'Check against a manifest file'
complete -c torquell-dump -s a -d 'Write each block to its device'
complete -c torquell-dump -l devices -x -a '(__fish_complete_directories)' -d 'Folder of the devices -a writes to'
complete -c torquell-dump -l only -x -a '(__torquell_dump_devnames)' -d 'Write only the blocks for a device'
complete -c torquell-dump -l dry-run -d 'Check everything and show the plan only'
complete -c torquell-dump -l skip-unchanged -d 'Skip the blocks a device already holds'
complete -c torquell-dump -l no-verify -d 'Do not read back what was written to block devices'
complete -c torquell-dump -l key -r -F -d 'Public key the manifest must be signed with'
complete -c torquell-dump -l signature -r -F -d 'Signature file of the manifest'
