#!/usr/bin/env python3
"""Writes seeds for the frame, sequence and fdmictl targets from a capture of
`make demo`, read with tshark:
    DEMO_CAPTURE=/tmp/demo.pcapng make demo
    python3 fuzz/seeds_from_capture.py /tmp/demo.pcapng

The capture holds what the demo's switches and tool said to each other: the
tool's queries on 0xFFFFFA, and between domain controllers the FETCH, GHAT
and GPAT of a link coming back up, each with its ACCEPT. Those become
  frame: each distinct query as from an HBA, each inter-switch request from
         the peer's domain controller, each FETCH answer on the exchange of
         an outstanding FETCH;
  seq:   per FETCH answer, a VSAN leaving the suppress-update list (which
         sends a FETCH to the peer), the answer, then the answers to the
         GHAT and GPAT queued after it in the order the server queues them
         (those that do not fit one input are rejected instead), and the
         tool's queries of the HBAs so learned;
  fdmictl: the detail view of a VSAN from the tool's answers.
The names in the capture are the demo fabric's (NAA 1 and 2, company id
00:00:00).
"""
import collections
import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import make_seeds as ms  # noqa: E402

MAX_INPUT = 4096  # run-fuzz.sh's -max_len
ACCEPT, REJECT = 0x8002, 0x8001
GHAT, GPAT, FETCH = 0x101, 0x110, 0xE105


class Frame:
    def __init__(self, raw):
        self.vsan = int.from_bytes(raw[2:4], "big") >> 1
        fc = raw[8:32]
        self.r_ctl = fc[0]
        self.d_id = int.from_bytes(fc[1:4], "big")
        self.s_id = int.from_bytes(fc[5:8], "big")
        self.ox_id = int.from_bytes(fc[16:18], "big")
        self.ct = raw[32:]
        self.code = int.from_bytes(self.ct[8:10], "big") if len(self.ct) >= 16 else None

    def from_dc(self): return self.s_id >> 8 == 0xFFFC and self.d_id >> 8 == 0xFFFC


def frames(capture):
    out = subprocess.run(["tshark", "-r", capture, "-T", "json", "-x"], check=True, capture_output=True, text=True)
    return [Frame(bytes.fromhex(p["_source"]["layers"]["frame_raw"][0])) for p in json.loads(out.stdout)]


def pair_answers(fs):
    """Each request with the ACCEPT or REJECT that came back on its exchange."""
    open_ = {}
    pairs = []
    for f in fs:
        if f.code is None:
            continue
        if f.r_ctl == 2:
            open_[(f.vsan, f.s_id, f.d_id, f.ox_id)] = f
        elif f.r_ctl == 3 and f.code in (ACCEPT, REJECT):
            req = open_.pop((f.vsan, f.d_id, f.s_id, f.ox_id), None)
            if req is not None:
                pairs.append((req, f))
    return pairs


def fetch_records(body):
    """(HBA identifier, [port names]) of a FETCH answer's payload."""
    n = int.from_bytes(body[0:4], "big")
    at, recs = 4, []
    for _ in range(n):
        hba = body[at:at + 8]
        p = int.from_bytes(body[at + 8:at + 12], "big")
        recs.append((hba, [body[at + 12 + 8 * k:at + 20 + 8 * k] for k in range(p)]))
        at += 12 + 8 * p
    return recs


def frame_seeds(fs, pairs):
    port0 = ms.be64(ms.PORT[0])
    seen, n = set(), collections.Counter()

    def keep(name, head, ct):
        if (head, ct) in seen:
            return
        seen.add((head, ct))
        n[name] += 1
        ms.write("frame", f"demo_{name}_{n[name]}", head + ct)

    for f in fs:
        if f.r_ctl != 2 or f.code is None:
            continue
        if f.d_id == 0xFFFFFA:
            keep(f"query_{f.code:04x}", bytes([0x10, 0]) + port0, f.ct)  # from an HBA the name server knows
        elif f.from_dc():
            keep(f"isw_{f.code:04x}", bytes([0x03, 0]) + port0, f.ct)  # from the peer's domain controller
    for req, ans in pairs:
        if req.code == FETCH and ans.code == ACCEPT:
            keep("fetch_answer", bytes([0x43, 0]) + port0, ans.ct)  # on the outstanding FETCH's exchange


def seq_seeds(fs, pairs):
    # Answers of inter-switch queries by (vsan, answering domain, command, name).
    answers = {}
    for req, ans in pairs:
        if req.from_dc() and req.code in (GHAT, GPAT):
            answers[(req.vsan, req.d_id & 0xFF, req.code, req.ct[16:24])] = ans.ct
    queries = [f for f in fs if f.r_ctl == 2 and f.d_id == 0xFFFFFA and f.code is not None]
    reject = ms.ct(REJECT, reason=9, expl=0)
    # VSAN 1 goes into the suppress-update list and out again: the FETCH to
    # the peer leaves at the next expiry.
    head = bytes([0]) + ms.msg(7801, ms.mgmt(1, 8, 1)) + ms.msg(7801, ms.mgmt(1, 9, 1)) + ms.later(0x84)
    n = 0
    for req, ans in pairs:
        if req.code != FETCH or ans.code != ACCEPT:
            continue
        dom = req.d_id & 0xFF
        recs = fetch_records(ans.ct[16:])
        order = []
        for hba, ports in recs:
            order.append(answers.get((req.vsan, dom, GHAT, hba)))
            order += [answers.get((req.vsan, dom, GPAT, p)) for p in ports]
        names = {hba for hba, _ in recs} | {p for _, ps in recs for p in ps}
        tail = [ms.frame(0, q.ct) for q in queries if q.vsan == req.vsan and (
            q.code == 0x100 or q.ct[16:24] in names)]
        # One input per HBA answered in full, those before it rejected.
        for first in range(len(order)):
            if order[first] is None:
                continue
            s = head + ms.frame(0, ans.ct, sock=2, sender=1, answer=True)
            steps = 4
            for i, a in enumerate(order):
                body = reject if i < first or a is None else a
                piece = ms.frame(0, body, sock=2, sender=1, answer=True)
                if len(s) + len(piece) > MAX_INPUT - 64 or steps >= 40:
                    break
                s += piece
                steps += 1
            for piece in tail:
                if len(s) + len(piece) > MAX_INPUT or steps >= 48:
                    break
                s += piece
                steps += 1
            n += 1
            ms.write("seq", f"demo_fetch_{n}", s)
            if n >= 12:
                return


def fdmictl_seeds(pairs):
    # The tool's own queries (from its management port) and their answers.
    tool = [(q, a) for q, a in pairs if q.d_id == 0xFFFFFA and a.code == ACCEPT]
    by_vsan = collections.defaultdict(list)
    for q, a in tool:
        by_vsan[q.vsan].append(a.ct)
    for vsan, cts in sorted(by_vsan.items()):
        data = b""
        for c in cts:
            if len(data) + 2 + len(c) > MAX_INPUT - 1:
                break
            data += ms.be16(len(c)) + c
        ms.write("fdmictl", f"demo_detail_vsan{vsan}", bytes([2]) + data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: seeds_from_capture.py CAPTURE.pcapng")
    fs = frames(sys.argv[1])
    pairs = pair_answers(fs)
    frame_seeds(fs, pairs)
    seq_seeds(fs, pairs)
    fdmictl_seeds(pairs)


if __name__ == "__main__":
    main()
