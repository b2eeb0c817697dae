#!/usr/bin/env python3
"""Drives one `kavrel mcp serve` process as an agent host does and times it.

  mcp_bench_host.py list KAVREL N [--save FILE]
      N tools/list requests, one at a time; prints the median and best wall time
      per answer (from writing the request line to reading the whole answer
      line). --save writes the "result" of the last answer to FILE.
  mcp_bench_host.py call KAVREL N TOOL
      N tools/call requests of TOOL without arguments, one at a time; prints the
      total time and calls per second. Every answer must be a success result.

The environment (KAVREL_BASE_URL, KAVREL_TOKEN, KAVREL_STATE_DIR ...) is passed
to the server unchanged. Exit status 1 when an answer is not what was asked for.
"""
import json
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("list", "call"):
        sys.exit(__doc__)
    mode, kavrel, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "list":
        params = None
        method = "tools/list"
    else:
        params = {"name": sys.argv[4]}
        method = "tools/call"
    save = sys.argv[sys.argv.index("--save") + 1] if "--save" in sys.argv else None

    proc = subprocess.Popen([kavrel, "mcp", "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout
    times = []
    last = b""
    start = time.perf_counter()
    for i in range(1, n + 1):
        req = {"jsonrpc": "2.0", "id": i, "method": method}
        if params is not None:
            req["params"] = params
        line = json.dumps(req).encode() + b"\n"
        t0 = time.perf_counter()
        proc.stdin.write(line)
        proc.stdin.flush()
        last = out.readline()
        times.append(time.perf_counter() - t0)
        if not last.endswith(b"\n"):
            sys.exit("mcp_bench: the server ended early")
        if mode == "call" or i == n:
            answer = json.loads(last)
            result = answer.get("result")
            if result is None or (mode == "call" and result.get("isError")):
                sys.exit("mcp_bench: unexpected answer: %s" % last[:500].decode(errors="replace"))
    total = time.perf_counter() - start
    proc.stdin.close()
    proc.wait()

    if mode == "list":
        if save:
            # The answer's "result" exactly as the server wrote it.
            prefix = b'{"jsonrpc":"2.0","id":%d,"result":' % n
            if not last.startswith(prefix) or not last.endswith(b"}\n"):
                sys.exit("mcp_bench: unexpected answer form")
            with open(save, "wb") as f:
                f.write(last[len(prefix):-2] + b"\n")
        tools = len(json.loads(last)["result"]["tools"])
        print("kavrel median_ms=%.3f best_ms=%.3f n=%d tools=%d answer_bytes=%d"
              % (statistics.median(times) * 1e3, min(times) * 1e3, n, tools, len(last)))
    else:
        print("kavrel total_s=%.3f calls_per_s=%.1f median_ms=%.3f n=%d"
              % (total, n / total, statistics.median(times) * 1e3, n))


if __name__ == "__main__":
    main()
