local n = 160000
local keys = {}
for i = 0, n - 1 do keys[#keys + 1] = "key" .. i end
local m = {}
for _, k in ipairs(keys) do m[k] = 1 end
local hits = 0
for _, k in ipairs(keys) do hits = hits + m[k] end
for _, k in ipairs(keys) do m[k] = nil end
local left = 0
for _ in pairs(m) do left = left + 1 end
print(hits + left)
