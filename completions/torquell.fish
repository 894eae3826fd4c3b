# fish completion for torquell

complete -c torquell -f
complete -c torquell -s h -l help -d 'Show the usage'
complete -c torquell -l version -d 'Show the version'
complete -c torquell -s v -d 'Trace every step'
complete -c torquell -s c -d 'Start a new container'
complete -c torquell -s b -d 'Store the block big-endian'
complete -c torquell -s i -r -F -d 'Input image file'
complete -c torquell -s o -r -F -d 'Output image file'
complete -c torquell -s d -x -d 'Device the image will write to'
complete -c torquell -s l -x -d 'Offset value'
complete -c torquell -s s -x -d 'Signature for the image header'
complete -c torquell -l manifest -r -F -d 'Build the whole container from a manifest file'
complete -c torquell -l no-clobber -d 'Never replace a file that is not a container with this signature'
complete -c torquell -l sync -d 'Return only once the container is on stable storage'
