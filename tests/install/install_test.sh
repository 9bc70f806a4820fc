#!/usr/bin/env bash
# The installation of a build tree, into a temporary prefix removed at the end.
#   tests/install/install_test.sh BUILD_DIR tree   the tree holds what it should,
#                                                  the programs run, the unit
#                                                  names the prefix; a DESTDIR
#                                                  install stages the same tree
#   tests/install/install_test.sh BUILD_DIR unit   systemd-analyze verify passes
#                                                  on the installed unit (its
#                                                  man: page found in the tree);
#                                                  77 (skipped) without it
set -u
build=$1
mode=$2

if [ "$mode" = unit ] && ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed (make deps installs systemd): skipped"
  exit 77
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fails=0
fail() {
  echo "FAIL: $*"
  fails=$((fails + 1))
}

if ! cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  echo "FAIL: cmake --install"
  exit 1
fi
unit=$prefix/lib/systemd/system/fdmi.service

if [ "$mode" = unit ]; then
  # The unit's Documentation= names man:fdmi(8), which systemd-analyze looks
  # up with man: the installed pages are where it looks.
  if ! out=$(MANPATH=$prefix/share/man: systemd-analyze verify "$unit" 2>&1); then
    echo "$out"
    fail "systemd-analyze verify $unit"
  elif [ -n "$out" ]; then
    echo "$out"
    fail "systemd-analyze verify has complaints"
  fi
  exit $((fails > 0))
fi

for f in bin/fdmi bin/fdmictl bin/fabricsim bin/storm-fabric \
  share/man/man8/fdmi.8 share/man/man1/fdmictl.1 share/man/man1/fabricsim.1 \
  share/bash-completion/completions/fdmictl lib/systemd/system/fdmi.service \
  share/fdmi/mibs/FDMI-SERVER-MIB.txt share/fdmi/mibs/SNMPv2-SMI.txt share/fdmi/wireshark/fdmi.lua \
  share/fdmi/default-fabric.toml share/doc/fdmi/README.md share/doc/fdmi/running.md \
  share/doc/fdmi/fdmictl.md; do
  [ -s "$prefix/$f" ] || fail "$f is not installed"
done
# The agent is built where net-snmp is installed, and installed with it.
[ -x "$build/tools/snmpagent/fdmi-snmp-agent" ] && { [ -x "$prefix/bin/fdmi-snmp-agent" ] || fail "bin/fdmi-snmp-agent is not installed"; }

for p in fdmi fdmictl fabricsim; do
  v=$("$prefix/bin/$p" --version 2>&1) || fail "$p --version: $v"
  [[ $v == "$p "* ]] || fail "$p --version says '$v'"
done

# The pages come from the programs' own help.
grep -q 'run\\-dir' "$prefix/share/man/man8/fdmi.8" || fail "fdmi(8) lacks --run-dir"
grep -q '^\.SH "\?SUB-COMMANDS' "$prefix/share/man/man1/fdmictl.1" || fail "fdmictl(1) has no SUB-COMMANDS section"
grep -q 'fdmictl store dump' "$prefix/share/man/man1/fdmictl.1" || fail "fdmictl(1) lacks store dump"
grep -q 'check' "$prefix/share/man/man1/fdmictl.1" || fail "fdmictl(1) lacks --check"
if command -v man >/dev/null; then
  page=$(MANWIDTH=100 man -l "$prefix/share/man/man1/fdmictl.1" 2>&1) || fail "man -l fdmictl.1: $page"
  grep -q 'fdmictl cli hbas' <<<"$page" || fail "fdmictl(1) as shown lacks 'fdmictl cli hbas'"
fi

# The installed tool finds the installed fabricsim and fdmi beside it.
fab=$tmp/fabric
if out=$("$prefix/bin/fdmictl" --dir "$fab" start --config "$prefix/share/fdmi/default-fabric.toml" --timeout 60 2>&1); then
  "$prefix/bin/fdmictl" --dir "$fab" status >/dev/null 2>&1 || fail "status of the installed fabric"
  "$prefix/bin/fdmictl" --dir "$fab" stop >/dev/null 2>&1 || fail "stop of the installed fabric"
else
  fail "installed fdmictl start: $out"
fi

# The unit names the installed binary and documentation.
grep -qx "ExecStart=$prefix/bin/fdmi" "$unit" || fail "the unit's ExecStart: $(grep ExecStart= "$unit")"
doc=$(sed -n 's/^Documentation=//p' "$unit")
for d in $doc; do
  case $d in
    man:fdmi\(8\)) ;;
    file://*) [ -f "${d#file://}" ] || fail "the unit's Documentation $d is not installed" ;;
    *) fail "the unit's Documentation names $d" ;;
  esac
done
[[ $doc == *"file://$prefix/share/doc/fdmi/running.md"* ]] || fail "the unit's Documentation: $doc"

# Staged for a package: the same tree below DESTDIR, naming the final prefix.
stage=$tmp/stage
if DESTDIR=$stage cmake --install "$build" --prefix /usr/local >"$tmp/stage.log" 2>&1; then
  [ -x "$stage/usr/local/bin/fdmi" ] || fail "DESTDIR: bin/fdmi not staged"
  grep -qx "ExecStart=/usr/local/bin/fdmi" "$stage/usr/local/lib/systemd/system/fdmi.service" ||
    fail "DESTDIR: the unit's ExecStart is not /usr/local/bin/fdmi"
else
  cat "$tmp/stage.log"
  fail "DESTDIR=$stage cmake --install"
fi
[ "$(find "$prefix" -type f | wc -l)" = "$(find "$stage/usr/local" -type f | wc -l)" ] ||
  fail "the DESTDIR tree differs from the prefix tree"

echo "$(find "$prefix" -type f | wc -l) files installed, $fails failures"
[ "$fails" = 0 ]
