#!/bin/sh
# Holds docs/architecture.md against the tree:
#   - every file of feature/ and platform/ is named in the page, and every
#     server file the page names exists;
#   - every include and, given the built libraries, every call between files
#     points down the page's floors, or is one of the arrows the page names
#     in backquotes as `FILE -> FLOOR`, `FILE -> FILE` or `FILE -> prefix_`;
#   - platform/ includes nothing of feature/ or tools/, and its parts include
#     only the seam (platform/*.h) and themselves, but for named arrows.
#
#   docs/architecture-check.sh SOURCE_DIR [LIBRARY.a ...]
#   docs/architecture-check.sh SOURCE_DIR --draw      the floors with their files
#
# The calls are read from the libraries' symbol tables (nm): a member's
# undefined symbol that another member defines is a call (or a use of its
# data) from the one file to the other. ctest runs it on the built tree
# (docs.architecture). Exit status 1 lists what the page does not say.
set -eu

src=${1:?usage: architecture-check.sh SOURCE_DIR [--draw | LIBRARY.a ...]}
shift
page="$src/docs/architecture.md"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# ---- the page: floors (top first) and the arrows it names ----------------------
# A floor is a line of the code map's server or common part indented by
# exactly three blanks; the lines indented further continue it. A file
# belongs to the floor whose name is the longest start of its own name
# (fdmi_db_hba.cpp: fdmi_db), or to the floor whose text names it after
# "on this floor:" (up to a ';' or the floor's end).
awk -v floors="$work/floors" -v placed="$work/placed" -v arrows="$work/arrows" '
  /^```/ { fence = !fence; if (!fence) part = 0; next }
  fence && /^ feature\/fdmi\/(server|common)\// { part = 1; next }
  fence && /^ [^ ]/ { part = 0 }
  fence && part && /^   [A-Za-z_]/ { n++; print n, $1 > floors; here = 0 }
  fence && part && n > 0 {
    line = $0
    if (index(line, "on this floor:") > 0) { here = 1; line = substr(line, index(line, "on this floor:") + 14) }
    if (!here) next
    if (index(line, ";") > 0) { line = substr(line, 1, index(line, ";") - 1); here = 0 }
    while (match(line, /[A-Za-z0-9_]+\.(cpp|h)/)) {
      print substr(line, RSTART, RLENGTH), n > placed
      line = substr(line, RSTART + RLENGTH)
    }
  }
  {
    line = $0
    while (match(line, /`[A-Za-z0-9_.\/]+ -> [A-Za-z0-9_.\/]+`/)) {
      a = substr(line, RSTART + 1, RLENGTH - 2); split(a, p, " -> ")
      print p[1], p[2] > arrows
      line = substr(line, RSTART + RLENGTH)
    }
  }
' "$page"
touch "$work/placed" "$work/arrows"
[ -s "$work/floors" ] || { echo "architecture-check: no floors found in $page" >&2; exit 2; }

(cd "$src" && find feature platform -name '*.cpp' -o -name '*.h' | sort) > "$work/files"

# file -> floor number (0 for files outside the server's floors)
awk 'FILENAME == ARGV[1] { fl[$2] = $1; next }
     FILENAME == ARGV[2] { pl[$1] = $2; next }
     {
       f = $0; sub(/.*\//, "", f)
       if (f in pl) { print f, pl[f]; next }
       if ($0 !~ /^feature\//) { print f, 0; next }
       best = ""; for (m in fl) if ((index(f, m "_") == 1 || index(f, m ".") == 1) && length(m) > length(best)) best = m
       print f, (best == "" ? -1 : fl[best])
     }' "$work/floors" "$work/placed" "$work/files" > "$work/floor_of"

if [ "${1:-}" = "--draw" ]; then
  awk 'FILENAME == ARGV[1] { name[$1] = $2; next } $2 > 0 { files[$2] = files[$2] " " $1 }
       END { for (i = 1; i in name; i++) printf "%2d %-16s%s\n", i, name[i], files[i] }' \
    "$work/floors" "$work/floor_of"
  exit 0
fi

fail=0
say() { echo "architecture-check: $*"; fail=1; }

# ---- every file named, every named server file there ---------------------------
while read -r path; do
  f=${path##*/}
  re=$(printf '%s' "$f" | sed 's/\./\\./g')
  grep -qE "(^|[^A-Za-z0-9_])$re([^A-Za-z0-9_]|\$)" "$page" || say "$path is not named in docs/architecture.md"
done < "$work/files"
awk '$2 == -1 { print $1 }' "$work/floor_of" | while read -r f; do
  echo "architecture-check: $f is on no floor (no floor's name starts it, none places it)"
done | grep . && fail=1
for f in $(grep -oE '\bfdmi_[a-z0-9_]+\.(cpp|h)\b' "$page" | sort -u); do
  [ -n "$(cd "$src" && find feature platform tools tests bench fuzz -name "$f" 2>/dev/null | head -n 1)" ] ||
    say "docs/architecture.md names $f, which is not in the tree"
done

# ---- arrows: includes, then calls ---------------------------------------------
# check FROM TO KIND: an edge between two files (base names) and what it is.
check_edges() {
  awk -v kind="$1" 'FILENAME == ARGV[2] { fl[$1] = $2; next }
       FILENAME == ARGV[3] { ok[$1 " " $2] = 1; next }
       FILENAME == ARGV[4] { name[$1] = $2; next }
       {
         from = $1; to = $2; what = $3
         if (!(from in fl) || !(to in fl)) next
         a = fl[from]; b = fl[to]
         if (!((a > 0 && b > 0 && b < a) || (a == 0 && b > 0))) next
         if (ok[from " " to] || ok[from " " name[b]]) next
         named = 0
         for (k in ok) { split(k, p, " "); if (p[1] == from && p[2] ~ /_$/ && index(what, p[2]) == 1) named = 1 }
         if (named) next
         key = from " " kind " " to
         if (!(key in seen)) { seen[key] = what; order[++n] = key } else seen[key] = seen[key] ", " what
       }
       END { for (i = 1; i <= n; i++) { k = order[i]; w = (kind == "includes") ? "" : " (" seen[k] ")"
               printf "architecture-check: %s%s points up and is not named\n", k, w } }' \
    /dev/null "$work/floor_of" "$work/arrows" "$work/floors" -
}

# Includes: #include "feature/..." or "tools/..." from every file; within
# platform/, a part including another part.
while read -r path; do
  f=${path##*/}
  sed -n 's/^#include "\([^"]*\)".*/\1/p' "$src/$path" | while read -r inc; do
    i=${inc##*/}
    case "$path:$inc" in
      feature/*:feature/*) echo "$f $i $i" ;;
      platform/*:feature/* | platform/*:tools/* | feature/*:tools/*)
        grep -q -x -F "$f $i" "$work/arrows" || echo "architecture-check: $path includes $inc, which it may not"
        ;;
      feature/*:platform/*/*)
        grep -q -x -F "$f $i" "$work/arrows" || echo "architecture-check: $path includes $inc, past the seam"
        ;;
      platform/*/*:platform/*/*)
        own=${path#platform/}; own=${own%%/*}; other=${inc#platform/}; other=${other%%/*}
        if [ "$own" != "$other" ] && [ "$other" != wire ] && ! grep -q -x -F "$f $i" "$work/arrows"; then
          echo "architecture-check: $path includes $inc, another part of the platform"
        fi
        ;;
      platform/*:platform/*/*)
        echo "architecture-check: $path, a platform declaration, includes $inc"
        ;;
    esac
  done
done < "$work/files" > "$work/includes"
grep '^architecture-check' "$work/includes" && fail=1
grep -v '^architecture-check' "$work/includes" | check_edges includes > "$work/out" || true
[ -s "$work/out" ] && { cat "$work/out"; fail=1; }

# Calls, from the libraries given: member file -> defining member file.
if [ $# -gt 0 ]; then
  for lib in "$@"; do
    nm -A "$lib" 2>/dev/null | awk '{
        split($1, p, ":"); m = p[2]; sub(/\.o$/, "", m)
        if (NF == 3 && $2 ~ /^[TDBR]$/) print "D", m, $3
        else if ($(NF - 1) == "U") print "U", m, $NF
      }'
  done > "$work/symbols"
  awk '$1 == "D" { def[$3] = $2; next } { u[++n] = $2 " " $3 }
       END { for (i = 1; i <= n; i++) { split(u[i], p, " ")
               if ((p[2] in def) && def[p[2]] != p[1]) print p[1], def[p[2]], p[2] } }' \
    "$work/symbols" > "$work/calls_mangled"
  # Names as written, for the arrows and for a reader.
  awk '{ print $3 }' "$work/calls_mangled" | c++filt | sed 's/(.*//' > "$work/names"
  paste -d' ' "$work/calls_mangled" "$work/names" | awk '{ print $1, $2, $4 }' | sort -u |
    check_edges calls > "$work/out" || true
  [ -s "$work/out" ] && { cat "$work/out"; fail=1; }
fi

[ "$fail" -eq 0 ] && echo "architecture-check: docs/architecture.md matches the tree"
exit "$fail"
