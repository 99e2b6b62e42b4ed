-- SPDX-License-Identifier: Apache-2.0
-- An allocation-heavy Lua workload with a fixed result: strings built and dropped, tables grown
-- (realloc) and collected, closures. lua workload.lua [rounds]
local rounds = tonumber(arg and arg[1]) or 20
local sum = 0
for r = 1, rounds do
  local t = {}
  for i = 1, 5000 do
    t[i] = string.format("%d:%d", r, i) .. string.rep("x", i % 17)
  end
  local parts = {}
  for i = 1, #t, 7 do parts[#parts + 1] = t[i] end
  local joined = table.concat(parts, ",")
  sum = (sum + #joined) % 1000000007
  local map = {}
  for i = 1, 2000 do map["k" .. (i * r)] = function() return i + r end end
  for k, f in pairs(map) do sum = (sum + f()) % 1000000007 end
  table.sort(parts)
  sum = (sum + #parts[1]) % 1000000007
end
print("rounds", rounds, "checksum", sum)
os.exit(sum % 7 == 0 and 0 or 4)
