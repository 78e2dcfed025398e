-- The fixed part of the dissector, after the generated command table.
--
-- Each TCP conversation on port 700 is framed in capture order: the
-- front-end's bytes into requests with the library's length rules (the
-- version-dependent ones follow the conversation's get_version reply), the
-- probe's bytes into the replies of the requests still owed, oldest first.
-- What each frame holds is worked out once, on the first pass, and kept by
-- frame number for later passes. A reply whose marker or code is not its
-- request's, that ends short when the next request comes, or that goes on
-- past its length is marked (probelink.bad_reply, and an expert item).

local probe_port = 700
local service_line = "/home/drovant\n"

be16 = function(b, k) return b(k) * 256 + b(k + 1) end
be32 = function(b, k) return ((b(k) * 256 + b(k + 1)) * 256 + b(k + 2)) * 256 + b(k + 3) end
s8 = function(b, k)
    local v = b(k)
    if v >= 128 then return v - 256 end
    return v
end
-- Adds the scatter entry lengths L(i) = be32(14 + 12 i), i < n, to total;
-- stops once the total passes limit. The rules have bounded n first.
entry_lengths = function(b, n, total, limit)
    local i = 0
    while i < n and total <= limit do
        total = total + be32(b, 14 + 12 * i)
        i = i + 1
    end
    return total
end

local function signed(v)
    if v >= 128 then return v - 256 end
    return v
end

local proto = Proto("probelink", "probelink probe protocol")
-- A capture of a USB link (its section comment begins "USB"): the download
-- rule adds its 3 bytes whatever the version, as the library does on USB.
proto.prefs.usb = Pref.bool("USB capture", false, "Frame with the lengths of a USB link")
usb_link = function() return proto.prefs.usb end
local pf = {
    command = ProtoField.string("probelink.command", "Command"),
    code = ProtoField.uint8("probelink.code", "Command code", base.HEX),
    send_length = ProtoField.uint32("probelink.send_length", "Send length"),
    reply_length = ProtoField.uint32("probelink.reply_length", "Reply length"),
    reply_to = ProtoField.string("probelink.reply_to", "Reply to"),
    request_frame = ProtoField.framenum("probelink.request_frame", "Request in frame"),
    reply_frame = ProtoField.framenum("probelink.reply_frame", "Reply in frame"),
    result = ProtoField.uint8("probelink.result", "Result", base.HEX),
    version = ProtoField.string("probelink.version", "Probe version"),
    no_reply = ProtoField.string("probelink.no_reply", "No reply"),
    part = ProtoField.string("probelink.part", "Part"),
    bad = ProtoField.string("probelink.bad_reply", "Reply does not match its request"),
}
proto.fields = { pf.command, pf.code, pf.send_length, pf.reply_length, pf.reply_to, pf.request_frame,
                 pf.reply_frame, pf.result, pf.version, pf.no_reply, pf.part, pf.bad }
local bad_expert = ProtoExpert.new("probelink.bad_reply.expert", "Reply does not match its request",
                                   expert.group.MALFORMED, expert.severity.WARN)
proto.experts = { bad_expert }

local tcp_stream = Field.new("tcp.stream")
local streams = {}  -- first-pass state, by TCP stream
local frames = {}   -- what each frame holds, by frame number

function proto.init()
    streams = {}
    frames = {}
end

local function newer_than_1_3_1(s)
    if s.major ~= 1 then return s.major > 1 end
    if s.minor ~= 3 then return s.minor > 3 end
    return s.patch > 1
end

-- The request at position `at` of `buf`: its length and what it is, or 0
-- when it has not all come.
local function frame_request(s, buf, at)
    local avail = #buf - at
    if avail <= 0 then return 0 end
    local b = function(i)
        if i < avail then return buf:byte(at + i + 1) end
        return 0
    end
    local first = b(0)
    if first == 0x01 then return 1, { name = "disconnect byte", expects = false } end
    if first == 0x1B then return 1, { name = "connect byte", expects = false } end
    if first == 0x2F then
        local have = math.min(avail, #service_line)
        if buf:sub(at + 1, at + have) == service_line:sub(1, have) then
            if have < #service_line then return 0 end
            return #service_line, { name = "service line", send = #service_line, reply = #service_line,
                                    expects = s.major >= 2, echo = true }
        end
    end
    if first >= 0x55 and first <= 0x64 then
        local code = b(1)
        local row = commands[code]
        local name = string.format("command 0x%02X", code)
        local send, reply = 2048, 5  -- the default lengths of a code without a rule
        if row ~= nil then
            name = row.name
            if row.rule ~= rules.none then
                send, reply = row.rule(row, b, s.major)
                if send ~= nil and (send < 1 or send > max_send or reply < 1 or reply > max_reply) then
                    send = nil
                end
                if send == nil then
                    -- The library refuses such a header and sends nothing; taken whole.
                    return avail, { name = name, code = code, send = avail, expects = false,
                                    bad = "a header outside the length rules' bounds" }
                end
            end
        end
        if avail < send then return 0 end
        local streamed = code == download_application and newer_than_1_3_1(s) and b(6) ~= 0x55 and b(6) ~= 0xAA
        return send, { name = name, code = code, send = send, reply = reply, expects = not streamed,
                       streamed = streamed }
    end
    if avail < 2048 then return 0 end
    return 2048, { name = string.format("packet 0x%02X", first), code = b(1), send = 2048, reply = 5,
                   expects = true, any_marker = true }
end

local function request_items(s, bytes, number)
    local items = {}
    local owed = s.pending[1]
    if owed ~= nil and owed.got > 0 then
        -- The next request has come: the reply being read has ended short.
        table.insert(items, { kind = "note", offset = 0, length = 0,
                              bad = string.format("the reply to %s in frame %d ended after %d of %d bytes",
                                                  owed.name, owed.frame, owed.got, owed.reply) })
        table.remove(s.pending, 1)
    end
    local carried = #s.buffer
    local buf = s.buffer .. bytes
    local at = 0
    while true do
        local n, info = frame_request(s, buf, at)
        if n == 0 then break end
        local from = math.max(at - carried, 0)
        local item = { kind = "request", offset = from, length = at + n - carried - from, info = info,
                       started = s.request_start or number }
        s.request_start = nil
        if at < carried then item.begun_before = true end
        table.insert(items, item)
        if info.expects then
            table.insert(s.pending, { name = info.name, code = info.code, reply = info.reply, frame = number,
                                      got = 0, head = "", item = item, any_marker = info.any_marker })
        end
        at = at + n
    end
    s.buffer = buf:sub(at + 1)
    if #s.buffer > 0 then
        local from = math.max(at - carried, 0)
        if from < #bytes then
            table.insert(items, { kind = "part", offset = from, length = #bytes - from,
                                  text = string.format("a request begun, %d bytes so far", #s.buffer) })
        end
        s.request_start = s.request_start or number
    end
    return items
end

local function reply_items(s, bytes, number)
    local items = {}
    local at = 0
    while at < #bytes do
        local r = s.pending[1]
        if r == nil then
            local bad = "bytes from the probe that no request asks for"
            if s.last ~= nil then
                bad = string.format("bytes past the end of the reply to %s (reply length %d)", s.last.name,
                                    s.last.reply)
            end
            table.insert(items, { kind = "stray", offset = at, length = #bytes - at, bad = bad })
            break
        end
        local take = math.min(r.reply - r.got, #bytes - at)
        local was = r.got
        r.head = r.head .. bytes:sub(at + 1, at + math.min(take, 8))
        r.got = r.got + take
        local item = { kind = "reply", offset = at, length = take, r = r, first = was == 0,
                       complete = r.got == r.reply }
        if was == 0 and r.item ~= nil then r.item.reply_frame = number end
        local head = r.head
        if was == 0 and #head >= 1 and not (head:byte(1) >= 0x55 and head:byte(1) <= 0x64) and
            r.code ~= nil then
            item.bad = string.format("marker 0x%02X is not a frame marker (0x55 to 0x64)", head:byte(1))
        elseif was <= 1 and #head >= 2 and r.code ~= nil and head:byte(2) ~= r.code then
            item.bad = string.format("code 0x%02X where the request's is 0x%02X", head:byte(2), r.code)
        end
        if item.bad == nil and r.echo and was == 0 and head:sub(1, math.min(#head, 8)) ~= service_line:sub(1, math.min(#head, 8)) then
            item.bad = "not an echo of the service line"
        end
        table.insert(items, item)
        if item.complete then
            table.remove(s.pending, 1)
            s.last = r
            if r.code == get_version and #head >= 8 and head:byte(2) == get_version then
                s.major, s.minor, s.patch = signed(head:byte(5)), signed(head:byte(6)), signed(head:byte(7))
                item.version = string.format("%d.%d.%d", head:byte(5), head:byte(6), head:byte(7))
            end
        end
        at = at + take
    end
    return items
end

local function show(items, tvb, pinfo, tree)
    local root = tree:add(proto, tvb(), "probelink")
    local info = {}
    for _, item in ipairs(items) do
        local range = tvb(item.offset, item.length)
        if item.kind == "request" then
            local i = item.info
            local t = root:add(proto, range, "Request: " .. i.name)
            t:add(pf.command, range, i.name)
            if i.code ~= nil then t:add(pf.code, range, i.code) end
            if i.send ~= nil then t:add(pf.send_length, range, i.send) end
            if i.expects then
                t:add(pf.reply_length, range, i.reply)
                if item.reply_frame ~= nil then t:add(pf.reply_frame, range, item.reply_frame) end
            elseif i.streamed then
                t:add(pf.no_reply, range, "a block in the middle of a download: the probe sends no reply")
            else
                t:add(pf.no_reply, range, "no reply is sent")
            end
            if item.begun_before then t:add(pf.part, range, "the end of a request begun in frame " .. item.started) end
            if i.bad ~= nil then
                t:add(pf.bad, range, i.bad)
                t:add_proto_expert_info(bad_expert, i.bad)
            end
            table.insert(info, i.name)
        elseif item.kind == "reply" then
            local r = item.r
            local t = root:add(proto, range, "Reply to " .. r.name)
            t:add(pf.reply_to, range, r.name)
            t:add(pf.request_frame, range, r.frame)
            t:add(pf.reply_length, range, r.reply)
            if item.first and item.length >= 4 then t:add(pf.result, tvb(item.offset + 3, 1)) end
            if not item.complete or not item.first then
                t:add(pf.part, range, string.format("%d of %d reply bytes so far", r.got, r.reply))
            end
            if item.version ~= nil then t:add(pf.version, range, item.version) end
            if item.bad ~= nil then
                t:add(pf.bad, range, item.bad)
                t:add_proto_expert_info(bad_expert, item.bad)
            end
            table.insert(info, "reply " .. r.name)
        elseif item.kind == "part" then
            root:add(pf.part, range, item.text)
            table.insert(info, "part of a request")
        elseif item.kind == "note" then
            local t = root:add(proto, range, "Short reply")
            t:add(pf.bad, range, item.bad)
            t:add_proto_expert_info(bad_expert, item.bad)
        else
            local t = root:add(proto, range, "Not framed")
            t:add(pf.bad, range, item.bad)
            t:add_proto_expert_info(bad_expert, item.bad)
            table.insert(info, "not framed")
        end
    end
    pinfo.cols.protocol = "probelink"
    pinfo.cols.info:set(table.concat(info, ", "))
end

function proto.dissector(tvb, pinfo, tree)
    local length = tvb:len()
    if length == 0 then return 0 end
    local number = pinfo.number
    if not pinfo.visited and frames[number] == nil then
        local key = tostring(tcp_stream().value)
        local s = streams[key]
        if s == nil then
            s = { major = 0, minor = 0, patch = 0, buffer = "", pending = {} }
            streams[key] = s
        end
        local bytes = tvb:raw(0, length)
        if pinfo.dst_port == probe_port then
            frames[number] = request_items(s, bytes, number)
        else
            frames[number] = reply_items(s, bytes, number)
        end
    end
    if frames[number] ~= nil then show(frames[number], tvb, pinfo, tree) end
    return length
end

DissectorTable.get("tcp.port"):add(probe_port, proto)
