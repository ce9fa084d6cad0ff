# fish completion for quorvel: the command words, the options that each one
# takes, and file or folder names where an option or operand wants one.
# Installed as share/fish/vendor_completions.d/quorvel.fish.

set -l commands encrypt decrypt rekey check keygen help
complete -c quorvel -f
complete -c quorvel -n "not __fish_seen_subcommand_from $commands" -a encrypt -d 'encrypt files'
complete -c quorvel -n "not __fish_seen_subcommand_from $commands" -a decrypt -d 'decrypt files'
complete -c quorvel -n "not __fish_seen_subcommand_from $commands" -a rekey -d 'encrypt files again with a new key, in place'
complete -c quorvel -n "not __fish_seen_subcommand_from $commands" -a check -d 'say whether each file is encrypted and the key fits it'
complete -c quorvel -n "not __fish_seen_subcommand_from $commands" -a keygen -d 'write a fresh random key file'
complete -c quorvel -n "not __fish_seen_subcommand_from $commands" -a help -d 'show the help of a command'
complete -c quorvel -n "__fish_seen_subcommand_from help" -a "$commands"
complete -c quorvel -n "__fish_seen_subcommand_from encrypt decrypt rekey check keygen" -F

set -l work "__fish_seen_subcommand_from encrypt decrypt rekey"
set -l lists "__fish_seen_subcommand_from encrypt decrypt rekey check"
set -l batch "__fish_seen_subcommand_from encrypt decrypt"
set -l suffixed "__fish_seen_subcommand_from encrypt decrypt rekey check"
complete -c quorvel -n $lists -s k -l key-file -r -F -d 'the key file'
complete -c quorvel -n $batch -s f -l force -d 'replace an existing destination or output'
complete -c quorvel -n $lists -s q -l quiet -d 'show no warnings, progress or summary'
complete -c quorvel -n $lists -s v -l verbose -d 'one line per file done'
complete -c quorvel -n $work -s T -l threads -x -a '0 1 2 4 8 16' -d 'cipher threads'
complete -c quorvel -n $lists -s r -l recursive -d 'a folder stands for the files below it'
complete -c quorvel -n $lists -l files-from -r -F -d 'more FILEs, listed in LIST'
complete -c quorvel -n $lists -s 0 -l null -d 'the names in LIST end in NUL bytes'
complete -c quorvel -n $suffixed -s S -l suffix -x -a '.enc' -d 'many FILEs, each to FILE + SUFFIX'
complete -c quorvel -n $batch -s o -l output-dir -x -a '(__fish_complete_directories)' -d 'write the outputs under DIR'
complete -c quorvel -n $batch -l rm -d 'remove each original once its output is committed'
complete -c quorvel -n $batch -l skip-existing -d 'skip a FILE whose output exists'
complete -c quorvel -n $batch -l strip-components -x -a '1 2 3' -d 'take the first N folders off paths under DIR'
complete -c quorvel -n "__fish_seen_subcommand_from decrypt" -l lenient -d 'decrypt a SOURCE of any length'
complete -c quorvel -n "__fish_seen_subcommand_from decrypt" -l no-key-check -d 'decrypt a FILE the key does not fit'
complete -c quorvel -n "__fish_seen_subcommand_from rekey" -l new-key -r -F -d 'the new key file'
complete -c quorvel -s h -l help -d 'show the help'
complete -c quorvel -s V -l version -d 'show the version'
