-- SPDX-License-Identifier: MIT
-- VYR-TCP dissector for Wireshark and tshark.
--
-- One PDU per UDP datagram between the server role's port 13484 and the client
-- role's port 13485: a 15-byte header in the sender's host byte order (little-
-- endian on the x86-64 hosts the system runs on), then the payload, whose
-- length is whatever the datagram holds past the header.
--
-- Load it for one run with
--   tshark -X lua_script:tools/wireshark/vyrtcp.lua -r capture.pcapng
-- or install it for good by copying it to ~/.local/lib/wireshark/plugins/.
--
-- Kinds. The flags name SYN (syn 1, ack 0), SYN-ACK (1, 1), ACK (0, 1) and DATA
-- (0, 0); the direction settles the rest. Only the client role opens and sends
-- data, and only the server role accepts and acknowledges it, so an ACK that
-- leaves the client's port is the handshake ACK (the first one or one that
-- answers a repeated SYN-ACK) and an ACK that leaves the server's port
-- acknowledges DATA. Both carry seq_num 0xFFFFFFFF and a one-bit ack_num, so
-- the bytes alone could not tell them apart. A PDU whose flags fit none of the
-- kinds for its direction (a SYN from the server, DATA to the client, an ack
-- byte other than 0 or 1 with no syn), or a datagram too short for a header,
-- is "other".
--
-- Repeats. The server repeats its SYN-ACK until the handshake ACK arrives and
-- the client repeats DATA (and its SYN) after every time-out. A PDU identical to
-- the previous one of its kind in the same exchange is marked as a repeat, with
-- a link to the first copy; for DATA that is a retransmission.

local SERVER_PORT = 13484
local CLIENT_PORT = 13485
local HEADER_SIZE = 15
local NOT_CARRIED = 0xFFFFFFFF

-- Wireshark loads every copy it is given (an installed plugin, then one named
-- with -X lua_script:) and a protocol can be registered only once: the copy
-- that comes first registers it, any later one stands aside.
local registered, vyrtcp = pcall(Proto, "vyrtcp", "VYR-TCP")
if not registered then
    return
end

local f = {
    source_port = ProtoField.uint16("vyrtcp.source_port", "Source port", base.DEC),
    dest_port = ProtoField.uint16("vyrtcp.dest_port", "Destination port", base.DEC),
    seq_num = ProtoField.uint32("vyrtcp.seq_num", "Sequence number", base.DEC),
    ack_num = ProtoField.uint32("vyrtcp.ack_num", "Acknowledgement number", base.DEC),
    syn = ProtoField.uint8("vyrtcp.syn", "SYN flag", base.DEC),
    ack = ProtoField.uint8("vyrtcp.ack", "ACK flag", base.DEC),
    fin = ProtoField.uint8("vyrtcp.fin", "FIN flag", base.DEC),
    payload = ProtoField.bytes("vyrtcp.payload", "Payload"),
    payload_len = ProtoField.uint32("vyrtcp.payload_len", "Payload length", base.DEC),
    kind = ProtoField.string("vyrtcp.kind", "Kind"),
    direction = ProtoField.string("vyrtcp.direction", "Direction"),
    truncated = ProtoField.bytes("vyrtcp.truncated", "Incomplete header"),
    repeat_of = ProtoField.framenum("vyrtcp.repeat_of", "Repeat of the PDU in frame", base.NONE),
    copy = ProtoField.uint32("vyrtcp.copy", "Copy number", base.DEC),
}
vyrtcp.fields = { f.source_port, f.dest_port, f.seq_num, f.ack_num, f.syn, f.ack, f.fin, f.payload,
    f.payload_len, f.kind, f.direction, f.truncated, f.repeat_of, f.copy }

local e = {
    short = ProtoExpert.new("vyrtcp.short", "Datagram shorter than the 15-byte header",
        expert.group.MALFORMED, expert.severity.WARN),
    bad_flag = ProtoExpert.new("vyrtcp.bad_flag", "Flag byte neither 0 nor 1",
        expert.group.PROTOCOL, expert.severity.WARN),
    no_kind = ProtoExpert.new("vyrtcp.no_kind", "PDU fits no kind",
        expert.group.PROTOCOL, expert.severity.NOTE),
    retransmission = ProtoExpert.new("vyrtcp.retransmission", "Retransmitted DATA",
        expert.group.SEQUENCE, expert.severity.NOTE),
}
vyrtcp.experts = { e.short, e.bad_flag, e.no_kind, e.retransmission }

-- Per capture: for each exchange the last PDU of each kind, and for each frame
-- what the first, in-order pass found. Later passes read only the second table.
local last_of_kind = {}
local repeats = {}

function vyrtcp.init()
    last_of_kind = {}
    repeats = {}
end

local function from_server(pinfo)
    if pinfo.src_port == SERVER_PORT then return true end
    if pinfo.dst_port == SERVER_PORT then return false end
    return pinfo.src_port ~= CLIENT_PORT
end

-- The kind of a well-formed header, or nil and the reason it fits none. The
-- flags are read as the server's dispatcher reads them (and as the library's
-- vyr_tcp_kind_of() does): a syn byte of 1 first, then the ack byte, 0 for
-- DATA, 1 for an ACK, whatever the other bytes; fin is never read. Then the
-- direction: only the client opens and sends data, only the server answers
-- a SYN and acknowledges data.
local function kind_of(syn, ack, fin, server_side)
    local kind
    if syn == 1 then
        kind = ack == 1 and "SYN-ACK" or "SYN"
    elseif ack == 0 then
        kind = "DATA"
    elseif ack == 1 then
        kind = "ACK"
    else
        return nil, "ack flag byte neither 0 nor 1, with no syn"
    end
    if server_side then
        if kind == "SYN-ACK" or kind == "ACK" then return kind end
        return nil, kind .. " from the server"
    end
    if kind == "SYN-ACK" then return nil, "SYN-ACK from the client" end
    if kind == "ACK" then return "Handshake ACK" end
    return kind
end

local function exchange_key(pinfo, server_side)
    local server, client = tostring(pinfo.src), tostring(pinfo.dst)
    if not server_side then server, client = client, server end
    return server .. "|" .. client
end

-- Records the PDU on the first pass; returns the frame of its first copy and
-- its copy number when it repeats the previous PDU of its kind.
local function note_repeat(pinfo, server_side, kind, tvb)
    if not pinfo.visited then
        local key = exchange_key(pinfo, server_side)
        local seen = last_of_kind[key]
        if seen == nil then
            seen = {}
            last_of_kind[key] = seen
        end
        local bytes = tvb:bytes():tohex()
        local prev = seen[kind]
        if prev ~= nil and prev.bytes == bytes then
            prev.copies = prev.copies + 1
            repeats[pinfo.number] = { first = prev.first, copy = prev.copies }
        else
            seen[kind] = { bytes = bytes, first = pinfo.number, copies = 1 }
        end
    end
    local r = repeats[pinfo.number]
    if r == nil then return nil end
    return r.first, r.copy
end

local function number_text(n)
    if n == NOT_CARRIED then return "-" end
    return tostring(n)
end

function vyrtcp.dissector(tvb, pinfo, tree)
    local len = tvb:reported_len()
    pinfo.cols.protocol = "VYR-TCP"
    local server_side = from_server(pinfo)
    local subtree = tree:add(vyrtcp, tvb(), "VYR-TCP")
    subtree:add(f.direction, server_side and "server -> client" or "client -> server"):set_generated()

    if len < HEADER_SIZE or tvb:len() < HEADER_SIZE then
        if tvb:len() > 0 then subtree:add(f.truncated, tvb()) end
        subtree:add(f.kind, "other"):set_generated()
        subtree:add_proto_expert_info(e.short,
            string.format("Datagram of %d bytes is shorter than the 15-byte header", len))
        pinfo.cols.info = string.format("Other: short datagram len=%d", len)
        return len
    end

    subtree:add_le(f.source_port, tvb(0, 2))
    subtree:add_le(f.dest_port, tvb(2, 2))
    local seq = tvb(4, 4):le_uint()
    local ackn = tvb(8, 4):le_uint()
    for _, n in ipairs({ { f.seq_num, 4, seq }, { f.ack_num, 8, ackn } }) do
        local item = subtree:add_le(n[1], tvb(n[2], 4))
        if n[3] == NOT_CARRIED then item:append_text(" (not carried)") end
    end
    local flags = {}
    for i, name in ipairs({ "syn", "ack", "fin" }) do
        local v = tvb(11 + i, 1):uint()
        flags[name] = v
        local item = subtree:add(f[name], tvb(11 + i, 1))
        if v > 1 then
            item:add_proto_expert_info(e.bad_flag, string.format("%s flag byte is %d, not 0 or 1", name, v))
        end
    end
    local body = len - HEADER_SIZE
    if body > 0 then subtree:add(f.payload, tvb(HEADER_SIZE)) end
    subtree:add(f.payload_len, body):set_generated()

    local kind, why = kind_of(flags.syn, flags.ack, flags.fin, server_side)
    subtree:add(f.kind, kind or "other"):set_generated()
    subtree:append_text(", " .. (kind or "other"))

    local info
    if kind == nil then
        subtree:add_proto_expert_info(e.no_kind, "PDU fits no kind: " .. why)
        info = string.format("Other: %s syn=%d ack=%d fin=%d seq=%s ack=%s", why, flags.syn, flags.ack,
            flags.fin, number_text(seq), number_text(ackn))
    elseif kind == "SYN" then
        info = "SYN seq=" .. number_text(seq)
    elseif kind == "SYN-ACK" then
        info = "SYN-ACK seq=" .. number_text(seq) .. " ack=" .. number_text(ackn)
    elseif kind == "DATA" then
        info = "DATA seq=" .. number_text(seq)
    else
        info = kind .. " ack=" .. number_text(ackn)
    end
    if kind == "DATA" or body > 0 then info = info .. " len=" .. body end

    if kind ~= nil then
        local first, copy = note_repeat(pinfo, server_side, kind, tvb)
        if first ~= nil then
            subtree:add(f.repeat_of, first):set_generated()
            subtree:add(f.copy, copy):set_generated()
            if kind == "DATA" then
                subtree:add_proto_expert_info(e.retransmission,
                    string.format("Retransmission: copy %d of the DATA in frame %d", copy, first))
                info = info .. string.format(" [retransmission %d]", copy - 1)
            else
                info = info .. string.format(" [repeat %d]", copy - 1)
            end
        end
    end
    pinfo.cols.info = info
    return len
end

-- UDP hands no empty datagram to the dissector of its port; this pass after
-- all others finds them, so that they get the same warning as any datagram
-- too short for a header.
local empty = Proto("vyrtcp_empty", "VYR-TCP empty datagrams")
local udp_length = Field.new("udp.length")
local udp_srcport = Field.new("udp.srcport")
local udp_dstport = Field.new("udp.dstport")

local function ours(port)
    return port ~= nil and (port.value == SERVER_PORT or port.value == CLIENT_PORT)
end

function empty.dissector(tvb, pinfo, tree)
    local length = udp_length()
    if length == nil or length.value ~= 8 or not (ours(udp_srcport()) or ours(udp_dstport())) then return end
    pinfo.cols.protocol = "VYR-TCP"
    local subtree = tree:add(vyrtcp, "VYR-TCP")
    subtree:add(f.direction, from_server(pinfo) and "server -> client" or "client -> server"):set_generated()
    subtree:add(f.kind, "other"):set_generated()
    subtree:add_proto_expert_info(e.short, "Datagram of 0 bytes is shorter than the 15-byte header")
    pinfo.cols.info = "Other: short datagram len=0"
end
register_postdissector(empty)

local udp_port = DissectorTable.get("udp.port")
udp_port:add(SERVER_PORT, vyrtcp)
udp_port:add(CLIENT_PORT, vyrtcp)
