#!/usr/bin/env bash
# The bash completion of fdmictl against the tool itself: at every
# sub-command that `fdmictl ... --help` lists, the completion offers exactly
# its sub-commands, and exactly its options beside the global ones, knowing
# which of them take a value. A
# sub-command added, renamed or given a new option without the completion
# following fails here, naming it.
#   tests/install/completion_test.sh FDMICTL COMPLETION_FILE HELP_TREE_SCRIPT

# The _fdmictl tables come from the completion file sourced below.
# shellcheck disable=SC2154
set -u
tool=$(readlink -f "$1")
completion=$(readlink -f "$2")
tree=$(readlink -f "$3")

# shellcheck source=/dev/null
source "$completion" || { echo "cannot source $completion"; exit 1; }

# What the completion offers with WORDS typed and the last word being completed.
offered() {
  COMP_WORDS=(fdmictl "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _fdmictl
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u
}

words_sorted() { tr ' ' '\n' <<<"$*" | sed '/^$/d' | sort -u; }

fails=0
differs() {  # WHAT WANT GOT
  if [ "$2" != "$3" ]; then
    echo "FAIL: $1"
    diff <(printf '%s' "${2:+$2$'\n'}") <(printf '%s' "${3:+$3$'\n'}") |
      sed -n 's/^</  missing:/p; s/^>/  not in --help:/p'
    fails=$((fails + 1))
  fi
}

# In an empty folder, so that no file name looks like a sub-command.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp" || exit 1

listing=$("$tree" "$tool" tree) || { echo "cannot walk $tool --help"; exit 1; }
[ "$(wc -l <<<"$listing")" -gt 10 ] || { echo "too few sub-commands read from --help:"; echo "$listing"; exit 1; }
globals=$(awk -F'|' '$1 == "" {print $3}' <<<"$listing")
paths=0
while IFS='|' read -r path children options words valued; do
  paths=$((paths + 1))
  typed=()
  for w in $words; do typed+=("${w#@}"); done
  at=${path:-fdmictl}
  differs "sub-commands of '$at'" "$(words_sorted "$children")" "$(offered "${typed[@]}" "")"
  differs "options of '$at'" "$(words_sorted "$options" "$globals")" "$(offered "${typed[@]}" "-")"
  # The path is followed past an option only when it knows whether a value follows.
  for o in $options; do
    if [[ " $valued " == *" $o "* ]]; then
      [[ $_fdmictl_valued == *" $o "* ]] || { echo "FAIL: '$at $o' takes a value; _fdmictl_valued lacks it"; fails=$((fails + 1)); }
    else
      [[ $_fdmictl_valued != *" $o "* ]] || { echo "FAIL: '$at $o' is a flag; _fdmictl_valued has it"; fails=$((fails + 1)); }
    fi
  done
done <<<"$listing"

# Options and their values, and positionals, are stepped over on the way.
differs "after --dir F, st..." "$(words_sorted start status stop store startup-config)" "$(offered --dir /tmp st)"
differs "after cli --timeout-ms 9 SWITCH" "$(words_sorted "$(awk -F'|' '$1 == "cli" {print $2}' <<<"$listing")")" \
  "$(offered cli --timeout-ms 9 sw1 "")"
differs "a switch name is no sub-command" "" "$(offered cli "")"
differs "start --wait" "$(words_sorted up registered none)" "$(offered start --wait "")"
touch "$tmp/fdmi_runtime_db.varn"
differs "store dump FILE" "$tmp/fdmi_runtime_db.varn" "$(offered store dump "$tmp/fdmi_run")"

echo "$paths sub-command paths checked, $fails failures"
[ "$fails" = 0 ]
