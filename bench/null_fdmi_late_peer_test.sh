#!/bin/sh
# The null responder's floor holds only if its fabric converges like the real
# one: a peer whose server binds its sockets late drops the first
# announcements, and must still learn every HBA from the ones sent again.
# Usage: bench/null_fdmi_late_peer_test.sh BUILD_DIR
set -eu

B=$(cd "$1" && pwd)
C=$B/tools/fdmictl/fdmictl
HBAS=300
D=$(mktemp -d /tmp/nl.XXXXXX)
trap '"$C" --dir "$D" stop >/dev/null 2>&1 || true; rm -rf "$D"' EXIT

"$B/tools/fabricsim/storm-fabric" --switches 3 --hbas "$HBAS" --topology line >"$D/fabric.toml"
# sw3's responder comes up well after sw1's and sw2's HBAs have registered.
cat >"$D/late.sh" <<EOF
#!/bin/sh
case "\$FDMI_RUN_DIR" in */sw3/run) sleep 2 ;; esac
exec "$B/bench/null_fdmi"
EOF
chmod +x "$D/late.sh"
"$C" --dir "$D" start --config "$D/fabric.toml" --fdmi "$D/late.sh" --wait up --timeout 60 >/dev/null

# held SWITCH: the HBAs the switch's GRHL counts.
held() { "$C" --dir "$D" show "$1" | sed -n 's/^[^ ]* VSAN 1: \([0-9]*\) HBAs.*/\1/p'; }
i=0
while :; do
  n1=$(held sw1) n2=$(held sw2) n3=$(held sw3)
  [ "$n1" = "$HBAS" ] && [ "$n2" = "$HBAS" ] && [ "$n3" = "$HBAS" ] && exit 0
  i=$((i + 1))
  if [ "$i" -ge 60 ]; then
    echo "not converged: sw1 $n1, sw2 $n2, sw3 $n3 of $HBAS HBAs" >&2
    cat "$D/fabricsim.log" >&2
    exit 1
  fi
  sleep 0.5
done
