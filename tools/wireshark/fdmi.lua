-- FDMI payload dissector for Wireshark and tshark.
-- Wireshark decodes the FC header and the CT preamble, but hands the payload
-- of GS_TYPE 0xFA / GS_SUBTYPE 0x10 to "data". This script takes that
-- payload: commands, attribute blocks by name, port and HBA lists, the
-- inter-switch header with its client request, and rejects by name.
-- Use: tshark -r capture.pcap -X lua_script:tools/wireshark/fdmi.lua

local fdmi = Proto("fdmi", "Fabric Device Management Interface")

-- Lua 5.2 (Wireshark up to 4.2) has bit32; later ones have native operators.
local band, bor, lshift, rshift
if bit32 then
  band, bor, lshift, rshift = bit32.band, bit32.bor, bit32.lshift, bit32.rshift
elseif bit then
  band, bor, lshift, rshift = bit.band, bit.bor, bit.lshift, bit.rshift
else
  band = load("return function(a, b) return a & b end")()
  bor = load("return function(a, b) return a | b end")()
  lshift = load("return function(a, b) return a << b end")()
  rshift = load("return function(a, b) return a >> b end")()
end

---------------------------------------------------------------------------
-- Codes and texts (the server's own names)

local commands = {
  [0x8002] = "ACCEPT", [0x8001] = "REJECT",
  [0x0100] = "GRHL", [0x0101] = "GHAT", [0x0102] = "GRPL", [0x0110] = "GPAT",
  [0x0200] = "RHBA", [0x0201] = "RHAT", [0x0210] = "RPRT", [0x0211] = "RPA",
  [0x0300] = "DHBA", [0x0301] = "DHAT", [0x0310] = "DPRT", [0x0311] = "DPA",
  [0xE100] = "FDRN", [0xE101] = "FRN", [0xE102] = "FUN", [0xE103] = "FDRF",
  [0xE104] = "FUF", [0xE105] = "FETCH",
  [0x7FF8] = "GMI", [0x7FF9] = "session", [0x7FFA] = "session",
}

local reasons = {
  [0] = "unknown", [1] = "invalid command", [2] = "invalid version", [3] = "logical error",
  [4] = "invalid size", [5] = "logical busy", [6] = "unknown", [7] = "protocol error",
  [8] = "unknown", [9] = "unable to perform command", [10] = "unknown",
  [11] = "command not supported",
}

local explanations = {
  [0x00] = "none",
  [0x10] = "HBA already registered",
  [0x11] = "attributes for specified HBA not registered",
  [0x12] = "HBA attribute block contains multiple attributes of the same type",
  [0x13] = "invalid HBA attribute block length",
  [0x14] = "required HBA attributes not present",
  [0x15] = "originating port not in registered port list",
  [0x16] = "HBA ID not in registered port list",
  [0x20] = "port attributes not registered",
  [0x21] = "port not registered",
  [0x22] = "port attribute block contains multiple attributres of the same type",
  [0x23] = "invalid port attribute block length",
  [0xE0] = "Update on principal HBA server success",
  [0xE1] = "Deregistration on principal HBA server success",
  [0x31] = "Port is Not an HBA Port",
  [0xFF] = "unknown",
}

local function cmd_name(code)
  return commands[code] or string.format("Unknown Cmd: 0x%x", code)
end

-- kind: how the value is shown. The names are those of the server's
-- attribute table (feature/fdmi/common/fdmi_attr_table.cpp; a test keeps
-- the two alike); the extended types travel in VSANs with FDMI-2 on.
local hba_attrs = {
  [0x0001] = { "Node Name", "wwn" },
  [0x0002] = { "Manufacturer", "text" },
  [0x0003] = { "Serial Number", "text" },
  [0x0004] = { "Model", "text" },
  [0x0005] = { "Model Description", "text" },
  [0x0006] = { "Hardware Version", "text" },
  [0x0007] = { "Driver Version", "text" },
  [0x0008] = { "Option ROM Version", "text" },
  [0x0009] = { "Firmware Version", "text" },
  [0x000A] = { "OS Name and Version", "text" },
  [0x000B] = { "Maximum CT Payload Length", "size" },
  [0x000C] = { "Node Symbolic Name", "text" },
  [0x000D] = { "Vendor Specific Information", "bits" },
  [0x000E] = { "Number of Ports", "count" },
  [0x000F] = { "Fabric Name", "wwn" },
  [0x0010] = { "BIOS Version", "text" },
  [0x0011] = { "BIOS State", "bits" },
  [0x00E0] = { "Vendor Identifier", "text" },
}
local port_attrs = {
  [0x0001] = { "FC-4 Types", "fc4" },
  [0x0002] = { "Supported Speed", "speed" },
  [0x0003] = { "Current Port Speed", "speed" },
  [0x0004] = { "Maximum Frame Size", "size" },
  [0x0005] = { "OS Device Name", "text" },
  [0x0006] = { "Host Name", "text" },
  [0x0007] = { "Node Name", "wwn" },
  [0x0008] = { "Port Name", "wwn" },
  [0x0009] = { "Port Symbolic Name", "text" },
  [0x000A] = { "Port Type", "ptype" },
  [0x000B] = { "Supported Classes of Service", "cos" },
  [0x000C] = { "Port Fabric Name", "wwn" },
  [0x000D] = { "Port Active FC-4 Types", "fc4" },
  [0x0101] = { "Port State", "pstate" },
  [0x0102] = { "Number of Discovered Ports", "count" },
  [0x0103] = { "Port Identifier", "portid" },
}

local port_types = {
  [0x01] = "N_Port", [0x02] = "NL_Port", [0x03] = "F/NL_Port", [0x7F] = "Nx_Port",
  [0x81] = "F_Port", [0x82] = "FL_Port", [0x84] = "E_Port", [0x85] = "B_Port",
}
local port_states = {
  [1] = "unknown", [2] = "online", [3] = "offline", [4] = "bypassed", [5] = "diagnostics",
  [6] = "link down", [7] = "error", [8] = "loopback", [9] = "degraded",
}

local function names_of(t)
  local vs = {}
  for k, v in pairs(t) do vs[k] = v[1] end
  return vs
end

local speeds = {
  { 0x1, "1 Gb/s" }, { 0x2, "2 Gb/s" }, { 0x8, "4 Gb/s" }, { 0x10, "8 Gb/s" }, { 0x4, "10 Gb/s" },
  { 0x20, "16 Gb/s" }, { 0x80, "20 Gb/s" }, { 0x40, "32 Gb/s" }, { 0x100, "40 Gb/s" },
  { 0x400, "64 Gb/s" }, { 0x200, "128 Gb/s" }, { 0x800, "256 Gb/s" }, { 0x8000, "not negotiated" },
}
local fc4_names = {
  [0x01] = "ELS", [0x05] = "IP", [0x08] = "FCP", [0x1B] = "SB-2 channel", [0x1C] = "SB-2 control unit",
  [0x20] = "FC-CT", [0x28] = "NVMe",
}

---------------------------------------------------------------------------
-- Fields

local F = fdmi.fields
F.cmd = ProtoField.uint16("fdmi.cmd", "Command", base.HEX, commands)
F.request_cmd = ProtoField.uint16("fdmi.request_cmd", "Answer to", base.HEX, commands)
F.request_in = ProtoField.framenum("fdmi.request_in", "Request in")
F.response_in = ProtoField.framenum("fdmi.response_in", "Answer in")
F.max_size = ProtoField.uint16("fdmi.max_size", "Maximum/residual size (words)", base.DEC)
F.reason = ProtoField.uint8("fdmi.reason", "Reason", base.DEC, reasons)
F.explanation = ProtoField.uint8("fdmi.explanation", "Explanation", base.HEX, explanations)
F.ext_preamble = ProtoField.bytes("fdmi.ext_preamble", "Extended preamble")
F.option_block = ProtoField.bytes("fdmi.option_block", "Option block")
F.hba_id = ProtoField.bytes("fdmi.hba_id", "HBA identifier", base.COLON)
F.port_name = ProtoField.bytes("fdmi.port_name", "Port name", base.COLON)
F.port_count = ProtoField.uint32("fdmi.port_count", "Port count", base.DEC)
F.hba_count = ProtoField.uint32("fdmi.hba_count", "HBA count", base.DEC)
F.attr_count = ProtoField.uint32("fdmi.attr_count", "Attribute count", base.DEC)
F.hba_attr = ProtoField.uint16("fdmi.hba_attr", "HBA attribute", base.DEC, names_of(hba_attrs))
F.port_attr = ProtoField.uint16("fdmi.port_attr", "Port attribute", base.DEC, names_of(port_attrs))
F.attr_len = ProtoField.uint16("fdmi.attr_len", "Length", base.DEC)
F.attr_value = ProtoField.string("fdmi.attr_value", "Value")
F.attr_raw = ProtoField.bytes("fdmi.attr_raw", "Value bytes")
F.isw_version = ProtoField.uint8("fdmi.isw.version", "Inter-switch header version", base.DEC)
F.isw_switch = ProtoField.bytes("fdmi.isw.switch_wwn", "Sending switch WWN", base.COLON)
F.client_cmd = ProtoField.uint16("fdmi.client_cmd", "Client command", base.HEX, commands)
F.trailing = ProtoField.bytes("fdmi.trailing", "Trailing bytes")

local E = {
  short = ProtoExpert.new("fdmi.short", "FDMI payload shorter than its fields", expert.group.MALFORMED,
                          expert.severity.ERROR),
  cut = ProtoExpert.new("fdmi.cut", "List holds fewer names than its count (answer cut to the requested size)",
                        expert.group.PROTOCOL, expert.severity.NOTE),
  reject = ProtoExpert.new("fdmi.reject", "FDMI reject", expert.group.RESPONSE_CODE, expert.severity.NOTE),
}
fdmi.experts = { E.short, E.cut, E.reject }

local f_s_id = Field.new("fc.s_id")
local f_d_id = Field.new("fc.d_id")
local f_ox_id = Field.new("fc.ox_id")

---------------------------------------------------------------------------
-- Helpers: every read is checked against the bytes present first.

local function wwn_text(range)
  local hex = range:bytes():tohex(true)
  return (hex:gsub("(..)", "%1:"):sub(1, 23))
end

local function short(tree, tvb, off)
  tree:add_proto_expert_info(E.short, string.format("FDMI payload shorter than its fields (at byte %d of %d)",
                                                    off, tvb:len()))
  return nil
end

-- Readable text of a zero-padded string value.
local function text_of(range)
  local s = range:raw()
  local z = s:find("\0", 1, true)
  if z then s = s:sub(1, z - 1) end
  return (s:gsub("[^\32-\126]", function(c) return string.format("\\x%02x", c:byte()) end))
end

local function speed_text(v)
  local out = {}
  local known = 0
  for _, s in ipairs(speeds) do
    known = bor(known, s[1])
    if band(v, s[1]) ~= 0 then out[#out + 1] = s[2] end
  end
  local rest = band(v, 0xFFFFFFFF - known)
  if rest ~= 0 then out[#out + 1] = string.format("unknown bits 0x%x", rest) end
  if #out == 0 then return "none" end
  return table.concat(out, ", ")
end

-- Type t is bit t % 32 of big-endian word t / 32.
local function fc4_text(range)
  local out = {}
  for t = 0, 255 do
    local byte = math.floor(t / 32) * 4 + 3 - math.floor((t % 32) / 8)
    if byte < range:len() and band(range:range(byte, 1):uint(), lshift(1, t % 8)) ~= 0 then
      out[#out + 1] = fc4_names[t] or string.format("type 0x%02x", t)
    end
  end
  if #out == 0 then return "none" end
  return table.concat(out, ", ")
end

-- Bit 0 is class F, bit n class n.
local function cos_text(v)
  local out = {}
  if band(v, 1) ~= 0 then out[#out + 1] = "Class F" end
  for c = 1, 31 do
    if band(v, lshift(1, c)) ~= 0 then out[#out + 1] = "Class " .. c end
  end
  if #out == 0 then return "none" end
  return table.concat(out, ", ")
end

local function code_text(names, v)
  return names[v] or string.format("unknown 0x%x", v)
end

local function attr_value_text(kind, val)
  local n = val:len()
  if kind == "wwn" and n == 8 then return wwn_text(val) end
  if kind == "size" and n == 4 then return tostring(val:uint()) .. " bytes" end
  if kind == "count" and n == 4 then return tostring(val:uint()) end
  if kind == "bits" and n == 4 then return string.format("0x%x", val:uint()) end
  if kind == "cos" and n == 4 then return cos_text(val:uint()) end
  if kind == "ptype" and n == 4 then return code_text(port_types, val:uint()) end
  if kind == "pstate" and n == 4 then return code_text(port_states, val:uint()) end
  if kind == "portid" and n == 4 then return string.format("0x%06x", band(val:uint(), 0xFFFFFF)) end
  if kind == "speed" and n == 4 then return speed_text(val:uint()) end
  if kind == "fc4" and n == 32 then return fc4_text(val) end
  if kind == "text" then return text_of(val) end
  return nil
end

-- Attribute block at off; returns the offset after it, or nil when short.
local function dissect_attr_block(tvb, tree, off, is_port)
  if off + 4 > tvb:len() then return short(tree, tvb, off) end
  local count = tvb(off, 4):uint()
  local block = tree:add(fdmi, tvb(off), is_port and "Port attributes" or "HBA attributes")
  block:add(F.attr_count, tvb(off, 4))
  local start = off
  off = off + 4
  local table_ = is_port and port_attrs or hba_attrs
  for i = 1, count do
    if off + 4 > tvb:len() then return short(block, tvb, off) end
    local typ = tvb(off, 2):uint()
    local len = tvb(off + 2, 2):uint()
    if len < 4 or off + len > tvb:len() then
      block:add(F.attr_len, tvb(off + 2, 2))
      return short(block, tvb, off)
    end
    local info = table_[typ]
    local name = info and info[1] or ("Attribute " .. typ)
    local val = tvb(off + 4, len - 4)
    local shown = len > 4 and info and attr_value_text(info[2], val) or nil
    local entry = block:add(fdmi, tvb(off, len), name .. ": " .. (shown or (len > 4 and val:bytes():tohex() or "")))
    entry:add(is_port and F.port_attr or F.hba_attr, tvb(off, 2))
    entry:add(F.attr_len, tvb(off + 2, 2))
    if shown then
      entry:add(F.attr_value, val, shown)
    elseif len > 4 then
      entry:add(F.attr_raw, val)
    end
    off = off + len
  end
  block:set_len(off - start)
  block:append_text(string.format(" (%d)", count))
  return off
end

-- u32 count then count 8-byte names; a cut list (the answer was limited to
-- the requested size) shows the names present.
local function dissect_name_list(tvb, tree, off, label, count_field, name_field)
  if off + 4 > tvb:len() then return short(tree, tvb, off) end
  local count = tvb(off, 4):uint()
  local present = math.min(count, math.floor((tvb:len() - off - 4) / 8))
  local list = tree:add(fdmi, tvb(off, 4 + 8 * present), string.format("%s (%d)", label, count))
  list:add(count_field, tvb(off, 4))
  off = off + 4
  for _ = 1, present do
    list:add(name_field, tvb(off, 8))
    off = off + 8
  end
  return off, present < count, list
end

local function dissect_fetch_answer(tvb, tree, off)
  if off + 4 > tvb:len() then return short(tree, tvb, off) end
  local n = tvb(off, 4):uint()
  local all = tree:add(fdmi, tvb(off), string.format("HBAs managed by the answering switch (%d)", n))
  all:add(F.hba_count, tvb(off, 4))
  off = off + 4
  for _ = 1, n do
    if off + 12 > tvb:len() then return short(all, tvb, off) end
    local p = tvb(off + 8, 4):uint()
    if off + 12 + 8 * p > tvb:len() then return short(all, tvb, off) end
    local rec = all:add(fdmi, tvb(off, 12 + 8 * p), "HBA " .. wwn_text(tvb(off, 8)))
    rec:add(F.hba_id, tvb(off, 8))
    rec:add(F.port_count, tvb(off + 8, 4))
    off = off + 12
    for _ = 1, p do
      rec:add(F.port_name, tvb(off, 8))
      off = off + 8
    end
  end
  return off
end

local function need(tvb, tree, off, n)
  if off + n > tvb:len() then
    short(tree, tvb, off)
    return false
  end
  return true
end

-- Request payload of an HBA-facing command at off. Returns the offset after
-- what was decoded, or nil when short.
local function dissect_request_payload(code, tvb, tree, off)
  if code == 0x0100 then return off end
  if code == 0x0101 or code == 0x0102 or code == 0x0300 or code == 0x0301 then
    if not need(tvb, tree, off, 8) then return nil end
    tree:add(F.hba_id, tvb(off, 8))
    return off + 8
  end
  if code == 0x0110 or code == 0x0310 or code == 0x0311 then
    if not need(tvb, tree, off, 8) then return nil end
    tree:add(F.port_name, tvb(off, 8))
    return off + 8
  end
  if code == 0x0200 then
    if not need(tvb, tree, off, 8) then return nil end
    tree:add(F.hba_id, tvb(off, 8))
    local after, cut = dissect_name_list(tvb, tree, off + 8, "Registered ports", F.port_count, F.port_name)
    if not after then return nil end
    if cut then return short(tree, tvb, after) end
    return dissect_attr_block(tvb, tree, after, false)
  end
  if code == 0x0201 then
    if not need(tvb, tree, off, 8) then return nil end
    tree:add(F.hba_id, tvb(off, 8))
    return dissect_attr_block(tvb, tree, off + 8, false)
  end
  if code == 0x0210 then
    if not need(tvb, tree, off, 16) then return nil end
    tree:add(F.hba_id, tvb(off, 8))
    tree:add(F.port_name, tvb(off + 8, 8))
    return dissect_attr_block(tvb, tree, off + 16, true)
  end
  if code == 0x0211 then
    if not need(tvb, tree, off, 8) then return nil end
    tree:add(F.port_name, tvb(off, 8))
    return dissect_attr_block(tvb, tree, off + 8, true)
  end
  return off
end

-- Accept payload by the command it answers (known from its request).
local function dissect_accept_payload(req, tvb, tree, off)
  if off >= tvb:len() then return off end
  if req == 0x0100 then
    local after, cut, list = dissect_name_list(tvb, tree, off, "Registered HBAs", F.hba_count, F.hba_id)
    if cut then list:add_proto_expert_info(E.cut) end
    return after
  end
  if req == 0x0101 then
    local after, cut = dissect_name_list(tvb, tree, off, "Registered ports", F.port_count, F.port_name)
    if not after or cut then return after end
    if after >= tvb:len() then return after end
    return dissect_attr_block(tvb, tree, after, false)
  end
  if req == 0x0102 then
    local after, cut, list = dissect_name_list(tvb, tree, off, "Registered ports", F.port_count, F.port_name)
    if cut then list:add_proto_expert_info(E.cut) end
    return after
  end
  if req == 0x0110 then return dissect_attr_block(tvb, tree, off, true) end
  if req == 0xE105 then return dissect_fetch_answer(tvb, tree, off) end
  return off
end

---------------------------------------------------------------------------
-- Request/answer pairing: an answer travels on the request's exchange with
-- the addresses swapped. Each frame is paired once, the first time it is
-- seen after a reset, and the result kept, so later redissections (a
-- second pass, clicks in the GUI) agree with the first one.

local open_requests = {}  -- "requester/responder/ox_id" -> {code, frame}
local answered = {}       -- answer frame -> {code, frame}
local answers_of = {}     -- request frame -> answer frame
local seen = {}           -- frame -> true once paired

local function exchange_key(requester, responder)
  local ox = f_ox_id()
  if not requester or not responder or not ox then return nil end
  return tostring(requester.range:bytes()) .. "/" .. tostring(responder.range:bytes()) .. "/" .. tostring(ox.value)
end

-- Without a tree (tshark's first pass of -2) the FC fields may be absent:
-- the frame is then paired on a later pass.
local function note_request(pinfo, code)
  if seen[pinfo.number] then return end
  local key = exchange_key(f_s_id(), f_d_id())
  if not key then return end
  seen[pinfo.number] = true
  open_requests[key] = { code = code, frame = pinfo.number }
end

local function find_request(pinfo)
  local key = not seen[pinfo.number] and exchange_key(f_d_id(), f_s_id())
  if key then
    seen[pinfo.number] = true
    local req = open_requests[key]
    if req then
      open_requests[key] = nil
      answered[pinfo.number] = req
      answers_of[req.frame] = pinfo.number
    end
  end
  return answered[pinfo.number]
end

function fdmi.init()
  open_requests, answered, answers_of, seen = {}, {}, {}, {}
end

---------------------------------------------------------------------------
-- The CT unit

local inter_switch = { [0xE100] = true, [0xE101] = true, [0xE102] = true, [0xE103] = true, [0xE104] = true,
                       [0xE105] = true }

-- Client CT preamble inside an inter-switch request at off, then its
-- extended preamble and payload.
local function dissect_client(tvb, tree, off)
  if off + 16 > tvb:len() then return off, nil end
  local code = tvb(off + 8, 2):uint()
  if code == 0 then return off, nil end
  local options = tvb(off + 6, 1):uint()
  local client = tree:add(fdmi, tvb(off), "Client request: " .. cmd_name(code))
  client:add(F.client_cmd, tvb(off + 8, 2))
  off = off + 16
  if band(options, 0x20) ~= 0 then
    if not need(tvb, client, off, 88) then return nil, code end
    client:add(F.ext_preamble, tvb(off, 88))
    off = off + 88
  end
  return dissect_request_payload(code, tvb, client, off), code
end

local last_dissected = nil  -- frame number of the last CT unit decoded

local function dissect_ct(tvb, pinfo, tree)
  local len = tvb:len()
  if len < 16 or tvb(4, 1):uint() ~= 0xFA or tvb(5, 1):uint() ~= 0x10 then
    return 0  -- not FDMI: leave it to whoever else wants it
  end
  pinfo.cols.protocol:set("FDMI")
  local code = tvb(8, 2):uint()
  local options = tvb(6, 1):uint()
  local root = tree:add(fdmi, tvb(), "FDMI " .. cmd_name(code))
  root:add(F.cmd, tvb(8, 2))
  root:add(F.max_size, tvb(10, 2))
  local off = 16
  local info = "FDMI " .. cmd_name(code)

  if code == 0x8002 or code == 0x8001 then
    local req = find_request(pinfo)
    if req then
      root:add(F.request_cmd, req.code):set_generated()
      root:add(F.request_in, req.frame):set_generated()
      info = info .. " (" .. cmd_name(req.code) .. ")"
      root:append_text(" to " .. cmd_name(req.code))
    end
    if band(options, 0x20) ~= 0 then
      if not need(tvb, root, off, 88) then return len end
      root:add(F.ext_preamble, tvb(off, 88))
      off = off + 88
    end
    if code == 0x8001 then
      local reason = tvb(13, 1):uint()
      local expl = tvb(14, 1):uint()
      root:add(F.reason, tvb(13, 1))
      root:add(F.explanation, tvb(14, 1))
      local why = (reasons[reason] or "unknown") .. ", " .. (explanations[expl] or "unknown")
      root:add_proto_expert_info(E.reject, "FDMI reject: " .. why)
      info = info .. ": " .. why
    elseif req then
      off = dissect_accept_payload(req.code, tvb, root, off)
    end
  else
    note_request(pinfo, code)
    if answers_of[pinfo.number] then root:add(F.response_in, answers_of[pinfo.number]):set_generated() end
    if band(options, 0x20) ~= 0 then
      if not need(tvb, root, off, 88) then return len end
      root:add(F.ext_preamble, tvb(off, 88))
      off = off + 88
    end
    if band(options, 0x04) ~= 0 then
      if not need(tvb, root, off, 136) then return len end
      root:add(F.option_block, tvb(off, 136))
      off = off + 136
    end
    if inter_switch[code] then
      if not need(tvb, root, off, 28) then return len end
      local isw = root:add(fdmi, tvb(off, 28), "Inter-switch header: from " .. wwn_text(tvb(off + 4, 8)))
      isw:add(F.isw_version, tvb(off, 1))
      isw:add(F.isw_switch, tvb(off + 4, 8))
      off = off + 28
      local client
      off, client = dissect_client(tvb, root, off)
      if client then info = info .. " [" .. cmd_name(client) .. "]" end
    else
      off = dissect_request_payload(code, tvb, root, off)
    end
  end

  if off and off < len then root:add(F.trailing, tvb(off)) end
  pinfo.cols.info:set(info)
  return len
end

function fdmi.dissector(tvb, pinfo, tree)
  last_dissected = pinfo.number
  return dissect_ct(tvb, pinfo, tree)
end

-- The CT dissector names this service "Unknown" (0xff) and offers the whole
-- CT unit, preamble included, to the server table under that key.
DissectorTable.get("fcct.server"):add(0xff, fdmi)

-- A frame that carries a whole sequence but does not say so (End_Sequence
-- clear in F_CTL) is held back by the FC layer as a fragment and never
-- reaches the CT dissector. For such single frames (SEQ_CNT 0, relative
-- offset 0) of FC-4 TYPE 0x20 the CT unit is decoded from the frame itself.
local fdmi_frame = Proto("fdmi_frame", "FDMI in an unreassembled FC frame")
local f_fc_type = Field.new("fc.type")
local f_seq_cnt = Field.new("fc.seq_cnt")
local f_fc_param = Field.new("fc.parameter")

function fdmi_frame.dissector(tvb, pinfo, tree)
  if last_dissected == pinfo.number then return end
  local typ, seq, param = f_fc_type(), f_seq_cnt(), f_fc_param()
  if not typ or typ.value ~= 0x20 or not seq or seq.value ~= 0 or (param and param.value ~= 0) then return end
  if tvb:len() < 24 + 16 or tvb(28, 1):uint() ~= 0xFA or tvb(29, 1):uint() ~= 0x10 then return end
  dissect_ct(tvb(24):tvb("FC payload"), pinfo, tree)
end
register_postdissector(fdmi_frame)
