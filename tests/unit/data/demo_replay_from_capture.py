#!/usr/bin/env python3
"""Writes the requests that one switch of the demo fabric received, from a
capture, for req_demo_replay_test:
    python3 tests/unit/data/demo_replay_from_capture.py CAPTURE SWITCH \\
        FCID=PORT_WWN ... > tests/unit/data/demo_sw1_requests.txt

The capture is fabricsim's (one interface per switch, each frame's comment
"VSAN v, swA to swB"); FCID=PORT_WWN pairs name the switch's logged-in HBA
ports (fdmictl list), whose registrations the server checks with the name
server. Each output line is one request in arrival order:
    VSAN S_ID D_ID SENDER PAYLOAD
hexadecimal, SENDER the port WWN for a request from an HBA port ('-' for the
management port and other switches). Answers (ACCEPT, REJECT) are left out:
they answer exchanges of the switch's own requests.
"""
import subprocess
import sys


def main():
    capture, switch = sys.argv[1], sys.argv[2]
    senders = {}
    for pair in sys.argv[3:]:
        fcid, wwn = pair.split("=")
        senders[int(fcid, 16)] = wwn.replace(":", "").lower()
    out = subprocess.run(
        ["tshark", "-r", capture, "-T", "fields", "-E", "separator=|", "-e", "fc.s_id", "-e", "fc.d_id",
         "-e", "frame.comment", "-e", "data.data"],
        check=True, capture_output=True, text=True).stdout
    print("# requests received by %s, from %s (tests/unit/data/demo_replay_from_capture.py)" % (switch, capture.split("/")[-1]))
    for line in out.splitlines():
        s_id, d_id, comment, payload = line.split("|")
        vsan_part, route = comment.split(", ")
        if not route.endswith(" to " + switch) or len(payload) < 32:
            continue
        if payload[16:20] in ("8001", "8002"):
            continue
        vsan = int(vsan_part.split()[1])
        sid = int(s_id.replace(".", ""), 16)
        did = int(d_id.replace(".", ""), 16)
        sender = senders.get(sid, "-") if (did & 0xFF) == 0xFA else "-"
        print("%x %06x %06x %s %s" % (vsan, sid, did, sender, payload))


if __name__ == "__main__":
    main()
