-- wrk script: sends every request with an absolute-form target, as a client
-- of a forward proxy does. wrk connects to the URL on its command line (the
-- proxy); the request line names the origin given after "--":
--   wrk -t2 -c50 -d10s --latency -s abs.lua http://127.0.0.1:8080 \
--       -- http://127.0.0.1:18080/nostore/1k.bin
-- Without an argument the request goes out in origin form to wrk's own URL,
-- which is how the same load is sent straight to the origin.
init = function(args)
  local target = args[1]
  if target ~= nil then
    wrk.path = target
    wrk.headers["Host"] = target:match("^%a+://([^/]+)")
  end
end
