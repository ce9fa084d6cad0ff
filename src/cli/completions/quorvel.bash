# bash completion for quorvel: the command words, the options that each one
# takes, and file or folder names where an option or operand wants one.
# Installed as share/bash-completion/completions/quorvel.

# The file names (with -d, the folder names) that start with $cur, each one
# candidate: compgen prints them a line each, which splits a name holding a
# line feed, so they come from a glob instead (a leading ~ is left to
# compgen, which expands it).
_quorvel_names() {
  local kind=$1 name restore
  if [[ $cur == "~"* ]]; then
    mapfile -t COMPREPLY < <(compgen "$kind" -- "$cur")
    return
  fi
  restore=$(shopt -p nullglob dotglob)
  shopt -s nullglob dotglob
  COMPREPLY=()
  for name in "$cur"*; do
    [[ $kind == -d && ! -d $name ]] && continue
    COMPREPLY+=("$name")
  done
  eval "$restore"
}

_quorvel() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local commands="encrypt decrypt rekey check keygen help"
  local common="--key-file --quiet --verbose --threads --help --version"
  local batch="--force --suffix --recursive --output-dir --strip-components --rm --skip-existing --files-from --null"

  # The command word: the first operand, options and their values passed over.
  local i command=
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -k | --key-file | --new-key | -T | --threads | -S | --suffix | -o | --output-dir | --files-from | --strip-components)
        ((i++)) ;;
      --) break ;;
      -*) ;;
      *)
        command=${COMP_WORDS[i]}
        break
        ;;
    esac
  done

  COMPREPLY=()
  case $prev in
    -k | --key-file | --new-key | --files-from)
      _quorvel_names -f
      return
      ;;
    -o | --output-dir)
      _quorvel_names -d
      return
      ;;
    --strip-components)
      mapfile -t COMPREPLY < <(compgen -W "1 2 3" -- "$cur")
      return
      ;;
    -T | --threads)
      mapfile -t COMPREPLY < <(compgen -W "0 1 2 4 8 16" -- "$cur")
      return
      ;;
    -S | --suffix)
      mapfile -t COMPREPLY < <(compgen -W ".enc" -- "$cur")
      return
      ;;
  esac

  local options
  case $command in
    "")
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      fi
      return
      ;;
    help)
      mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      return
      ;;
    keygen)
      _quorvel_names -f
      return
      ;;
    encrypt) options="$common $batch" ;;
    decrypt) options="$common $batch --lenient --no-key-check" ;;
    rekey) options="$common --new-key --suffix --recursive --files-from --null" ;;
    check) options="--key-file --quiet --verbose --help --version --suffix --recursive --files-from --null" ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    _quorvel_names -f
  fi
}
complete -o filenames -F _quorvel quorvel
