-- wrk script: every request is the "poll" of one tab, taken round robin from the tab file
-- (cookie, tab key and JSON body per line, tab-separated). Each wrk thread starts at a
-- different place in the list. At the end prints one "RESULT {json}" line.

local threads = {}
local counter = 0

function setup(thread)
  thread:set("offset", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local requests = {}
local index = 1

function init(args)
  local path = args[1]
  for line in io.lines(path) do
    local cookie, tab, body = line:match("^([^\t]+)\t([^\t]+)\t(.+)$")
    requests[#requests + 1] = wrk.format("POST", "/api", {
      ["Content-Type"] = "application/json",
      ["Sec-Fetch-Site"] = "same-origin",
      ["Cookie"] = "tarvelo_session=" .. cookie,
      ["X-Tarvelo-Session"] = tab,
    }, body)
  end
  index = (offset * 7919) % #requests + 1
end

function request()
  local r = requests[index]
  index = index + 1
  if index > #requests then index = 1 end
  return r
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.status + summary.errors.timeout
  io.write(string.format(
    'RESULT {"polls":%d,"seconds":%.2f,"polls_per_second":%.0f,"p50_ms":%.2f,"p90_ms":%.2f,"p99_ms":%.2f,' ..
    '"max_ms":%.2f,"errors":%d,"bytes":%d}\n',
    summary.requests, seconds, summary.requests / seconds, latency:percentile(50) / 1000,
    latency:percentile(90) / 1000, latency:percentile(99) / 1000, latency.max / 1000, errors, summary.bytes))
end
