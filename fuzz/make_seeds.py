#!/usr/bin/env python3
"""Writes the generated seeds of the fuzz targets into fuzz/corpus/<target>/.

The requests are laid out as HBAs, the platform and the tools send them
(docs/frames.md, docs/platform-messages.md, docs/management.md); the frame
and message seeds kept for the single-frame targets are turned into
sequences too. Run it again after changing a target's input format:
    python3 fuzz/make_seeds.py
Names are neutral (fuzz_server.h says how): the switches' and the sequence
target's port pool are read from there, every other name is checked against
the same rule.
"""
import pathlib
import re
import struct

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE / "corpus"


def be16(v): return struct.pack(">H", v)
def be32(v): return struct.pack(">I", v & 0xFFFFFFFF)
def be64(v): return struct.pack(">Q", v)


def write(target, name, data):
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


# ---- names -------------------------------------------------------------------
def neutral(w):
    """w unchanged when it is a neutral name: NAA 1 or 2, company id 00:00:00."""
    b = w.to_bytes(8, "big")
    if b[0] >> 4 not in (1, 2) or b[2:5] != bytes(3):
        raise ValueError(f"{w:016x} is not a neutral name")
    return w


def header_names():
    """The names fuzz_server.h defines, as integers (a list for an array)."""
    text = (HERE / "fuzz_server.h").read_text()
    out = {}
    for m in re.finditer(r"constexpr fdmi_wwn_t (k_\w+)(\[\d+\])?\s*=?\s*\{(.*?)\};", text, re.S):
        groups = re.findall(r"\{([^{}]*)\}", m.group(3)) if m.group(2) else [m.group(3)]
        names = [neutral(int.from_bytes(bytes(int(x, 0) for x in g.split(",")), "big")) for g in groups]
        out[m.group(1)] = names if m.group(2) else names[0]
    return out


NAMES = header_names()
SW_WWN, PEER_WWN = NAMES["k_sw_wwn"], NAMES["k_peer_wwn"]


# ---- FDMI requests ------------------------------------------------------------
CMD = dict(GRHL=0x100, GHAT=0x101, GRPL=0x102, GPAT=0x110, RHBA=0x200, RHAT=0x201, RPRT=0x210, RPA=0x211,
           DHBA=0x300, DHAT=0x301, DPRT=0x310, DPA=0x311, ACCEPT=0x8002, REJECT=0x8001)


def ct(code, payload=b"", reason=0, expl=0):
    return bytes([1, 0, 0, 0, 0xFA, 0x10, 0, 0]) + be16(code) + be16(0) + bytes([0, reason, expl, 0]) + payload


def attrs(entries):
    out = be32(len(entries))
    for t, v in entries:
        out += be16(t) + be16(4 + len(v)) + v
    return out


def text(s, width):
    b = s.encode()[: width - 1]
    return b + bytes(width - len(b))


HBA = [neutral(0x2000000000000001), neutral(0x2000000000000002)]
PORT = NAMES["k_port_pool"][:6]  # the sequence target's port pool, 0..5
HBA_ATTRS = attrs([(1, be64(neutral(0x2000000000000009))), (2, text("Neutral Adapters", 64)), (5, text("1.0", 32))])
HBA_ATTRS2 = attrs([(2, text("Neutral Adapters B", 64)), (7, text("4.2", 32))])
PORT_ATTRS = attrs([(1, bytes(2) + b"\x01\x00" + bytes(28)), (2, be32(0x1B)), (3, be32(0x8)), (4, be32(2048))])
PORT_ATTRS2 = attrs([(3, be32(0x2)), (6, text("host-a", 256)[:32])])


def rhba(h, ports, a=HBA_ATTRS): return ct(CMD["RHBA"], be64(h) + be32(len(ports)) + b"".join(map(be64, ports)) + a)
def rhat(h, a): return ct(CMD["RHAT"], be64(h) + a)
def rprt(h, p, a): return ct(CMD["RPRT"], be64(h) + be64(p) + a)
def rpa(p, a): return ct(CMD["RPA"], be64(p) + a)
def by_name(c, n): return ct(CMD[c], be64(n))


# ---- the sequence target ---------------------------------------------------------
def step(op, arg):
    if len(arg) < 255:
        return bytes([op, len(arg)]) + arg
    return bytes([op, 255]) + be16(len(arg)) + arg


def frame(pool, body, sock=1, sender=0, vsan2=False, answer=False):
    sel = pool | sender << 3 | (0x20 if vsan2 else 0) | (0x40 if answer else 0)
    return step(0 if sock == 1 else 1, bytes([sel]) + body)


OPC = [145, 252, 253, 525, 1207, 7663, 7801, 7802, 7803, 7804, 7690]


def msg(opcode, payload): return step(2, bytes([OPC.index(opcode)]) + payload)
def answer(which, payload, reject=False): return step(3, bytes([which, 1 if reject else 0]) + payload)
def command(n, pick=0, words=b""): return step(4, bytes([n, pick]) + words)
def later(t): return step(5, bytes([t]))
def fault(op, nth): return step(6, bytes([op, nth]))


def mgmt(word0, sub, vsan, name=0):
    return be32(word0) + bytes(108) + be32(sub) + be32(vsan) + be64(name)


def snmp(op, obj, vsan, hba=0, port=0, value=0): return mgmt(op, obj, vsan, hba) + be64(port) + be32(value)


def seq_seeds():
    s = {}
    reg = frame(0, rhba(HBA[0], [PORT[0]]))
    s["register_merge_deregister"] = bytes([0]) + reg + b"".join([
        frame(0, rhat(HBA[0], HBA_ATTRS2)),
        frame(0, rprt(HBA[0], PORT[1], PORT_ATTRS)),
        frame(1, rpa(PORT[1], PORT_ATTRS2)),
        frame(0, ct(CMD["GRHL"])), frame(0, by_name("GHAT", HBA[0])), frame(0, by_name("GRPL", HBA[0])),
        frame(1, by_name("GPAT", PORT[1])),
        frame(0, by_name("DHAT", HBA[0])), frame(1, by_name("DPA", PORT[1])), frame(1, by_name("DPRT", PORT[1])),
        frame(0, by_name("DHBA", HBA[0])), frame(0, ct(CMD["GRHL"]))])
    s["port_takeover"] = bytes([0]) + b"".join([
        frame(0, rhba(HBA[0], [PORT[0], PORT[1]])),
        frame(1, rpa(PORT[1], PORT_ATTRS)),
        frame(2, rhba(HBA[1], [PORT[2], PORT[1]])),
        frame(2, rprt(HBA[1], PORT[0], PORT_ATTRS2)),
        frame(0, rhba(HBA[0], [PORT[0]], HBA_ATTRS2)),
        frame(0, by_name("DHBA", HBA[0])),
        frame(2, by_name("GRPL", HBA[1]))])
    s["suppress_resume"] = bytes([4]) + b"".join([
        reg,
        msg(7801, mgmt(1, 8, 1)), frame(0, rhat(HBA[0], HBA_ATTRS2)), msg(7801, mgmt(1, 10, 0)),
        msg(7801, mgmt(1, 9, 1)), msg(7801, mgmt(1, 1, 1)), msg(7801, mgmt(1, 2, 1, HBA[0])),
        msg(7801, mgmt(1, 3, 1, HBA[0])), msg(7801, mgmt(1, 4, 1, PORT[0])), later(0x85)])
    s["snmp_get_next"] = bytes([0]) + b"".join([
        reg, frame(0, rprt(HBA[0], PORT[1], PORT_ATTRS)),
        msg(7804, snmp(1, 2, 1, HBA[0])), msg(7804, snmp(2, 2, 0, 0)), msg(7804, snmp(2, 2, 1, HBA[0])),
        msg(7804, snmp(1, 4, 1, HBA[0], PORT[1])), msg(7804, snmp(2, 4, 1, HBA[0], 0)),
        msg(7804, snmp(1, 6, 1)), msg(7804, snmp(2, 6, 0)), msg(7804, snmp(3, 7, 0, value=1)),
        msg(7804, snmp(1, 7, 0)), msg(7663, be32(1) + be16(0) + be16(0))])
    s["save_shrink_snapshot"] = bytes([0]) + b"".join([
        reg, frame(0, rprt(HBA[0], PORT[1], PORT_ATTRS)),
        command(0, 0x10), command(1, 0, be32(0)), command(2, 2), later(0x81),
        fault(0, 1), frame(0, rhat(HBA[0], HBA_ATTRS2)), fault(3, 1), frame(0, by_name("DHBA", HBA[0])),
        command(0, 0x10), frame(0, ct(CMD["GRHL"]))])
    mirror_hba = struct.pack(">HH", 20, 292) + be16(0x8010) + bytes(2) + be32(1) + be64(HBA[1]) + bytes(4) + bytes(292)
    s["standby_switchover"] = bytes([1]) + b"".join([
        command(4, 0), msg(7802, mirror_hba), msg(7801, mgmt(1, 1, 1)),
        command(5, 0, be32(0) * 3 + be32(1)), command(6), command(7),
        reg, frame(0, ct(CMD["GRHL"])), msg(7803, mirror_hba[:4 + 20])])
    s["standby_gsync"] = bytes([1]) + command(3, 2) + command(4) + command(5) + command(7) + reg
    s["peer_fetch_answer"] = bytes([0]) + reg + later(0x84) + frame(0, b"", sock=2, sender=1, answer=True)
    s["name_server_answer"] = bytes([0]) + frame(0, rhba(HBA[0], [PORT[0]]), vsan2=True) + \
        answer(0, be32(0)) + answer(1, be32(0)) + answer(2, b"", reject=True) + later(0x82)
    for name, data in s.items():
        write("seq", name, data)

    # The single-frame and single-message seeds, each after a registration.
    # The capture's frames (demo_*) have sequences of their own, made by
    # seeds_from_capture.py.
    for f in sorted((ROOT / "frame").iterdir()):
        b = f.read_bytes()
        if len(b) < 10 or f.name.startswith("demo_"):
            continue
        a = b[0]
        sender = (a >> 1) & 3
        if sender == 3:
            sender = 2
        sel_frame = frame(0, b[10:], sock=2 if a & 1 else 1, sender=sender, vsan2=bool(a & 8), answer=bool(a & 0x40))
        write("seq", "frame_" + f.name[:12], bytes([2 if a & 0x20 else 0]) + reg + sel_frame)
    for f in sorted((ROOT / "msg").iterdir()):
        b = f.read_bytes()
        if len(b) < 1:
            continue
        opcode = OPC[(b[0] & 0x0F) % 10]
        write("seq", "msg_" + f.name[:12], bytes([1 if (b[0] & 0x30) == 0x20 else 0]) + reg + msg(opcode, b[1:]))


# ---- the wire targets -------------------------------------------------------------
def zuno(flags, opcode, token, src, dst, payload):
    return b"ZUNO" + be16(1) + be16(flags) + be32(opcode) + be32(token) + be32(0xFE000000) + be32(src) + \
        be32(0xFE000000) + be32(dst) + be32(len(payload)) + payload


def fc_frame(vsan, r_ctl, d_id, s_id, ox, payload):
    vft = bytes([0x50, 0]) + be16(vsan << 1) + bytes(4)
    fc = bytes([r_ctl]) + be32(d_id)[1:] + b"\0" + be32(s_id)[1:] + bytes([0x20]) + be32(0x290000)[1:] + \
        bytes([0, 0]) + be16(0) + be16(ox) + be16(0xFFFF) + be32(0)
    return vft + fc + payload


def tstr(s): return be16(len(s)) + s.encode()


def wire_seeds():
    hello = struct.pack(">iIIIII", 1000, 1, 1, 0, 1, 0) + tstr("nonvolatile:/kolva/cfg/") + \
        tstr("volatile:/kolva/run/") + tstr("nonvolatile:/kolva/dbg/") + tstr("fdmi_")
    frm = fc_frame(1, 2, 0xFFFFFA, 0x610100, 0x1234, rhba(HBA[0], [PORT[0]]))
    bind = b"FCBD" + be16(1) + be16(0) + be32(0xFFFFFA) + be32(0xFFFFFF) + bytes([0x20, 0xFA, 0x10, 0x02])
    common = {
        "datagram_hello": zuno(4, 0xFFFF0101, 1, 105, 1, be32(105) + be32(4242)),
        "datagram_heartbeat": zuno(0, 0xFFFF0102, 0, 105, 1, be32(0)),
        "frame_rhba": frm,
        "frame_reply": fc_frame(1, 3, 0x610100, 0xFFFFFA, 0x1234, ct(CMD["ACCEPT"])),
        "bind": bind,
    }
    # One target for the platform's wire (fuzz_wire.cpp): its selector byte.
    sels = {"datagram": 0, "hello": 1, "command": 2, "frame": 3, "filter": 4, "bind": 5, "desc": 6,
            "completion": 7, "service": 8, "answer": 9}
    for name, data in common.items():
        write("wire", name, bytes([sels[name.split("_")[0]]]) + data)
    write("wire", "hello_answer", bytes([1]) + hello)
    write("wire", "cmd_cfg_write", bytes([2, 1]) + be32(7) + tstr("nonvolatile:/kolva/cfg/") + tstr(""))
    write("wire", "cmd_shrink", bytes([2, 2]) + be32(8) + be32(65536))
    write("wire", "cmd_switchover", bytes([2, 6]) + be32(9) + be32(0) * 3 + be32(1))
    flt = bytearray(128)
    flt[12:16] = be32(0xFFFFFA)
    flt[16:20] = be32(0xFFFFFF)
    flt[20], flt[22], flt[28], flt[29] = 0x20, 0x02, 0xFA, 0x10
    write("wire", "filter_and_frame", bytes([4]) + bytes(flt) + frm)
    desc = bytearray(128)
    desc[8:12] = be32(0x1000)
    desc[44:46] = be16(1)
    desc[48:52] = be32(0x610100)
    desc[52:56] = be32(0xFFFFFA)
    write("wire", "desc", bytes([6]) + bytes(desc))
    write("wire", "completion", bytes([7]) + be32(7) + be32(0))
    write("wire", "service_ns_query", bytes([8]) + be32(0x610100) + be32(1))
    write("wire", "service_wwn_req", bytes([8]) + be32(1) + bytes(512))
    write("wire", "answer_reject", bytes([9]) + ct(CMD["REJECT"], reason=9, expl=0x10))


def tool_seeds():
    grhl = ct(CMD["ACCEPT"], be32(2) + be64(HBA[0]) + be64(HBA[1]))
    ghat = ct(CMD["ACCEPT"], HBA_ATTRS)
    grpl = ct(CMD["ACCEPT"], be32(2) + be64(PORT[0]) + be64(PORT[1]))
    gpat = ct(CMD["ACCEPT"], PORT_ATTRS)
    rej = ct(CMD["REJECT"], reason=9, expl=0x11)
    write("tools_codec", "hba_block", bytes([0]) + HBA_ATTRS)
    write("tools_codec", "port_block", bytes([1]) + PORT_ATTRS)
    write("tools_codec", "answer_list", bytes([2]) + grhl)
    write("tools_codec", "answer_cut_list", bytes([2]) + ct(CMD["ACCEPT"], be32(5) + be64(HBA[0])))
    write("tools_codec", "cli_reply", bytes([3]) + be32(1) + be32(8) + be32(0) + bytes(100) + be64(HBA[0]))
    write("tools_codec", "cfg_text", bytes([4]) + be32(1) + be32(1) + be32(105) + be32(1) + be32(0) + be32(0) +
          be32(1) + be32(1) + be32(0) + be32(0) + tstr("fdmi suppress-update vsan 3"))
    for i, w in enumerate(["20:00:00:00:00:0a:00:01", "0x1000000000000001", "1000000000000002"]):
        write("tools_codec", f"wwn_{i}", bytes([5]) + w.encode())
    write("tools_codec", "hex", bytes([6]) + b"01 00 00 00:fa 10")
    write("tools_codec", "hba_page", bytes([8]) + be32(3) + be32(1) + be32(2) + be64(HBA[0]) + be64(HBA[1]))
    rec = lambda hba, blk, ports: be64(hba) + be32(len(blk)) + blk + be32(len(ports)) + b"".join(
        be64(p) + be32(len(a)) + a for p, a in ports)
    write("tools_codec", "hba_record_page", bytes([9]) + be32(2) + be32(0) + be32(2) +
          rec(HBA[0], HBA_ATTRS, [(PORT[0], PORT_ATTRS), (PORT[1], b"")]) + rec(HBA[1], b"", []))
    write("tools_codec", "hba_record_page_cut", bytes([9]) + be32(5) + be32(3) + be32(1) +
          rec(HBA[1], HBA_ATTRS2, [(PORT[2], PORT_ATTRS2)]))
    write("tools_codec", "attr_speed", bytes([7, 1]) + b"supported-speed=1G,2G,4G")
    write("tools_codec", "attr_name", bytes([7, 0]) + b"node-name=20:00:00:00:00:0a:00:01")

    def answers(*a): return b"".join(be16(len(x)) + x for x in a)
    write("fdmictl", "detail", bytes([2]) + answers(grhl, ghat, grpl, gpat, gpat, rej, ct(CMD["ACCEPT"], be32(0))))
    write("fdmictl", "list", bytes([0]) + answers(grhl))
    clirep = lambda data: be32(1) + be32(len(data)) + be32(0) + bytes(100) + data
    write("fdmictl", "cli_detail", bytes([3]) + answers(clirep(be32(1) + be64(HBA[0])), clirep(HBA_ATTRS),
                                                       clirep(be32(1) + be64(PORT[0])), clirep(PORT_ATTRS)))
    # The paged reads: GRHL cut and continued by a list page; list pages;
    # a cut record page whose other port is read by sub-commands 3 and 4.
    page = lambda total, flags, ids: be32(total) + be32(flags) + be32(len(ids)) + b"".join(be64(i) for i in ids)
    write("fdmictl", "grhl_cut_paged", bytes([0]) + answers(ct(CMD["ACCEPT"], be32(2) + be64(HBA[0])),
                                                           clirep(page(2, 0, [HBA[1]]))))
    write("fdmictl", "cli_list_pages", bytes([1]) + answers(clirep(page(2, 1, [HBA[0]])), clirep(page(2, 0, [HBA[1]]))))
    write("fdmictl", "cli_record_page_cut", bytes([3]) + answers(
        clirep(be32(2) + be32(3) + be32(1) + rec(HBA[0], HBA_ATTRS, [(PORT[0], PORT_ATTRS)])),
        clirep(be32(2) + be64(PORT[0]) + be64(PORT[1])), clirep(PORT_ATTRS2),
        clirep(be32(2) + be32(0) + be32(1) + rec(HBA[1], b"", [(PORT[2], b"")]))))

    default = (ROOT.parent.parent / "tools/fabricsim/default-fabric.toml").read_bytes()
    write("sim_config", "default_fabric", default)
    write("sim_config", "minimal", b"""
[[switch]]
name = "a"
[[switch]]
name = "b"
[[vsan]]
id = 5
members = [ { switch = "a", domain = 7 }, { switch = "b", domain = 8 } ]
[[link]]
a = "a"
b = "b"
[[hba]]
name = "h"
node_wwn = "20:00:00:00:00:00:00:09"
[[hba.port]]
wwn = "0x1000000000000001"
switch = "a"
vsan = 5
""")
    lines = [b'{"cmd":"status","id":1}', b'{"cmd":"list","id":"two"}',
             b'{"cmd":"send-fdmi","switch":"sw1","port":"10:00:00:00:00:00:00:01","ct":"0100000000fa1000","id":[3,{"a":null}]}',
             b'{"cmd":"link-down","a":"sw2","b":"sw3"}', b"not json", b'{"id":' + b"[" * 40 + b"]" * 40 + b"}"]
    write("sim_control", "requests", b"\n".join(lines) + b"\n")
    write("sim_control", "status", b'{"cmd":"status"}\n')
    # An "id" nested 100,000 deep once overflowed the daemon's stack; 64 is
    # the deepest request it reads, 65 the first it refuses.
    write("sim_control", "deep_id", b'{"cmd":"status","id":' + b"[" * 100000 + b"]" * 100000 + b"}\n")
    write("sim_control", "depth_limit", b'{"cmd":"status","id":' + b"[" * 63 + b"]" * 63 + b"}\n" +
          b'{"cmd":"status","id":' + b"[" * 64 + b"]" * 64 + b"}\n")


# ---- the stored transmission queue ------------------------------------------------
def vsan_value(local, peer, peer_wwn):
    v = bytearray(4820)
    v[0:8] = be64(SW_WWN)                      # switch WWN
    v[8:12] = be32(5)                           # retransmission interval, s
    v[16] = local
    e = 20 + 20 * peer
    v[e:e + 4] = be32(1)                        # reachable
    v[e + 8:e + 16] = be64(peer_wwn)
    return bytes(v)


def pending_value(command, client, payload, dests):
    origin = bytearray(128)
    origin[44:46] = be16(1)                     # VSAN 1
    return be16(command) + bytes(2) + bytes(origin) + client + bytes(88) + be32(len(payload)) + payload + \
        bytes([len(dests)]) + bytes(dests)


def queue_seeds():
    fdrn = pending_value(0xE100, ct(CMD["DHBA"]), be64(HBA[0]), [0x62])
    frn = pending_value(0xE101, ct(CMD["RHBA"]), rhba(HBA[0], [PORT[0]])[16:], [0x62, 0x61, 0x63])
    key_tail = lambda vsan, name: bytes(2) + be32(vsan) + be64(name) + bytes(4)
    # Restore target: a VSAN record, then two announcements of one HBA (the
    # newer takes over the older one's domain; a local and an unreachable
    # domain are dropped), then one whose VSAN has no record.
    recs = b""
    for sel, tail, value in [(1, key_tail(1, 0), vsan_value(0x61, 0x62, PEER_WWN)),
                             (5, key_tail(1, 1), frn), (5, key_tail(1, 2), fdrn), (5, key_tail(9, 3), fdrn)]:
        recs += bytes([sel]) + tail + be16(len(value)) + value
    write("restore", "pending_announcements", bytes([2]) + recs)
    # Sequence target: a standby is mirrored a VSAN record and an FDRN owed by
    # the peer, switches over, and sends it at its active marker and after.
    mirror = lambda k, v: struct.pack(">HH", len(k), len(v)) + k + v
    vkey = be16(0x8000) + key_tail(1, 0)
    qkey = be16(0x8040) + key_tail(1, 7)
    write("seq", "standby_switchover_pending", bytes([1]) + b"".join([
        command(4, 0), msg(7802, mirror(vkey, vsan_value(0x61, 0x62, PEER_WWN))),
        msg(7802, mirror(qkey, fdrn)), command(5, 0, be32(0) * 4), command(6), command(7),
        later(0x84), later(0x84), frame(0, b"", sock=2, sender=1, answer=True), later(0x84)]))


if __name__ == "__main__":
    queue_seeds()
    seq_seeds()
    wire_seeds()
    tool_seeds()
