-- natter.lua: a Wireshark dissector for the natter message protocol.
--
--   tshark -X lua_script:tools/wireshark/natter.lua -o natter.tcp_port:7000 -r capture.pcap
--   wireshark -X lua_script:tools/wireshark/natter.lua
--   (or copy the file into the personal Lua plugins folder)
--
-- Frames are cut out of the TCP stream the way the plug-in cuts them ("#" to
-- the first "!"; a later "#" abandons an unfinished frame; a NUL byte or a
-- frame too short for its 16 header characters is dropped), the six-bit text
-- is decoded here in Lua, and texts are shown converted from GBK. A frame cut
-- over several TCP segments is reassembled. Bytes outside frames are shown as
-- garbage.
--
-- Frames to the configured port are client frames, frames from it server
-- frames; on any other port a digit after "#" marks a client frame.
--
-- Every frame gets a "natter.summary" field holding the same line that
-- natter-inspect prints for it (without the stream offset), so the two tools
-- can be compared line by line.
--
-- Login keys are secrets: in C2S_LOGIN and C2S_RELOGIN frames, arg1 and arg2
-- (the key's halves), the loginKey meaning and the key in the body show as
-- <hidden>, and no field holds the key (natter.arg1, natter.arg2 and
-- natter.login_key are left out), unless the preference natter.show_keys is
-- on (-o natter.show_keys:TRUE), as with natter-inspect --show-keys.

local natter = Proto("natter", "natter messaging protocol")

natter.prefs.tcp_port = Pref.uint("TCP port", 7000, "TCP port of the natter message server")
natter.prefs.show_keys = Pref.bool("Show login keys", false,
  "Show the login keys of C2S_LOGIN and C2S_RELOGIN frames (hidden by default: they are secrets)")

local hidden = "<hidden>"

-- C2S_LOGIN and C2S_RELOGIN carry the login key in arg1 and arg2.
local function carries_login_key(t) return t == 6001 or t == 6020 end

-- ---- Message types ----------------------------------------------------------

local type_names = {
  [6001] = "C2S_LOGIN", [6002] = "C2S_GET_FRIEND_LIST", [6003] = "C2S_GET_GROUP_LIST",
  [6004] = "C2S_GET_GROUP_MEMBERS", [6005] = "C2S_PLAYER_6005", [6006] = "C2S_ID_6006",
  [6007] = "C2S_CHAT_TEXT", [6008] = "C2S_PLAYER_VALUE_6008", [6009] = "C2S_PLAYER_VALUE_6009",
  [6010] = "C2S_SET_USER_KIND", [6011] = "C2S_GROUP_PLAYER", [6013] = "C2S_GET_USER",
  [6014] = "C2S_OWN_PROFILE", [6015] = "C2S_PLAYER_VALUE_6015", [6018] = "C2S_PERIODIC",
  [6019] = "C2S_ID_TEXT_6019", [6020] = "C2S_RELOGIN", [6021] = "S2C_RELOGIN_RESULT",
  [6022] = "S2C_RECONNECT", [6023] = "C2S_FRIEND_LIST_RECEIVED", [6998] = "C2S_PROMPT_ANSWER",
  [7001] = "S2C_LOGIN_RESULT", [7002] = "S2C_FRIEND_LIST", [7003] = "S2C_GROUP_LIST",
  [7004] = "S2C_GROUP_MEMBERS", [7006] = "S2C_USER_ONLINE", [7007] = "S2C_CHAT_TEXT",
  [7008] = "S2C_USER_RESET", [7010] = "S2C_GROUP_MEMBER_CHANGE", [7011] = "S2C_USER_RECORD",
  [7012] = "S2C_USER_STATUS", [7019] = "S2C_GROUP_CHANGE", [7998] = "S2C_PROMPT",
  [7999] = "S2C_ERROR", [8001] = "C2S_KEEPALIVE", [8002] = "S2C_KEEPALIVE_ANSWER",
}

local function type_name(t)
  return type_names[t] or string.format("UNKNOWN(%d)", t)
end

-- What the plug-in shows the player for S2C_ERROR codes 1 to 12, and for any
-- other code.
local notices = {
  "该用户不存在!", "该群不存在!", "好友数量已满!", "群数量或者群成员数量已满!",
  "您发送的消息的频率过快!", "访玩家拒绝任何人交为好友!", "该玩家不接受任何群的入群邀请!",
  "该群只允许好友加入!", "该玩家只接受好友的入群邀请!", "该玩家不允许任何人入群!",
  "该玩家拒绝了你的请求!", "对不起,你是受限玩家,不能使用该功能.",
}
local notice_unknown = "对不起,游戏出现了一个未知错误!\r\n\r\n错误代码: %d"

-- The questions of S2C_PROMPT kinds 1 to 3.
local prompt_names = { "invite-friend", "join-request", "invite-to-group" }
local prompt_questions = { "玩家 %s 邀请你加为好友.", "玩家 %s 请求加进你的群.", "玩家 %s 邀请你进群." }

-- ---- Fields -----------------------------------------------------------------

local F = {
  direction = ProtoField.string("natter.direction", "Direction"),
  seq = ProtoField.uint8("natter.seq", "Sequence digit"),
  header = ProtoField.bytes("natter.header", "Header"),
  subject = ProtoField.int32("natter.subject_id", "subjectId"),
  type = ProtoField.uint16("natter.type", "Type", base.DEC, type_names),
  type_name = ProtoField.string("natter.type_name", "Type name"),
  arg1 = ProtoField.int16("natter.arg1", "arg1"),
  arg2 = ProtoField.int16("natter.arg2", "arg2"),
  arg3 = ProtoField.int16("natter.arg3", "arg3"),
  meaning = ProtoField.string("natter.meaning", "Meaning"),
  body = ProtoField.bytes("natter.body", "Body"),
  field = ProtoField.bytes("natter.field", "Field"),
  text = ProtoField.string("natter.text", "Text"),
  name = ProtoField.string("natter.name", "Name"),
  status_text = ProtoField.string("natter.status_text", "Status text"),
  login_key = ProtoField.uint32("natter.login_key", "Login key"),
  profile = ProtoField.bytes("natter.profile", "Profile"),
  user = ProtoField.bytes("natter.user", "User record"),
  user_id = ProtoField.int32("natter.user.id", "Id"),
  user_attribute = ProtoField.int16("natter.user.attribute", "Attribute"),
  user_status_detail = ProtoField.uint8("natter.user.status_detail", "Status detail"),
  user_kind = ProtoField.uint8("natter.user.kind", "Kind", base.HEX),
  user_status = ProtoField.int16("natter.user.status", "Status"),
  user_name = ProtoField.string("natter.user.name", "Name"),
  user_status_text = ProtoField.string("natter.user.status_text", "Status text"),
  member = ProtoField.bytes("natter.member", "Member entry"),
  member_id = ProtoField.int32("natter.member.id", "Id"),
  member_status = ProtoField.int16("natter.member.status", "Status"),
  member_status_detail = ProtoField.uint8("natter.member.status_detail", "Status detail"),
  member_kind = ProtoField.uint8("natter.member.kind", "Kind", base.HEX),
  member_name = ProtoField.string("natter.member.name", "Name"),
  group = ProtoField.bytes("natter.group", "Group"),
  group_id = ProtoField.int32("natter.group.id", "Id"),
  group_attribute1 = ProtoField.int32("natter.group.attribute1", "Attribute 1"),
  group_attribute2 = ProtoField.int32("natter.group.attribute2", "Attribute 2"),
  group_name = ProtoField.string("natter.group.name", "Name"),
  group_text = ProtoField.string("natter.group.text", "Text"),
  garbage = ProtoField.bytes("natter.garbage", "Garbage"),
  summary = ProtoField.string("natter.summary", "Summary"),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
natter.fields = field_list

-- ---- Six-bit codec ----------------------------------------------------------

-- Decodes six-bit text (a Lua string) into a list of byte values. Three data
-- characters and one carry character make three bytes; a final partial group
-- takes its last character as its carry; a lone last character gives nothing.
-- Only the low six bits of (character - 60) count.
local function sixbit_decode(s)
  local out = {}
  local n = #s
  local i = 1
  local pos = 0
  local k = 0
  local floor = math.floor
  while n - i + 1 > 1 do
    if pos == 0 then
      local carry = (n - i + 1 >= 4) and s:byte(i + 3) or s:byte(n)
      k = (2 * (carry - 60)) % 256
    end
    local e = (s:byte(i) - 60) % 64
    local b
    if pos == 0 then
      b = (floor(e / 32) % 2) * 128 + e % 32 + (floor(k / 32) % 4) * 32
    elseif pos == 1 then
      b = (floor(e / 8) % 8) * 32 + e % 8 + (floor(k / 8) % 4) * 8
    else
      b = (floor(e / 2) % 32) * 8 + e % 2 + (floor(k / 2) % 4) * 2
    end
    out[#out + 1] = b % 256
    i = i + 1
    if pos == 2 then
      i = i + 1
      pos = 0
    else
      pos = pos + 1
    end
  end
  return out
end

-- ---- Values -----------------------------------------------------------------

local function u16(b, at) return b[at] + b[at + 1] * 256 end
local function i16(b, at)
  local v = u16(b, at)
  if v >= 32768 then v = v - 65536 end
  return v
end
local function u32(b, at) return b[at] + b[at + 1] * 256 + b[at + 2] * 65536 + b[at + 3] * 16777216 end
local function i32(b, at)
  local v = u32(b, at)
  if v >= 2147483648 then v = v - 4294967296 end
  return v
end
local function to_i32(v)
  if v >= 2147483648 then v = v - 4294967296 end
  return v
end
local function num(v) return string.format("%d", v) end

local function hex(b, from, to)
  local parts = {}
  for i = from or 1, to or #b do parts[#parts + 1] = string.format("%02x", b[i]) end
  return table.concat(parts)
end

-- Escapes a UTF-8 text as natter-inspect quotes it.
local function escape(s)
  return (s:gsub('[%c"\\]', function(c)
    if c == '"' then return '\\"' end
    if c == "\\" then return "\\\\" end
    if c == "\r" then return "\\r" end
    if c == "\n" then return "\\n" end
    if c == "\t" then return "\\t" end
    return string.format("\\x%02x", c:byte())
  end))
end

-- Raw bytes quoted as natter-inspect quotes them: printable ASCII as is,
-- quote, backslash, CR, LF and TAB escaped, every other byte \xNN.
local function quote_bytes(s)
  local out = {}
  for i = 1, #s do
    local c = s:byte(i)
    if c == 34 then
      out[#out + 1] = '\\"'
    elseif c == 92 then
      out[#out + 1] = "\\\\"
    elseif c == 13 then
      out[#out + 1] = "\\r"
    elseif c == 10 then
      out[#out + 1] = "\\n"
    elseif c == 9 then
      out[#out + 1] = "\\t"
    elseif c < 32 or c >= 127 then
      out[#out + 1] = string.format("\\x%02x", c)
    else
      out[#out + 1] = string.char(c)
    end
  end
  return '"' .. table.concat(out) .. '"'
end

-- GBK bytes (a list of byte values, from..to) as UTF-8.
local function gbk(b, from, to)
  from = from or 1
  to = to or #b
  if to < from then return "" end
  -- Read as a NUL-terminated string: the converted text may be longer than
  -- the GBK bytes it came from.
  local ba = ByteArray.new()
  ba:set_size(to - from + 2)
  for i = from, to do ba:set_index(i - from, b[i]) end
  ba:set_index(to - from + 1, 0)
  local t = ba:tvb("natter text")
  return t:range(0, to - from + 2):stringz(ENC_GB18030)
end

-- A text inside a fixed-size record: up to its first NUL.
local function record_text(b, from, size)
  local to = from + size - 1
  for i = from, to do
    if b[i] == 0 then
      to = i - 1
      break
    end
  end
  return gbk(b, from, to)
end

-- An opaque field: name(N)=hex, trailing zero bytes left out.
local function opaque(name, b)
  local used = #b
  while used > 0 and b[used] == 0 do used = used - 1 end
  return name .. "(" .. #b .. ")=" .. hex(b, 1, used)
end

-- ---- Body layouts -----------------------------------------------------------

-- A body field: its characters in the tvb, decoded bytes.
local function split_fields(tvb, offset, body)
  local fields = {}
  local start = 1
  while true do
    local slash = body:find("/", start, true)
    local stop = slash and slash - 1 or #body
    fields[#fields + 1] = {
      range = (stop >= start) and tvb(offset + start - 1, stop - start + 1) or tvb(offset + start - 1, 0),
      bytes = sixbit_decode(body:sub(start, stop)),
    }
    if not slash then break end
    start = slash + 1
  end
  -- A "/" after the last field ends the body without starting a new field.
  if body == "" or body:sub(-1) == "/" then fields[#fields] = nil end
  return fields
end

local Reader = {}
Reader.__index = Reader

local function reader(fields, tree, parts)
  return setmetatable({ fields = fields, next = 1, tree = tree, parts = parts }, Reader)
end

function Reader:more() return self.next <= #self.fields end
function Reader:take()
  local f = self.fields[self.next]
  self.next = self.next + 1
  return f
end
function Reader:add(s) self.parts[#self.parts + 1] = s end

function Reader:text(label, field)
  local f = self:take()
  local s = gbk(f.bytes)
  self.tree:add(field, f.range, s)
  self:add(label .. '="' .. escape(s) .. '"')
  return f, s
end

function Reader:opaque(label, field)
  local f = self:take()
  local item = self.tree:add(field, f.range)
  item:set_text(label .. ": " .. #f.bytes .. " bytes")
  self:add(opaque(label, f.bytes))
end

function Reader:user()
  local f = self:take()
  local b = f.bytes
  if #b ~= 68 then
    self.tree:add(F.field, f.range):set_text("user record of " .. #b .. " bytes")
    self:add(opaque("user", b))
    return
  end
  local t = self.tree:add(F.user, f.range)
  local id, attribute, detail, kind, status = i32(b, 1), i16(b, 5), b[7], b[8], i16(b, 9)
  local name, status_text = record_text(b, 13, 24), record_text(b, 37, 32)
  t:set_text(string.format("User %d %s", id, name))
  t:add(F.user_id, f.range, id)
  t:add(F.user_attribute, f.range, attribute)
  t:add(F.user_status_detail, f.range, detail)
  t:add(F.user_kind, f.range, kind)
  t:add(F.user_status, f.range, status)
  t:add(F.user_name, f.range, name)
  t:add(F.user_status_text, f.range, status_text)
  local s = "user={id=" .. num(id) .. " attribute=" .. num(attribute) .. " statusDetail=" .. num(detail) ..
    " kind=" .. string.format("0x%02x", kind) .. " status=" .. num(status) .. ' name="' .. escape(name) ..
    '" statusText="' .. escape(status_text) .. '"'
  if b[11] ~= 0 or b[12] ~= 0 then s = s .. " spare=" .. hex(b, 11, 12) end
  self:add(s .. "}")
end

function Reader:member()
  local f = self:take()
  local b = f.bytes
  if #b ~= 32 then
    self.tree:add(F.field, f.range):set_text("member entry of " .. #b .. " bytes")
    self:add(opaque("member", b))
    return
  end
  local t = self.tree:add(F.member, f.range)
  local id, status, detail, kind = i32(b, 1), i16(b, 5), b[7], b[8]
  local name = record_text(b, 9, 24)
  t:set_text(string.format("Member %d %s", id, name))
  t:add(F.member_id, f.range, id)
  t:add(F.member_status, f.range, status)
  t:add(F.member_status_detail, f.range, detail)
  t:add(F.member_kind, f.range, kind)
  t:add(F.member_name, f.range, name)
  self:add("member={id=" .. num(id) .. " status=" .. num(status) .. " statusDetail=" .. num(detail) ..
    " kind=" .. string.format("0x%02x", kind) .. ' name="' .. escape(name) .. '"}')
end

-- A group: head (12 bytes), name, text.
function Reader:group()
  local head = self:take()
  local b = head.bytes
  local t = self.tree:add(F.group, head.range)
  local s
  if #b == 12 then
    t:add(F.group_id, head.range, i32(b, 1))
    t:add(F.group_attribute1, head.range, i32(b, 5))
    t:add(F.group_attribute2, head.range, i32(b, 9))
    t:set_text("Group " .. num(i32(b, 1)))
    s = "group={id=" .. num(i32(b, 1)) .. " attribute1=" .. num(i32(b, 5)) .. " attribute2=" .. num(i32(b, 9))
  else
    t:set_text("group head of " .. #b .. " bytes")
    s = "group={" .. opaque("head", b)
  end
  if self:more() then
    local f = self:take()
    local name = gbk(f.bytes)
    t:add(F.group_name, f.range, name)
    s = s .. ' name="' .. escape(name) .. '"'
  end
  if self:more() then
    local f = self:take()
    local text = gbk(f.bytes)
    t:add(F.group_text, f.range, text)
    s = s .. ' text="' .. escape(text) .. '"'
  end
  self:add(s .. "}")
end

function Reader:rest()
  while self:more() do
    local index = self.next
    local f = self:take()
    self.tree:add(F.field, f.range):set_text("field " .. index .. ": " .. #f.bytes .. " bytes")
    self:add(opaque("field" .. index, f.bytes))
  end
end

-- ---- One frame --------------------------------------------------------------

-- Adds the header interpretation to head and the body fields to body, as
-- natter-inspect does for each type.
local function describe_message(h, r, head, tree)
  local function meaning(s)
    head[#head + 1] = s
    tree:add(F.meaning, s):set_generated()
  end
  local t = h.type
  local joined = to_i32(u16(h.raw, 7) + u16(h.raw, 9) * 65536)
  if carries_login_key(t) then
    local show = natter.prefs.show_keys
    meaning("loginKey=" .. (show and num(u16(h.raw, 7) + u16(h.raw, 9) * 65536) or hidden))
    if t == 6001 and r:more() then
      local f = r:take()
      if #f.bytes == 4 then
        if show then
          r.tree:add_le(F.login_key, f.range, u32(f.bytes, 1))
          r:add("loginKey=" .. num(u32(f.bytes, 1)))
        else
          r.tree:add(f.range, "Login key: " .. hidden)
          r:add("loginKey=" .. hidden)
        end
      elseif show then
        r.tree:add(f.range, "Login key of " .. #f.bytes .. " bytes")
        r:add(opaque("loginKey", f.bytes))
      else
        r.tree:add(f.range, "Login key of " .. #f.bytes .. " bytes: " .. hidden)
        r:add("loginKey(" .. #f.bytes .. ")=" .. hidden)
      end
    end
  elseif t == 7001 or t == 6021 then
    meaning(h.arg3 == 0 and "result=accepted" or "result=refused")
    if t == 7001 and r:more() then r:opaque("profile", F.profile) end
  elseif t == 6005 or t == 6008 or t == 6009 or t == 6015 then
    if h.subject == 0 and r:more() then r:text("name", F.name) end
  elseif t == 6011 then
    meaning("playerId=" .. num(joined))
    if joined == 0 and r:more() then r:text("name", F.name) end
  elseif t == 6007 then
    if h.subject == 0 and r:more() then r:text("name", F.name) end
    if r:more() then r:text("text", F.text) end
  elseif t == 6014 then
    if r:more() then r:opaque("profile", F.profile) end
  elseif t == 6019 then
    if r:more() then r:text("text", F.text) end
  elseif t == 6998 then
    local a3 = h.arg3 % 65536
    local kind, answer = math.floor(a3 / 256), a3 % 256
    meaning("pair=" .. num(joined))
    meaning("prompt=" .. (prompt_names[kind] or num(kind)))
    meaning("answer=" .. (answer == 1 and "yes" or answer == 0 and "no" or num(answer)))
  elseif t == 7002 then
    while r:more() do r:user() end
  elseif t == 7003 then
    while r:more() do r:group() end
  elseif t == 7004 then
    while r:more() do r:member() end
  elseif t == 7006 or t == 7011 then
    if r:more() then r:user() end
  elseif t == 7007 then
    if h.arg3 == 0 then
      meaning("kind=server")
    elseif h.arg3 == 1 then
      meaning("kind=private")
    elseif h.arg3 == 2 then
      meaning("kind=group")
      meaning("groupId=" .. num(joined))
    end
    if r:more() then r:text("text", F.text) end
  elseif t == 7010 then
    meaning("memberId=" .. num(joined))
    if h.arg3 == 0 then
      meaning("change=joined")
      if r:more() then r:member() end
    elseif h.arg3 == 1 then
      meaning("change=left")
    end
  elseif t == 7012 then
    if h.arg3 == 0 then
      meaning("change=presence")
      meaning(h.arg1 ~= 0 and "online=yes" or "online=no")
    elseif h.arg3 == 1 then
      meaning("change=none")
    elseif h.arg3 == 2 then
      meaning("change=status")
      meaning("status=" .. num(h.arg1))
      meaning("statusDetail=" .. num(h.arg2 % 256))
      if r:more() then r:text("statusText", F.status_text) end
    end
  elseif t == 7019 then
    if h.arg3 == 0 then
      meaning("change=described")
      if r:more() then r:group() end
    elseif h.arg3 == 1 then
      meaning("change=closed")
    elseif h.arg3 == 2 then
      meaning("change=text")
      if r:more() then r:text("text", F.text) end
    end
  elseif t == 7998 then
    local prompt = prompt_names[h.arg3]
    if prompt then meaning("prompt=" .. prompt) end
    if r:more() then
      local f, name = r:text("name", F.name)
      if prompt and #f.bytes > 0 then
        local cut = name:gsub("%z.*", "")
        meaning('question="' .. escape((prompt_questions[h.arg3]:gsub("%%s", function() return cut end))) .. '"')
      end
    end
  elseif t == 7999 then
    local text = notices[h.arg3] or string.format(notice_unknown, h.arg3)
    meaning('notice="' .. escape(text) .. '"')
  end
  r:rest()
end

-- Dissects the frame whose content (after "#", before "!") lies at offset,
-- length n, of tvb; frame_start is the offset of its "#".
local function dissect_frame(tvb, pinfo, root, frame_start, offset, n, client_side)
  local content = tvb(offset, n):string()
  local digit_first = content:match("^%d") ~= nil
  local client = client_side
  if client == nil then client = digit_first end

  local tree = root:add(natter, tvb(frame_start, n + 2))
  local line = client and "client" or "server"
  tree:add(F.direction, line):set_generated()
  local at = 0
  if client then
    if digit_first then
      tree:add(F.seq, tvb(offset, 1), tonumber(content:sub(1, 1)))
      line = line .. " #" .. content:sub(1, 1)
      at = 1
    else
      line = line .. " #?"
    end
  end
  if n - at < 16 then
    line = line .. " short " .. (n - at) .. " characters " .. quote_bytes(content:sub(at + 1))
    tree:add(F.summary, line):set_generated()
    tree:set_text("natter: " .. line)
    return line, "short frame"
  end

  local raw = sixbit_decode(content:sub(at + 1, at + 16))
  local h = { raw = raw, subject = i32(raw, 1), type = u16(raw, 5), arg1 = i16(raw, 7), arg2 = i16(raw, 9),
              arg3 = i16(raw, 11) }
  local signed_type = h.type >= 32768 and h.type - 65536 or h.type
  local hrange = tvb(offset + at, 16)
  local ht = tree:add(F.header, hrange)
  ht:set_text("Header: " .. type_name(signed_type))
  ht:add(F.subject, hrange, h.subject)
  ht:add(F.type, hrange, h.type)
  ht:add(F.type_name, hrange, type_name(signed_type))
  -- arg1 and arg2 of a login frame are the key's halves.
  local hide = carries_login_key(h.type) and not natter.prefs.show_keys
  if hide then
    ht:add(hrange, "arg1: " .. hidden)
    ht:add(hrange, "arg2: " .. hidden)
  else
    ht:add(F.arg1, hrange, h.arg1)
    ht:add(F.arg2, hrange, h.arg2)
  end
  ht:add(F.arg3, hrange, h.arg3)

  local body_offset = offset + at + 16
  local body = content:sub(at + 17)
  local bt = tree:add(F.body, tvb(body_offset, #body))
  bt:set_text("Body: " .. #body .. " characters")
  local parts = {}
  local head = {}
  local r = reader(split_fields(tvb, body_offset, body), bt, parts)
  describe_message(h, r, head, tree)

  line = line .. " " .. type_name(signed_type) .. " subjectId=" .. num(h.subject) ..
    " arg1=" .. (hide and hidden or num(h.arg1)) .. " arg2=" .. (hide and hidden or num(h.arg2)) ..
    " arg3=" .. num(h.arg3)
  for _, s in ipairs(head) do line = line .. " " .. s end
  if #parts > 0 then line = line .. " | " .. table.concat(parts, " ") end
  tree:add(F.summary, line):set_generated()
  tree:set_text("natter: " .. line)
  return line, type_name(signed_type)
end

local function report_garbage(tvb, root, from, n)
  local shown = tvb(from, n < 64 and n or 64):raw()
  local line = "garbage " .. n .. (n == 1 and " byte " or " bytes ") .. quote_bytes(shown) .. (n > 64 and "..." or "")
  local item = root:add(natter, tvb(from, n))
  item:add(F.garbage, tvb(from, n))
  item:add(F.summary, line):set_generated()
  item:set_text("natter: " .. line)
  return line
end

-- ---- The dissector ----------------------------------------------------------

function natter.dissector(tvb, pinfo, root)
  local len = tvb:len()
  if len == 0 then return 0 end
  local bytes = tvb:raw()
  local port = natter.prefs.tcp_port
  local client_side = nil
  if pinfo.dst_port == port then
    client_side = true
  elseif pinfo.src_port == port then
    client_side = false
  end

  pinfo.cols.protocol = "natter"
  local infos = {}
  local reported = 0   -- bytes before this offset are reported
  local pos = 1        -- next byte to scan, 1-based
  while true do
    -- Scan like the plug-in: "#" starts a candidate (a later one replaces
    -- it), NUL kills it, the first "!" after it ends it.
    local start, stop = nil, nil
    local i = pos
    while i <= len do
      local c = bytes:byte(i)
      if c == 35 then
        start = i + 1
      elseif c == 0 then
        start = nil
      elseif c == 33 and start then
        if i - start < 16 then
          start = nil
        else
          stop = i
          break
        end
      end
      i = i + 1
    end
    if not stop then break end
    local hash = start - 2  -- 0-based offset of "#"
    if hash > reported then
      report_garbage(tvb, root, reported, hash - reported)
      infos[#infos + 1] = "garbage"
    end
    local _, info = dissect_frame(tvb, pinfo, root, hash, start - 1, stop - start, client_side)
    infos[#infos + 1] = info
    reported = stop
    pos = stop + 1
  end

  -- What is left: a frame still open (its "#" with neither "!" nor NUL after
  -- it) waits for more segments; everything before it is garbage.
  local rest = bytes:sub(reported + 1)
  local open = nil
  local p = rest:find("#[^#]*$")
  if p and not rest:find("[!%z]", p) then open = p end
  local garbage_end = open and (reported + open - 1) or len
  if garbage_end > reported then
    report_garbage(tvb, root, reported, garbage_end - reported)
    infos[#infos + 1] = "garbage"
  end
  if #infos > 0 then pinfo.cols.info = table.concat(infos, ", ") end
  if open then
    pinfo.desegment_offset = garbage_end
    pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
    return
  end
  return len
end

local registered_port = nil
local function register()
  local tcp = DissectorTable.get("tcp.port")
  if registered_port then tcp:remove(registered_port, natter) end
  registered_port = natter.prefs.tcp_port
  tcp:add(registered_port, natter)
end

function natter.prefs_changed()
  if registered_port ~= natter.prefs.tcp_port then register() end
end

register()
