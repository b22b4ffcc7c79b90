-- Wireshark dissector for the liborvo node protocol: the TCP channel between two nodes (a
-- 40-byte connection header from the connecting node, then a stream of message frames in
-- both directions) and the UDP discovery beacons on port 9999.
--
-- Load it for one run with `tshark -X lua_script:tools/wireshark/orvo.lua ...` (the same
-- option works for wireshark), or copy it into the personal Lua plugins folder
-- (~/.local/lib/wireshark/plugins/). The TCP ports on which nodes accept channels are the
-- preference orvo.tcp_ports (Preferences > Protocols > ORVO, or `-o orvo.tcp_ports:47801,47802`);
-- "Decode As..." with ORVO works too. The connection header is recognised at the start of a
-- connection, so a capture should include the moment the nodes connect.

local orvo = Proto("orvo", "Orvo node channel")
local orvo_beacon = Proto("orvo_beacon", "Orvo discovery beacon")

local AUTH_SIZE = 40
local AUTH_CHECKED = 24
local BEACON_SIZE = 255
local DISCOVERY_PORT = 9999
local STATUS_SIZE = 72
local PROBE_RESULT_SIZE = 48
-- Nodes refuse a payload announced larger than this; nothing beyond it is reassembled.
local MAX_PAYLOAD = 64 * 1024 * 1024
local ACK_CHECK_VALUE = 0x4DFE

-- Message classes, numbered as the frame layer numbers them.
local USR, ATS, DSR, LCT, NET, LCK, DPF, STREAM, SYS, ACK, FTC = 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10

local class_names = {
    [USR] = "DME_USR", [ATS] = "DME_ATS", [DSR] = "DME_DSR", [LCT] = "DME_LCT", [NET] = "DME_NET",
    [LCK] = "DME_LCK", [DPF] = "DME_DPF", [STREAM] = "DME_STREAM", [SYS] = "DME_SYS", [ACK] = "DME_ACK",
    [FTC] = "DME_FTC",
}

local typeset_names = {
    [0x7FFB] = "Stream open", [0x7FFC] = "Stream data", [0x7FFD] = "Stream acknowledgement",
    [0x7FFE] = "Stream close", [0x7FFF] = "Ping answer",
    [0x8001] = "Ping request", [0x8002] = "Locate request", [0x8003] = "Locate answer",
    [0x8004] = "Status request", [0x8005] = "Status answer",
    [0x8007] = "Discovery request", [0x8008] = "Discovery answer", [0x8009] = "Join request",
    [0x800A] = "Clock exchange stage 1", [0x800B] = "Clock exchange stage 2",
    [0x800C] = "Clock exchange stage 3", [0x800D] = "Clock exchange (reserved stage)",
    [0x800E] = "Network assignment", [0x800F] = "Network access request",
    [0x8010] = "Lock request", [0x8011] = "Lock answer", [0x8012] = "Acknowledgement",
    [0x8013] = "Node features", [0x8016] = "Fetch-all request", [0x8017] = "Fetch-all answer",
    [0x8018] = "Throughput probe (first)", [0x8019] = "Throughput probe", [0x801A] = "Throughput probe (last)",
    [0x801B] = "Throughput probe result",
}

local function typeset_name(typeset)
    local name = typeset_names[typeset]
    if name then
        return name
    end
    return typeset < 0x8000 and "User data" or "System message"
end

local policy_names = {
    [0] = "trust_none", [1] = "trust_mapped_only", [3] = "trust_mapped_and_same_network",
    [5] = "trust_mapped_and_routed", [7] = "trust_mapped_and_routed_and_same_network", [255] = "trust_all",
}
local ddo_policy_names = {
    [0] = "ddo_policy_skip_on_failure", [1] = "ddo_policy_retry_on_failure",
    [2] = "ddo_policy_exponential_backoff_retry_on_failure",
}
local discovery_names = {
    [0] = "discovery_off", [1] = "discovery_sender_only", [2] = "discovery_receiver_only", [3] = "discovery_full",
}

-- The class of a typeset: the first rule that matches wins.
local function class_of(typeset)
    if typeset >= 0x800A and typeset <= 0x800D then return ATS end
    if typeset == 0x8007 or typeset == 0x8009 then return DSR end
    if typeset == 0x8002 or typeset == 0x8003 then return LCT end
    if typeset == 0x800E or typeset == 0x800F then return NET end
    if typeset == 0x8010 or typeset == 0x8011 then return LCK end
    if typeset >= 0x8018 and typeset <= 0x801A then return DPF end
    if typeset == 0x8012 then return ACK end
    if typeset >= 0x7FFB and typeset <= 0x7FFE then return STREAM end
    if typeset == 0x8016 or typeset == 0x8017 then return FTC end
    if typeset < 0x8000 then return USR end
    if typeset == 0x8001 or typeset == 0x8004 or typeset == 0x8005 or typeset == 0x801B then return USR end
    return SYS
end

-- Header size on the wire, the two typeset bytes included.
local function header_size(class, typeset)
    if class == DSR then return typeset == 0x8009 and 20 or 26 end
    if class == STREAM then return typeset == 0x7FFC and 40 or 36 end
    local sizes = { [USR] = 36, [ATS] = 34, [LCT] = 55, [NET] = 34, [LCK] = 19, [DPF] = 30, [SYS] = 32,
                    [ACK] = 28, [FTC] = 44 }
    return sizes[class]
end

-- Where a discovery header keeps its payload length.
local function dsr_length_offset(typeset)
    return typeset == 0x8007 and 24 or 18
end

-- Payload bytes behind a complete header at offset.
local function payload_size(tvb, offset, class, typeset)
    if class == USR or class == DPF then return tvb(offset + 26, 4):le_uint() end
    if class == DSR then return tvb(offset + dsr_length_offset(typeset), 1):uint() end
    if class == LCK then return tvb(offset + 18, 1):uint() end
    if class == STREAM and typeset == 0x7FFC then return tvb(offset + 34, 4):le_uint() end
    return 0
end

local f = {
    typeset = ProtoField.uint16("orvo.typeset", "Typeset", base.HEX),
    class = ProtoField.uint8("orvo.class", "Message class", base.DEC, class_names),
    origin = ProtoField.uint64("orvo.origin", "Origin DIN", base.HEX),
    destination = ProtoField.uint64("orvo.destination", "Destination DIN", base.HEX),
    timestamp = ProtoField.uint64("orvo.timestamp", "Timestamp (ms)", base.DEC),
    time = ProtoField.absolute_time("orvo.time", "Timestamp as time", base.UTC),
    payload_length = ProtoField.uint32("orvo.payload_length", "Payload length", base.DEC),
    reserved = ProtoField.bytes("orvo.reserved", "Reserved"),
    flags = ProtoField.uint16("orvo.flags", "Flags", base.HEX),
    flags_ack = ProtoField.bool("orvo.flags.ack", "Acknowledgement requested", 16, nil, 0x0001),
    payload = ProtoField.bytes("orvo.payload", "Payload"),
    ping_requester = ProtoField.uint64("orvo.ping.requester", "Asking node DIN", base.HEX),
    ack_check = ProtoField.uint16("orvo.ack.check", "Check value", base.HEX),
    sid = ProtoField.uint64("orvo.sid", "SID", base.HEX),
    dsr_aux_word = ProtoField.uint32("orvo.dsr.aux_word", "Auxiliary word", base.HEX),
    dsr_aux_half = ProtoField.uint16("orvo.dsr.aux_half", "Auxiliary half-word", base.HEX),
    dsr_aux_byte = ProtoField.uint8("orvo.dsr.aux_byte", "Auxiliary byte", base.HEX),
    dsr_length = ProtoField.uint8("orvo.dsr.length", "Payload length", base.DEC),
    dsr_address = ProtoField.stringz("orvo.dsr.address", "Sender address"),
    requester = ProtoField.uint64("orvo.requester", "Requester DIN", base.HEX),
    target = ProtoField.uint64("orvo.lct.target", "Target DIN", base.HEX),
    ttl = ProtoField.uint8("orvo.ttl", "TTL", base.DEC),
    path_rate = ProtoField.uint32("orvo.lct.path_rate", "Path rate (bytes/s)", base.DEC),
    path_delay = ProtoField.uint32("orvo.lct.path_delay", "Path delay (ms)", base.DEC),
    link_mask = ProtoField.uint32("orvo.lct.link_mask", "Link mask", base.HEX),
    request_id = ProtoField.uint8("orvo.ftc.request_id", "Request ID", base.DEC),
    lck_length = ProtoField.uint8("orvo.lck.length", "Payload length", base.DEC),
    dpf_size = ProtoField.uint32("orvo.dpf.size", "Filler size", base.DEC),
    filler = ProtoField.bytes("orvo.dpf.filler", "Filler"),
    stream_id = ProtoField.uint32("orvo.stream.id", "Stream ID", base.DEC),
    sequence = ProtoField.uint32("orvo.stream.sequence", "Sequence", base.DEC),
    sys_value = ProtoField.uint32("orvo.sys.value", "Value", base.HEX),
    features = ProtoField.uint32("orvo.features", "Features", base.HEX),
    status_power_on = ProtoField.uint64("orvo.status.power_on_time", "Power-on time (ms)", base.DEC),
    status_linked = ProtoField.uint32("orvo.status.linked", "Linked", base.DEC),
    status_lock = ProtoField.uint32("orvo.status.lock", "Lock", base.DEC),
    status_sklen = ProtoField.uint8("orvo.status.sklen", "Key length", base.DEC),
    status_skey = ProtoField.bytes("orvo.status.skey", "Key"),
    status_policy = ProtoField.uint8("orvo.status.accept_request_policy", "Accept request policy", base.DEC,
                                     policy_names),
    status_sid = ProtoField.uint64("orvo.status.sid", "SID", base.HEX),
    status_din = ProtoField.uint64("orvo.status.din", "DIN", base.HEX),
    status_ddo_policy = ProtoField.uint8("orvo.status.ddo_policy", "Data object policy", base.DEC, ddo_policy_names),
    status_discovery = ProtoField.uint8("orvo.status.discovery_state", "Discovery state", base.DEC, discovery_names),
    status_ocap = ProtoField.int64("orvo.status.ocap_net", "Network offset (ms)", base.DEC),
    status_in_sync = ProtoField.bool("orvo.status.net_in_sync", "Network time in sync"),
    probe_sender_first = ProtoField.uint64("orvo.probe.sender_first_timestamp", "Sender first timestamp", base.DEC),
    probe_local_end = ProtoField.uint64("orvo.probe.local_end_timestamp", "Local end timestamp", base.DEC),
    probe_remote_first = ProtoField.uint64("orvo.probe.remote_first_timestamp", "Remote first timestamp", base.DEC),
    probe_remote_last = ProtoField.uint64("orvo.probe.remote_last_timestamp", "Remote last timestamp", base.DEC),
    probe_packets = ProtoField.uint64("orvo.probe.remote_pkt_counter", "Packets counted", base.DEC),
    probe_bytes = ProtoField.uint64("orvo.probe.remote_data_counter", "Payload bytes counted", base.DEC),
    auth_sid = ProtoField.uint64("orvo.auth.sid", "SID", base.HEX),
    auth_din = ProtoField.uint64("orvo.auth.din", "DIN", base.HEX),
    auth_features = ProtoField.uint32("orvo.auth.features", "Features", base.HEX),
    auth_key_length = ProtoField.uint8("orvo.auth.key_length", "Key length", base.DEC),
    auth_protocol = ProtoField.uint8("orvo.auth.protocol", "Frame protocol", base.DEC, { [3] = "ProtoORVOFIXHBV3" }),
    auth_checksum = ProtoField.uint16("orvo.auth.checksum", "Checksum", base.HEX),
    auth_checksum_computed = ProtoField.uint16("orvo.auth.checksum.computed", "Computed checksum", base.HEX),
    auth_checksum_good = ProtoField.bool("orvo.auth.checksum.good", "Checksum good"),
    auth_key = ProtoField.bytes("orvo.auth.key", "Key"),
}
local fields = {}
for _, field in pairs(f) do
    fields[#fields + 1] = field
end
orvo.fields = fields

local beacon_padding = ProtoField.bytes("orvo_beacon.padding", "Padding")
orvo_beacon.fields = { beacon_padding }

local e = {
    bad_checksum = ProtoExpert.new("orvo.auth.bad_checksum", "Connection header checksum mismatch",
                                   expert.group.CHECKSUM, expert.severity.ERROR),
    oversized = ProtoExpert.new("orvo.oversized", "Payload length beyond what a node accepts; rest not decoded",
                                expert.group.MALFORMED, expert.severity.ERROR),
    lock_answer_payload = ProtoExpert.new("orvo.lck.answer_payload",
                                          "Lock answer with a payload: the receiver drops it",
                                          expert.group.PROTOCOL, expert.severity.WARN),
    ack_check = ProtoExpert.new("orvo.ack.unexpected_check", "Check value differs from 0x4DFE",
                                expert.group.PROTOCOL, expert.severity.NOTE),
    short_beacon = ProtoExpert.new("orvo_beacon.short", "Shorter than 255 bytes: nodes ignore it",
                                   expert.group.MALFORMED, expert.severity.WARN),
    beacon_truncated = ProtoExpert.new("orvo_beacon.truncated", "Discovery frame does not fit in the datagram",
                                       expert.group.MALFORMED, expert.severity.ERROR),
    beacon_typeset = ProtoExpert.new("orvo_beacon.typeset", "Not a discovery typeset: nodes ignore it",
                                     expert.group.PROTOCOL, expert.severity.NOTE),
}
orvo.experts = { e.bad_checksum, e.oversized, e.lock_answer_payload, e.ack_check }
orvo_beacon.experts = { e.short_beacon, e.beacon_truncated, e.beacon_typeset }

-- CRC-16/EN-13757 (polynomial 0x3D65, initial 0, most significant bit first, inverted) of
-- the bytes [offset, offset + length).
local function crc16_en13757(tvb, offset, length)
    local crc = 0
    for i = 0, length - 1 do
        crc = bit32.bxor(crc, bit32.lshift(tvb(offset + i, 1):uint(), 8))
        for _ = 1, 8 do
            if bit32.btest(crc, 0x8000) then
                crc = bit32.band(bit32.bxor(bit32.lshift(crc, 1), 0x3D65), 0xFFFF)
            else
                crc = bit32.band(bit32.lshift(crc, 1), 0xFFFF)
            end
        end
    end
    return bit32.bxor(crc, 0xFFFF)
end

local function dissect_auth_header(tvb, offset, tree)
    local t = tree:add(orvo, tvb(offset, AUTH_SIZE), "Connection header")
    t:add_le(f.auth_sid, tvb(offset, 8))
    t:add_le(f.auth_din, tvb(offset + 8, 8))
    t:add_le(f.auth_features, tvb(offset + 16, 4))
    t:add(f.auth_key_length, tvb(offset + 20, 1))
    t:add(f.reserved, tvb(offset + 21, 1))
    t:add(f.auth_protocol, tvb(offset + 22, 1))
    t:add(f.reserved, tvb(offset + 23, 1))
    local sent = tvb(offset + 24, 2):le_uint()
    local computed = crc16_en13757(tvb, offset, AUTH_CHECKED)
    local item = t:add_le(f.auth_checksum, tvb(offset + 24, 2))
    item:add(f.auth_checksum_computed, tvb(offset + 24, 2), computed):set_generated()
    item:add(f.auth_checksum_good, tvb(offset + 24, 2), sent == computed):set_generated()
    if sent ~= computed then
        item:add_proto_expert_info(e.bad_checksum,
                                   string.format("Connection header checksum 0x%04x, computed 0x%04x", sent, computed))
    end
    t:add(f.auth_key, tvb(offset + 26, 14))
    return "Connection header"
end

local function add_din(tree, field, tvb, offset)
    tree:add_le(field, tvb(offset, 8))
end

local function add_flags(tree, tvb, offset)
    local item = tree:add_le(f.flags, tvb(offset, 2))
    item:add_le(f.flags_ack, tvb(offset, 2))
end

local function add_prefix(tree, tvb, offset)
    add_din(tree, f.origin, tvb, offset + 2)
    add_din(tree, f.destination, tvb, offset + 10)
    local stamp = tvb(offset + 18, 8)
    local item = tree:add_le(f.timestamp, stamp)
    local ms = stamp:le_uint64()
    local seconds = (ms / 1000):tonumber()
    local nanoseconds = (ms % 1000):tonumber() * 1000000
    item:add(f.time, stamp, NSTime.new(seconds, nanoseconds)):set_generated()
end

local function dissect_status(tree, tvb, offset)
    local t = tree:add(orvo, tvb(offset, STATUS_SIZE), "Node status")
    t:add_le(f.status_power_on, tvb(offset, 8))
    t:add_le(f.status_linked, tvb(offset + 8, 4))
    t:add_le(f.status_lock, tvb(offset + 12, 4))
    t:add(f.status_sklen, tvb(offset + 16, 1))
    t:add(f.status_skey, tvb(offset + 17, 14))
    t:add(f.status_policy, tvb(offset + 31, 1))
    t:add_le(f.status_sid, tvb(offset + 32, 8))
    t:add_le(f.status_din, tvb(offset + 40, 8))
    t:add(f.status_ddo_policy, tvb(offset + 48, 1))
    t:add(f.status_discovery, tvb(offset + 49, 1))
    t:add(f.reserved, tvb(offset + 50, 6))
    t:add_le(f.status_ocap, tvb(offset + 56, 8))
    t:add(f.status_in_sync, tvb(offset + 64, 1), tvb(offset + 64, 1):uint() ~= 0)
    t:add(f.reserved, tvb(offset + 65, 7))
end

local function dissect_probe_result(tree, tvb, offset)
    local t = tree:add(orvo, tvb(offset, PROBE_RESULT_SIZE), "Throughput probe result")
    local order = { f.probe_sender_first, f.probe_local_end, f.probe_remote_first, f.probe_remote_last,
                    f.probe_packets, f.probe_bytes }
    for i, field in ipairs(order) do
        t:add_le(field, tvb(offset + (i - 1) * 8, 8))
    end
end

-- The payload of a user-class message: a few system typesets carry records of their own.
local function dissect_usr_payload(tree, tvb, offset, length, typeset)
    if length == 0 then
        return
    end
    local item = tree:add(f.payload, tvb(offset, length))
    if typeset == 0x8005 and length >= STATUS_SIZE then
        dissect_status(item, tvb, offset)
    elseif typeset == 0x801B and length >= PROBE_RESULT_SIZE then
        dissect_probe_result(item, tvb, offset)
    elseif typeset == 0x8001 and length >= 8 then
        item:add_le(f.ping_requester, tvb(offset, 8))
    end
end

-- Fields of a discovery header (the same layout in channel frames and in beacons); returns
-- the payload length it announces.
local function dissect_dsr_header(tree, tvb, offset, typeset)
    add_din(tree, f.origin, tvb, offset + 2)
    tree:add_le(f.sid, tvb(offset + 10, 8))
    if typeset == 0x8007 then
        tree:add_le(f.dsr_aux_word, tvb(offset + 18, 4))
        tree:add_le(f.dsr_aux_half, tvb(offset + 22, 2))
    end
    local length_at = offset + dsr_length_offset(typeset)
    tree:add(f.dsr_length, tvb(length_at, 1))
    tree:add(f.dsr_aux_byte, tvb(length_at + 1, 1))
    if typeset ~= 0x8007 and typeset ~= 0x8009 then
        tree:add(f.reserved, tvb(offset + 20, 6))
    end
    return tvb(length_at, 1):uint()
end

local function dissect_dsr_payload(tree, tvb, offset, length, typeset)
    if length == 0 then
        return
    end
    if typeset == 0x8009 then
        tree:add(f.dsr_address, tvb(offset, length))
    else
        tree:add(f.payload, tvb(offset, length))
    end
end

-- Class-specific header fields behind the common prefix (offset is the frame start).
local header_fields = {
    [USR] = function(t, tvb, o)
        t:add_le(f.payload_length, tvb(o + 26, 4))
        t:add(f.reserved, tvb(o + 30, 4))
        add_flags(t, tvb, o + 34)
    end,
    [ATS] = function(t, tvb, o)
        t:add(f.reserved, tvb(o + 26, 8))
    end,
    [LCT] = function(t, tvb, o)
        add_din(t, f.requester, tvb, o + 26)
        add_din(t, f.target, tvb, o + 34)
        t:add(f.ttl, tvb(o + 42, 1))
        t:add_le(f.path_rate, tvb(o + 43, 4))
        t:add_le(f.path_delay, tvb(o + 47, 4))
        t:add_le(f.link_mask, tvb(o + 51, 4))
    end,
    [NET] = function(t, tvb, o)
        t:add_le(f.sid, tvb(o + 26, 8))
    end,
    [DPF] = function(t, tvb, o)
        t:add_le(f.dpf_size, tvb(o + 26, 4))
    end,
    [STREAM] = function(t, tvb, o, typeset)
        t:add_le(f.stream_id, tvb(o + 26, 4))
        t:add_le(f.sequence, tvb(o + 30, 4))
        if typeset == 0x7FFC then
            t:add_le(f.payload_length, tvb(o + 34, 4))
            add_flags(t, tvb, o + 38)
        else
            add_flags(t, tvb, o + 34)
        end
    end,
    [SYS] = function(t, tvb, o, typeset)
        t:add_le(typeset == 0x8013 and f.features or f.sys_value, tvb(o + 26, 4))
        add_flags(t, tvb, o + 30)
    end,
    [ACK] = function(t, tvb, o)
        local item = t:add_le(f.ack_check, tvb(o + 26, 2))
        if tvb(o + 26, 2):le_uint() ~= ACK_CHECK_VALUE then
            item:add_proto_expert_info(e.ack_check)
        end
    end,
    [FTC] = function(t, tvb, o)
        add_din(t, f.requester, tvb, o + 26)
        t:add_le(f.sid, tvb(o + 34, 8))
        t:add(f.ttl, tvb(o + 42, 1))
        t:add(f.request_id, tvb(o + 43, 1))
    end,
}

local function dissect_lck(t, tvb, o, typeset)
    add_din(t, f.origin, tvb, o + 2)
    add_din(t, f.destination, tvb, o + 10)
    local item = t:add(f.lck_length, tvb(o + 18, 1))
    if typeset == 0x8011 and tvb(o + 18, 1):uint() ~= 0 then
        item:add_proto_expert_info(e.lock_answer_payload)
    end
end

-- One frame of `length` bytes at offset (header and payload); `payload` is the payload size
-- its header announces, or nil when it is beyond MAX_PAYLOAD. Returns its summary.
local function dissect_frame(tvb, offset, length, payload, tree)
    local typeset = tvb(offset, 2):le_uint()
    local class = class_of(typeset)
    local header = header_size(class, typeset)
    local name = typeset_name(typeset)
    local t = tree:add(orvo, tvb(offset, length), string.format("%s (0x%04x, %s)", name, typeset, class_names[class]))
    t:add_le(f.typeset, tvb(offset, 2)):append_text(" (" .. name .. ")")
    t:add(f.class, tvb(offset, 2), class):set_generated()
    if class == DSR then
        dissect_dsr_header(t, tvb, offset, typeset)
    elseif class == LCK then
        dissect_lck(t, tvb, offset, typeset)
    else
        add_prefix(t, tvb, offset)
        header_fields[class](t, tvb, offset, typeset)
    end
    if payload == nil then
        t:add_proto_expert_info(e.oversized)
        return name
    end
    if name == "User data" then
        name = string.format("User data 0x%04x (%d bytes)", typeset, payload)
    end
    local body = offset + header
    if class == USR then
        dissect_usr_payload(t, tvb, body, payload, typeset)
    elseif class == DSR then
        dissect_dsr_payload(t, tvb, body, payload, typeset)
    elseif class == DPF and payload > 0 then
        t:add(f.filler, tvb(body, payload))
    elseif payload > 0 then
        t:add(f.payload, tvb(body, payload))
    end
    return name
end

-- The frame at offset: its total length and its payload size (nil when oversized), or nothing
-- when too few bytes are there to tell; with more bytes needed, the total tells how many.
local function measure_frame(tvb, offset)
    local available = tvb:len() - offset
    if available < 2 then
        return nil
    end
    local typeset = tvb(offset, 2):le_uint()
    local class = class_of(typeset)
    local header = header_size(class, typeset)
    if available < header then
        return header
    end
    local payload = payload_size(tvb, offset, class, typeset)
    if payload > MAX_PAYLOAD then
        return header, nil, true
    end
    return header + payload, payload
end

-- Which side of each TCP connection sends the connection header (the one that sends first)
-- and whether it has been seen, by connection endpoints (field values are not available on
-- a first pass without a tree). For later passes: the calls whose data starts with it, by
-- frame number and by the call's place among the calls for that frame (a segment that
-- completes a reassembled frame is handed over in several calls).
local connections = {}
local header_frames = {}

function orvo.init()
    connections = {}
    header_frames = {}
end

local function endpoints(pinfo)
    local sender = tostring(pinfo.src) .. ":" .. tostring(pinfo.src_port)
    local receiver = tostring(pinfo.dst) .. ":" .. tostring(pinfo.dst_port)
    if sender < receiver then
        return sender, sender .. " " .. receiver
    end
    return sender, receiver .. " " .. sender
end

local function call_key(pinfo)
    return tostring(pinfo.number) .. "/" .. (pinfo.private.orvo_calls or "0")
end

local function starts_with_header(pinfo)
    if pinfo.visited then
        return header_frames[call_key(pinfo)] == true
    end
    local sender, key = endpoints(pinfo)
    local connection = connections[key]
    if connection == nil then
        connection = { connector = sender, header_seen = false }
        connections[key] = connection
    end
    return connection.connector == sender and not connection.header_seen
end

local function header_seen(pinfo)
    header_frames[call_key(pinfo)] = true
    local _, key = endpoints(pinfo)
    connections[key].header_seen = true
end

function orvo.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    local offset = 0
    local summaries = {}
    pinfo.cols.protocol = "ORVO"
    local header_first = starts_with_header(pinfo)
    while offset < total do
        local length, payload, oversized
        if header_first and offset == 0 then
            length = AUTH_SIZE
        else
            length, payload, oversized = measure_frame(tvb, offset)
        end
        if oversized then
            summaries[#summaries + 1] = dissect_frame(tvb, offset, total - offset, nil, tree)
            offset = total
        elseif length == nil or length > total - offset then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = length and (length - (total - offset)) or DESEGMENT_ONE_MORE_SEGMENT
            break
        elseif header_first and offset == 0 then
            summaries[#summaries + 1] = dissect_auth_header(tvb, offset, tree)
            header_seen(pinfo)
            offset = AUTH_SIZE
        else
            summaries[#summaries + 1] = dissect_frame(tvb, offset, length, payload, tree)
            offset = offset + length
        end
    end
    -- A segment that completes one reassembled frame and starts others is handed over in
    -- several calls; their summaries join in one Info column.
    if #summaries > 0 then
        local text = table.concat(summaries, ", ")
        if pinfo.private.orvo_info then
            pinfo.cols.info:append(", " .. text)
        else
            pinfo.cols.info:set(text)
        end
        pinfo.private.orvo_info = "1"
    end
    pinfo.private.orvo_calls = tostring(tonumber(pinfo.private.orvo_calls or "0") + 1)
    return total
end

function orvo_beacon.dissector(tvb, pinfo, tree)
    local total = tvb:len()
    pinfo.cols.protocol = "ORVO"
    local t = tree:add(orvo_beacon, tvb(), "Orvo discovery beacon")
    if total < BEACON_SIZE then
        t:add_proto_expert_info(e.short_beacon)
    end
    if total < 2 then
        return total
    end
    local typeset = tvb(0, 2):le_uint()
    local name = typeset_name(typeset)
    t:add_le(f.typeset, tvb(0, 2)):append_text(" (" .. name .. ")")
    if typeset < 0x8007 or typeset > 0x8009 then
        t:add_proto_expert_info(e.beacon_typeset)
    end
    local header = typeset == 0x8009 and 20 or 26
    if total < header then
        t:add_proto_expert_info(e.beacon_truncated)
        return total
    end
    local payload = dissect_dsr_header(t, tvb, 0, typeset)
    if header + payload > total then
        t:add_proto_expert_info(e.beacon_truncated)
        return total
    end
    dissect_dsr_payload(t, tvb, header, payload, typeset)
    if header + payload < total then
        t:add(beacon_padding, tvb(header + payload))
    end
    pinfo.cols.info:set(string.format("%s from DIN 0x%s, SID 0x%s", name, tvb(2, 8):le_uint64():tohex(),
                                      tvb(10, 8):le_uint64():tohex()))
    return total
end

-- Channels on the configured TCP ports; beacons on the discovery port.
orvo.prefs.tcp_ports = Pref.range("TCP ports", "47800-47899", "TCP ports on which nodes accept channels", 65535)
local tcp_ports = DissectorTable.get("tcp.port")
local registered_ports = orvo.prefs.tcp_ports
tcp_ports:add(registered_ports, orvo)

function orvo.prefs_changed()
    if registered_ports ~= orvo.prefs.tcp_ports then
        tcp_ports:remove(registered_ports, orvo)
        registered_ports = orvo.prefs.tcp_ports
        tcp_ports:add(registered_ports, orvo)
    end
end

DissectorTable.get("udp.port"):add(DISCOVERY_PORT, orvo_beacon)
