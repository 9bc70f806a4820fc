#!/usr/bin/env bash
# Walks fdmictl's sub-commands through its own --help, so that what is built
# from it (the man page's sub-command section) and what is checked against it
# (the bash completion) follow the tool as it is.
#   dist/fdmictl-help-tree.sh FDMICTL tree   one line per sub-command:
#                                            PATH|CHILDREN|OPTIONS|WORDS|VALUED
#                                            (PATH "" for the tool itself;
#                                            WORDS what is typed to reach
#                                            its sub-commands and options,
#                                            @NAME for a positional;
#                                            VALUED the options that take a
#                                            value)
#   dist/fdmictl-help-tree.sh FDMICTL h2m [OUT]
#                                            a help2man include: [SUB-COMMANDS]
#                                            with every sub-command's help
#                                            (into OUT, or standard output)
# A sub-command that takes positionals before its own sub-commands
# ("cli [OPTIONS] switch SUBCOMMAND") is walked with their names in their place.
set -euo pipefail
tool=$1
mode=$2
if [ $# -ge 3 ]; then
  exec >"$3.tmp"
  trap 'rm -f "$3.tmp"' EXIT
fi

# The help of one path, the tool's own path shown as "fdmictl", the footer of
# global options (the same under every sub-command) left out.
help_of() {
  "$tool" "$@" --help 2>&1 | sed -e "s#$tool#fdmictl#g" | awk '/^Global options/ {exit} {print}'
}

children_of() {
  awk '/^Subcommands:/ {f = 1; next} f && /^$/ {f = 0} f && /^  [a-z]/ {print $1}' <<<"$1"
}

options_of() {
  awk '/^Options:/ {f = 1; next} f && /^[^ ]/ {f = 0} f && /^  -/ {print $1}' <<<"$1" |
    tr ',' '\n' | grep -E '^--?[A-Za-z0-9]' || true
}

# Options shown with a value type ("-s,--switch TEXT", "--vsan UINT=1").
valued_of() {
  awk '/^Options:/ {f = 1; next} f && /^[^ ]/ {f = 0} f && /^  -[^ ]* [A-Z]/ {print $1}' <<<"$1" |
    tr ',' '\n' | grep -E '^--?[A-Za-z0-9]' || true
}

# The positionals named between [OPTIONS] and SUBCOMMAND in the usage line.
placeholders_of() {
  sed -n 's/^Usage: .*\[OPTIONS\] \(.*\) SUBCOMMAND.*/\1/p' <<<"$1" | head -n 1
}

# roff: a backslash is written \e, a line may not begin with . or '.
roff_text() {
  sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
}

# walk PATH-WORDS... : one call per sub-command, depth first, in help order.
walk() {
  local -a path=("$@")
  local -a shown=()
  local w
  for w in "${path[@]}"; do [[ $w == @* ]] || shown+=("$w"); done
  local help
  help=$(help_of "${path[@]//@/}")
  local children options valued
  children=$(children_of "$help" | tr '\n' ' ' | sed 's/ $//')
  options=$(options_of "$help" | tr '\n' ' ' | sed 's/ $//')
  valued=$(valued_of "$help" | tr '\n' ' ' | sed 's/ $//')
  local -a fill=()
  local p
  for p in $(placeholders_of "$help"); do fill+=("@$p"); done
  if [ "$mode" = tree ]; then
    printf '%s|%s|%s|%s|%s\n' "${shown[*]:-}" "$children" "$options" "${path[*]:-} ${fill[*]:-}" "$valued"
  elif [ ${#shown[@]} -gt 0 ]; then
    printf '.SS "fdmictl %s"\n.nf\n' "${shown[*]}"
    roff_text <<<"$help"
    printf '.fi\n'
  fi
  [ -n "$children" ] || return 0
  local c
  for c in $children; do walk "${path[@]}" "${fill[@]}" "$c"; done
}

case $mode in
  tree) walk ;;
  h2m)
    printf '[SUB-COMMANDS]\nEvery sub-command, with its own options (fdmictl SUB-COMMAND --help).\n'
    walk
    ;;
  *) echo "usage: $0 FDMICTL tree|h2m [OUT]" >&2; exit 2 ;;
esac
# Whole or not at all: a build stopped half-way leaves no short page behind.
if [ $# -ge 3 ]; then
  mv "$3.tmp" "$3"
  trap - EXIT
fi
