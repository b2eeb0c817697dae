#!/usr/bin/env python3
"""Drives one `kavrel mcp serve` process as an agent host does and times it.

  mcp_bench_host.py list KAVREL N [--save FILE]
      N tools/list requests, one at a time; prints the median and best wall time
      per answer (from writing the request line to reading the whole answer
      line). --save writes the "result" of the last answer to FILE.
      It also prints the server's processor time per list after the first
      (from /proc, in clock ticks, so coarse for a few lists).
  mcp_bench_host.py cold KAVREL N
      N fresh servers, one after the other: each is spawned, answers initialize
      and then one tools/list, and its input is closed. Prints the median wall
      time from the spawn to the whole list answer, and the median processor
      time and minor page faults of the whole process (from wait4).
  mcp_bench_host.py call KAVREL N TOOL
      N tools/call requests of TOOL without arguments, one at a time; prints the
      total time and calls per second. Every answer must be a success result.
  mcp_bench_host.py together KAVREL N TOOL [ARGUMENTS_JSON]
      N tools/call requests of TOOL written at once; prints the wall time from
      the first request written to the last answer read, and calls per second.
      Every answer must be a success result.
  mcp_bench_host.py pings KAVREL N DELAY_MS
      Keeps four kavrel_slow calls of DELAY_MS running (each answered call is
      replaced at once) while N pings go one after another; prints the ping
      round trips' median, 99th percentile and maximum.

  mcp_bench_host.py versions KAVREL M R list|call [TOOL]
      One server, one session initialized at 2025-11-25, asked M times as that
      session and M times as stateless 2026-07-28 requests (the version, the
      client's capabilities and name in params._meta), for tools/list or for
      tools/call of TOOL without arguments, one request at a time, in R rounds
      of M/R of each kind; who goes first alternates, so what the machine does
      meanwhile falls on both. Prints per kind the median wall time per answer
      and the server's processor time per answer (from /proc schedstat), the
      ratio stateless / session of the medians, and the quartiles of the
      per-round ratios (the run's spread). Every answer must be a success
      result; a stateless one must say resultType "complete".

  mcp_bench_host.py warm KAVREL PEER N
      One `kavrel mcp serve` and one caching peer server (the command line PEER,
      one argument with spaces between words), each asked for tools/list once
      to warm it, then N more times each, the two taking turns (who goes first
      alternates). Prints the median wall time per answer of each, the median
      of the per-round differences (kavrel - peer), and the processor time per
      list of each (from /proc schedstat, all threads). The
      two answers must be equal byte for byte.
  mcp_bench_host.py uncached KAVREL SANDBOX_URL CATALOG OPENAPI N
      N tools/list requests of one `kavrel mcp serve`, before each of which the
      sandbox at SANDBOX_URL is given the two files with one more trailing line
      feed than last time: every list must download and derive both documents
      again, as every list did before the server kept them. Prints the median
      wall time per answer (the uploads are not timed) and the server's
      processor time per list.

The environment (KAVREL_BASE_URL, KAVREL_TOKEN, KAVREL_STATE_DIR ...) is passed
to the server unchanged. Exit status 1 when an answer is not what was asked for.
"""
import json
import os
import statistics
import subprocess
import sys
import threading
import time


def cpu_seconds(pid):
    """User plus system time of a running process, from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cold(kavrel, n):
    walls, cpus, faults = [], [], []
    init = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                       "params": {"protocolVersion": "2025-06-18"}}).encode() + b"\n"
    lst = json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"}).encode() + b"\n"
    for _ in range(n):
        t0 = time.perf_counter()
        proc = subprocess.Popen([kavrel, "mcp", "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        proc.stdin.write(init)
        proc.stdin.flush()
        first = proc.stdout.readline()
        proc.stdin.write(lst)
        proc.stdin.flush()
        answer = proc.stdout.readline()
        walls.append(time.perf_counter() - t0)
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = status
        if b'"result"' not in first or not answer.startswith(b'{"jsonrpc":"2.0","id":2,"result":{"tools":['):
            sys.exit("mcp_bench: unexpected answer from a fresh server")
        cpus.append(usage.ru_utime + usage.ru_stime)
        faults.append(usage.ru_minflt)
    print("kavrel cold_median_ms=%.3f cold_cpu_ms=%.3f cold_faults=%d n=%d"
          % (statistics.median(walls) * 1e3, statistics.median(cpus) * 1e3, statistics.median(faults), n))


def cpu_ns(pid):
    """Processor time of a running process and all its threads, in nanoseconds
    (from /proc schedstat: exact, where the stat file counts clock ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
            total += int(f.read().split()[0])
    return total


class Server:
    """One MCP server process on pipes, asked for tools/list."""

    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.next_id = 0

    def list(self):
        """The whole answer line and the wall time from request to answer."""
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": "tools/list"}).encode() + b"\n"
        t0 = time.perf_counter()
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        wall = time.perf_counter() - t0
        if not answer.startswith(b'{"jsonrpc":"2.0","id":%d,"result":{"tools":[' % self.next_id):
            sys.exit("mcp_bench: unexpected answer: %s" % answer[:300].decode(errors="replace"))
        return answer, wall

    def cpu(self):
        return cpu_ns(self.proc.pid) / 1e9

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class AsyncServer:
    """One `kavrel mcp serve`, its answers read by a thread and handed out by id."""

    def __init__(self, kavrel):
        self.proc = subprocess.Popen([kavrel, "mcp", "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
        self.lock = threading.Lock()
        self.answers = {}
        self.arrived = threading.Condition(self.lock)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            at = time.perf_counter()
            answer = json.loads(line)
            if "id" not in answer:
                continue
            with self.lock:
                self.answers[answer["id"]] = (at, answer)
                self.arrived.notify_all()

    def send(self, *requests):
        self.proc.stdin.write(b"".join(json.dumps(r).encode() + b"\n" for r in requests))
        self.proc.stdin.flush()

    def wait(self, ids):
        with self.lock:
            self.arrived.wait_for(lambda: all(i in self.answers for i in ids) or self.proc.poll() is not None)
            if not all(i in self.answers for i in ids):
                sys.exit("mcp_bench: the server ended early")
            return [self.answers.pop(i) for i in ids]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def warm(kavrel, peer, n):
    ours, theirs = Server([kavrel, "mcp", "serve"]), Server(peer.split())
    first_ours, _ = ours.list()
    first_theirs, _ = theirs.list()
    result = lambda line: line[line.index(b',"result":'):]
    if result(first_ours) != result(first_theirs):
        sys.exit("mcp_bench: the peer's answer differs from kavrel's")
    cpu0 = (ours.cpu(), theirs.cpu())
    walls = ([], [])
    for i in range(n):
        order = (0, 1) if i % 2 == 0 else (1, 0)
        for k in order:
            answer, wall = (ours, theirs)[k].list()
            walls[k].append(wall)
            if result(answer) != result(first_ours):
                sys.exit("mcp_bench: a warm answer differs from the first")
    cpu = ((ours.cpu() - cpu0[0]) / n, (theirs.cpu() - cpu0[1]) / n)
    ours.close()
    theirs.close()
    # Each round's two lists met the same load: the median of their differences
    # is steadier than the difference of the medians.
    diff = statistics.median(a - b for a, b in zip(walls[0], walls[1]))
    print("warm ours_ms=%.3f peer_ms=%.3f diff_ms=%.3f ours_cpu_ms=%.3f peer_cpu_ms=%.3f n=%d"
          % (statistics.median(walls[0]) * 1e3, statistics.median(walls[1]) * 1e3, diff * 1e3,
             cpu[0] * 1e3, cpu[1] * 1e3, n))


def uncached(kavrel, sandbox, catalog_file, openapi_file, n):
    import urllib.request
    with open(catalog_file, "rb") as f:
        catalog = f.read()
    with open(openapi_file, "rb") as f:
        openapi = f.read()

    def upload(path, body):
        headers = {"Content-Type": "application/json"}
        urllib.request.urlopen(urllib.request.Request(sandbox + path, data=body, headers=headers, method="POST")).read()

    server = Server([kavrel, "mcp", "serve"])
    walls, cpu = [], 0.0
    for i in range(n + 1):
        upload("/_sandbox/catalog", catalog + b"\n" * (i + 1))
        upload("/_sandbox/openapi", openapi + b"\n" * (i + 1))
        before = server.cpu()
        _, wall = server.list()
        if i > 0:  # the first list of a process is a cold one
            walls.append(wall)
            cpu += server.cpu() - before
    server.close()
    upload("/_sandbox/catalog", catalog)
    upload("/_sandbox/openapi", openapi)
    print("uncached median_ms=%.3f best_ms=%.3f cpu_ms=%.3f n=%d"
          % (statistics.median(walls) * 1e3, min(walls) * 1e3, cpu / n * 1e3, n))


STATELESS_META = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
    "io.modelcontextprotocol/clientInfo": {"name": "kavrel-bench", "version": "1.0"},
}


def versions(kavrel, m, rounds, method, tool):
    per = m // rounds
    if per < 1:
        sys.exit("mcp_bench: fewer requests than rounds")
    server = Server([kavrel, "mcp", "serve"])
    proc = server.proc

    def ask(request):
        line = json.dumps(request).encode() + b"\n"
        t0 = time.perf_counter()
        proc.stdin.write(line)
        proc.stdin.flush()
        answer = proc.stdout.readline()
        wall = time.perf_counter() - t0
        if not answer.endswith(b"\n"):
            sys.exit("mcp_bench: the server ended early")
        return answer, wall

    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                       "clientInfo": STATELESS_META["io.modelcontextprotocol/clientInfo"]}}
    first, _ = ask(init)
    if b'"protocolVersion":"2025-11-25"' not in first:
        sys.exit("mcp_bench: unexpected answer to initialize: %s" % first[:300].decode(errors="replace"))
    proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    proc.stdin.flush()

    params = {"name": tool, "arguments": {}} if method == "tools/call" else {}
    forms = (params, dict(params, _meta=STATELESS_META))
    next_id = [0]

    def block(kind):
        """PER requests of KIND (0 session, 1 stateless): their wall times and
        the server's processor time."""
        walls = []
        cpu0 = server.cpu()
        for _ in range(per):
            next_id[0] += 1
            answer, wall = ask({"jsonrpc": "2.0", "id": next_id[0], "method": method, "params": forms[kind]})
            walls.append(wall)
            result = json.loads(answer).get("result")
            ok = result is not None and not result.get("isError")
            if kind == 1:
                ok = ok and result.get("resultType") == "complete"
            if not ok:
                sys.exit("mcp_bench: unexpected answer: %s" % answer[:500].decode(errors="replace"))
        return walls, server.cpu() - cpu0

    block(0)  # both warm: the catalog (and the list) fetched, the ledger opened
    block(1)
    walls, cpus, ratios = ([], []), [0.0, 0.0], []
    for r in range(rounds):
        got = [None, None]
        for kind in ((0, 1) if r % 2 == 0 else (1, 0)):
            got[kind] = block(kind)
            walls[kind].extend(got[kind][0])
            cpus[kind] += got[kind][1]
        ratios.append(statistics.median(got[1][0]) / statistics.median(got[0][0]))
    server.close()
    session_ms, stateless_ms = (statistics.median(w) * 1e3 for w in walls)
    n = per * rounds
    low, _, high = statistics.quantiles(ratios, n=4) if rounds > 1 else (ratios[0], 0, ratios[0])
    print("versions session_ms=%.3f stateless_ms=%.3f wall_ratio=%.3f q1=%.3f q3=%.3f "
          "session_cpu_ms=%.3f stateless_cpu_ms=%.3f cpu_ratio=%.3f n=%d rounds=%d"
          % (session_ms, stateless_ms, stateless_ms / session_ms, low, high,
             cpus[0] / n * 1e3, cpus[1] / n * 1e3, cpus[1] / cpus[0], n, rounds))


def tool_call(i, name, arguments=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    return {"jsonrpc": "2.0", "id": i, "method": "tools/call", "params": params}


def check_success(answer):
    result = answer.get("result")
    if result is None or result.get("isError"):
        sys.exit("mcp_bench: unexpected answer: %s" % json.dumps(answer)[:500])


def together(kavrel, n, tool, arguments):
    server = AsyncServer(kavrel)
    server.send({"jsonrpc": "2.0", "id": 0, "method": "ping"})  # started and ready
    server.wait([0])
    ids = list(range(1, n + 1))
    t0 = time.perf_counter()
    server.send(*[tool_call(i, tool, arguments) for i in ids])
    answers = server.wait(ids)
    wall = max(at for at, _ in answers) - t0
    for _, a in answers:
        check_success(a)
    server.close()
    print("kavrel together_s=%.3f calls_per_s=%.1f n=%d" % (wall, n / wall, n))


def pings(kavrel, n, delay_ms):
    server = AsyncServer(kavrel)
    slow = {"delay_ms": delay_ms}
    running = list(range(1, 5))
    server.send(*[tool_call(i, "kavrel_slow", slow) for i in running])
    next_id = 5
    times = []
    time.sleep(0.05)  # the calls are under way
    for k in range(n):
        pid = "ping-%d" % k
        t0 = time.perf_counter()
        server.send({"jsonrpc": "2.0", "id": pid, "method": "ping"})
        (at, _), = server.wait([pid])
        times.append(at - t0)
        # Replace every call that has been answered, so four keep running.
        with server.lock:
            done = [i for i in running if i in server.answers]
        for i in done:
            (_, a), = server.wait([i])
            check_success(a)
            running.remove(i)
            running.append(next_id)
            server.send(tool_call(next_id, "kavrel_slow", slow))
            next_id += 1
        time.sleep(0.005)
    server.wait(running)
    server.close()
    times.sort()
    p99 = times[min(len(times) - 1, int(round(0.99 * (len(times) - 1))))]
    print("kavrel ping_median_ms=%.3f ping_p99_ms=%.3f ping_max_ms=%.3f n=%d calls=%d"
          % (statistics.median(times) * 1e3, p99 * 1e3, times[-1] * 1e3, n, next_id - 1))


def main():
    if len(sys.argv) >= 5 and sys.argv[1] == "warm":
        warm(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        return
    if len(sys.argv) >= 6 and sys.argv[1] == "versions" and sys.argv[5] in ("list", "call"):
        method = "tools/" + sys.argv[5]
        if method == "tools/call" and len(sys.argv) < 7:
            sys.exit(__doc__)
        versions(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), method, sys.argv[6] if len(sys.argv) > 6 else None)
        return
    if len(sys.argv) >= 7 and sys.argv[1] == "uncached":
        uncached(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], int(sys.argv[6]))
        return
    if len(sys.argv) < 4 or sys.argv[1] not in ("list", "call", "cold", "together", "pings"):
        sys.exit(__doc__)
    mode, kavrel, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "cold":
        cold(kavrel, n)
        return
    if mode == "together":
        together(kavrel, n, sys.argv[4], json.loads(sys.argv[5]) if len(sys.argv) > 5 else None)
        return
    if mode == "pings":
        pings(kavrel, n, int(sys.argv[4]))
        return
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
    cpu_after_first = 0.0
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
        if i == 1:
            cpu_after_first = cpu_seconds(proc.pid)
        if not last.endswith(b"\n"):
            sys.exit("mcp_bench: the server ended early")
        if mode == "call" or i == n:
            answer = json.loads(last)
            result = answer.get("result")
            if result is None or (mode == "call" and result.get("isError")):
                sys.exit("mcp_bench: unexpected answer: %s" % last[:500].decode(errors="replace"))
    total = time.perf_counter() - start
    warm_cpu = (cpu_seconds(proc.pid) - cpu_after_first) / (n - 1) if n > 1 else 0.0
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
        print("kavrel median_ms=%.3f best_ms=%.3f warm_cpu_ms=%.1f n=%d tools=%d answer_bytes=%d"
              % (statistics.median(times) * 1e3, min(times) * 1e3, warm_cpu * 1e3, n, tools, len(last)))
    else:
        print("kavrel total_s=%.3f calls_per_s=%.1f median_ms=%.3f n=%d"
              % (total, n / total, statistics.median(times) * 1e3, n))


if __name__ == "__main__":
    main()
