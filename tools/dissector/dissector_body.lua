-- The fixed part of the dissector, after the generated command table.
--
-- Each TCP conversation on port 700 is framed in capture order: the
-- front-end's bytes into requests with the library's length rules (the
-- version-dependent ones follow the conversation's get_version reply), the
-- probe's bytes into the replies of the requests still owed, oldest first.
-- What each frame holds is worked out once, on the first pass, and kept by
-- frame number for later passes; so are the links between a request and its
-- reply (probelink.reply_in on the request, probelink.request_in and
-- probelink.time on the reply), which a request gets only once its reply has
-- been seen: on the second pass (tshark -2) or when Wireshark shows it. A
-- reply whose marker or code is not its request's, that ends short when the
-- next request comes, or that goes on past its length is marked
-- (probelink.bad_reply, and an expert item).
--
-- A request sent while an earlier reply is still owed means the front-end
-- gave up waiting for it. As in the library, that reply (or the rest of it)
-- stays owed: should it come later, it is known by its header (its marker and
-- its request's code) and shown as the late reply to its own request, not
-- taken for the reply to the next one.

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
-- The frame links' kinds (Wireshark's request and reply marks), where this
-- Wireshark's Lua has them.
local frame_request_type = frametype ~= nil and frametype.REQUEST or nil
local frame_response_type = frametype ~= nil and frametype.RESPONSE or nil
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
    request_in = ProtoField.framenum("probelink.request_in", "Request in frame", base.NONE, frame_request_type),
    reply_in = ProtoField.framenum("probelink.reply_in", "Reply in frame", base.NONE, frame_response_type),
    time = ProtoField.relative_time("probelink.time", "Time since request"),
    unanswered = ProtoField.string("probelink.unanswered", "Unanswered"),
    late = ProtoField.string("probelink.late", "Late reply"),
    result = ProtoField.uint8("probelink.result", "Result", base.HEX),
    version = ProtoField.string("probelink.version", "Probe version"),
    no_reply = ProtoField.string("probelink.no_reply", "No reply"),
    part = ProtoField.string("probelink.part", "Part"),
    bad = ProtoField.string("probelink.bad_reply", "Reply does not match its request"),
}
proto.fields = { pf.command, pf.code, pf.send_length, pf.reply_length, pf.reply_to, pf.request_in, pf.reply_in,
                 pf.time, pf.unanswered, pf.late, pf.result, pf.version, pf.no_reply, pf.part, pf.bad }
local bad_expert = ProtoExpert.new("probelink.bad_reply.expert", "Reply does not match its request",
                                   expert.group.MALFORMED, expert.severity.WARN)
proto.experts = { bad_expert }

local streams = {}  -- first-pass state, by conversation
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
        -- (On USB every block is awaited: the library streams over TCP and serial only.)
        local streamed = code == download_application and not usb_link() and newer_than_1_3_1(s) and
                         b(6) ~= 0x55 and b(6) ~= 0xAA
        -- The library checks the header of a reply only to a command with a rule.
        return send, { name = name, code = code, send = send, reply = reply, expects = not streamed,
                       streamed = streamed, checked = row ~= nil and row.rule ~= rules.none }
    end
    if avail < 2048 then return 0 end
    return 2048, { name = string.format("packet 0x%02X", first), code = b(1), send = 2048, reply = 5,
                   expects = true, any_marker = true }
end

-- How many late replies a conversation keeps owed, as the library does.
local max_owed = 32

-- The front-end sends again: the replies still owed were given up. One that
-- ended short is noted; one whose header the library checks stays owed, in
-- case it still comes.
local function give_up_replies(s, items, number)
    for _, r in ipairs(s.pending) do
        r.given_up = number
        if r.got > 0 then
            table.insert(items, { kind = "note", offset = 0, length = 0,
                                  bad = string.format("the reply to %s in frame %d ended after %d of %d bytes",
                                                      r.name, r.frame, r.got, r.reply) })
        else
            r.item.unanswered = number
        end
        if r.checked then
            table.insert(s.owed, r)
            if #s.owed > max_owed then table.remove(s.owed, 1) end
        end
    end
    s.pending = {}
end

local function request_items(s, bytes, number, time)
    local items = {}
    give_up_replies(s, items, number)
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
                                      time = time, got = 0, head = "", item = item, any_marker = info.any_marker,
                                      echo = info.echo, checked = info.checked })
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

local function is_marker(v) return v >= 0x55 and v <= 0x64 end

-- Where a reply begins at `at`: whether it is a late one that an earlier
-- request still owes, judged by its header as the library judges it. The rest
-- of a reply cut short comes first; a header with an owed request's code is
-- that request's reply (the owed ones before it were lost); a header with the
-- code of the request now waiting, when no owed reply has it, means every
-- owed reply was lost. With no request waiting, any other header is the
-- oldest owed reply, come with a wrong code. A late reply is put in front of
-- the waiting requests, so that it is read as theirs are.
local function take_late_reply(s, bytes, at)
    if #s.owed == 0 then return end
    local current = s.pending[1]
    if current ~= nil and current.got > 0 then return end
    local oldest = s.owed[1]
    local k = nil
    if oldest.got >= 2 or (oldest.got == 1 and bytes:byte(at + 1) == oldest.code) then
        k = 1
    elseif #bytes - at >= 2 and is_marker(bytes:byte(at + 1)) then
        local code = bytes:byte(at + 2)
        for i, o in ipairs(s.owed) do
            if o.got == 0 and o.code == code then
                k = i
                break
            end
        end
        if k == nil and current ~= nil and current.code == code then
            s.owed = {}
            return
        end
        if k == nil and current == nil and oldest.got == 0 then k = 1 end
    end
    if k == nil then return end
    local r = s.owed[k]
    for _ = 1, k do table.remove(s.owed, 1) end
    r.late = true
    table.insert(s.pending, 1, r)
end

local function reply_items(s, bytes, number, time)
    local items = {}
    local at = 0
    while at < #bytes do
        take_late_reply(s, bytes, at)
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
        -- A late reply names the request that gave it up when this part came:
        -- a later request may give it up again before the rest comes.
        local item = { kind = "reply", offset = at, length = take, r = r, first = was == 0,
                       complete = r.got == r.reply, late = r.late, given_up = r.given_up }
        -- The request links to the frame where its reply ends, or to the
        -- last that holds any of it.
        r.item.reply_frame = number
        if item.complete then item.time = time - r.time end
        local head = r.head
        if was == 0 and #head >= 1 and not is_marker(head:byte(1)) and r.code ~= nil then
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
            if not r.late and r.code == get_version and #head >= 8 and head:byte(2) == get_version then
                s.major, s.minor, s.patch = signed(head:byte(5)), signed(head:byte(6)), signed(head:byte(7))
                item.version = string.format("%d.%d.%d", head:byte(5), head:byte(6), head:byte(7))
            end
        end
        at = at + take
    end
    return items
end

-- A time in seconds as an NSTime.
local function nstime(seconds)
    if seconds < 0 then seconds = 0 end
    local whole = math.floor(seconds)
    local nanos = math.floor((seconds - whole) * 1e9 + 0.5)
    if nanos >= 1000000000 then whole, nanos = whole + 1, nanos - 1000000000 end
    return NSTime.new(whole, nanos)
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
                if item.reply_frame ~= nil then
                    t:add(pf.reply_in, range, item.reply_frame):set_generated()
                elseif item.unanswered ~= nil then
                    t:add(pf.unanswered, range,
                          string.format("no reply came before the next request, in frame %d", item.unanswered))
                end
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
            local t = root:add(proto, range, (item.late and "Late reply to " or "Reply to ") .. r.name)
            t:add(pf.command, range, r.name)
            t:add(pf.reply_to, range, r.name)
            t:add(pf.request_in, range, r.frame):set_generated()
            if item.time ~= nil then t:add(pf.time, range, nstime(item.time)):set_generated() end
            if item.late then
                t:add(pf.late, range, string.format("the front-end sent its next request in frame %d first; " ..
                                                    "the library drops this reply", item.given_up))
            end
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
            table.insert(info, (item.late and "late reply " or "reply ") .. r.name)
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
        -- The conversation by its front-end's address and port and the probe's
        -- address: the first pass of a two-pass run has no protocol tree, so
        -- no other dissector's fields (tcp.stream) can be read then.
        local to_probe = pinfo.dst_port == probe_port
        local key
        if to_probe then
            key = tostring(pinfo.src) .. " " .. pinfo.src_port .. " " .. tostring(pinfo.dst)
        else
            key = tostring(pinfo.dst) .. " " .. pinfo.dst_port .. " " .. tostring(pinfo.src)
        end
        local s = streams[key]
        if s == nil then
            s = { major = 0, minor = 0, patch = 0, buffer = "", pending = {}, owed = {} }
            streams[key] = s
        end
        local bytes = tvb:raw(0, length)
        if to_probe then
            frames[number] = request_items(s, bytes, number, pinfo.rel_ts)
        else
            frames[number] = reply_items(s, bytes, number, pinfo.rel_ts)
        end
    end
    if frames[number] ~= nil then show(frames[number], tvb, pinfo, tree) end
    return length
end

DissectorTable.get("tcp.port"):add(probe_port, proto)
