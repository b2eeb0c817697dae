// Calls one MCP tool from C concurrent clients, N times each, one call at a time
// per client, and prints the throughput and the latency percentiles of the
// calls (from the request's first byte to the whole answer). Every answer must
// be a success tool result; anything else ends the run with status 1.
//
//   node mcp_http_load.mjs http URL TOKEN C N TOOL
//       one kept-alive connection per client; TOKEN "-" sends no Authorization,
//       "A,B,..." gives client i the token i modulo their number
//   node mcp_http_load.mjs stdio KAVREL C N TOOL
//       one `KAVREL mcp serve` per client (the environment passed on), as each
//       host starts its own
//
// Prints: "mode=... clients=C calls=C*N seconds=S calls_per_s=R p50_ms=A p99_ms=B".
// A few calls per client first warm up and are not counted.
//
//   node mcp_http_load.mjs versions URL TOKEN M R TOOL [SERVER_PID]
//       one client on one kept-alive connection: a session initialized at
//       2025-11-25 (its Mcp-Session-Id and MCP-Protocol-Version on each call)
//       and stateless 2026-07-28 requests (the version, capabilities and client
//       in params._meta; MCP-Protocol-Version, Mcp-Method and Mcp-Name), M calls
//       of each in R rounds of M/R, who goes first alternating. Prints
//       "versions session_ms=A stateless_ms=B wall_ratio=B/A q1=.. q3=.." (medians
//       per call; the quartiles of the per-round ratios), and, given the
//       server's process id, its processor time per call of each kind (from
//       /proc schedstat).
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import readline from "node:readline";

const [mode, target, third, ...rest] = process.argv.slice(2);
const warmup = 3;

function fail(why) {
  console.error(`mcp_http_load: ${why}`);
  process.exit(1);
}

function request(id, tool) {
  return JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: { name: tool, arguments: {} } });
}

function checkAnswer(message, id) {
  const m = JSON.parse(message);
  if (m.id !== id || !m.result || m.result.isError) fail(`unexpected answer ${message.slice(0, 300)}`);
}

// One HTTP client: its own agent with one kept-alive socket.
function httpClient(url, token) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const headers = { "Content-Type": "application/json", Accept: "application/json, text/event-stream" };
  if (token !== "-") headers.Authorization = `Bearer ${token}`;
  return (id, tool) =>
    new Promise((resolve) => {
      const body = request(id, tool);
      const req = http.request(url, { method: "POST", agent, headers: { ...headers, "Content-Length": Buffer.byteLength(body) } }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => {
          if (res.statusCode !== 200) fail(`HTTP ${res.statusCode}: ${text.slice(0, 300)}`);
          if ((res.headers["content-type"] ?? "").startsWith("text/event-stream")) {
            const data = text.split("\n").filter((l) => l.startsWith("data: ") && l.length > 6);
            text = data[data.length - 1].slice(6);
          }
          checkAnswer(text, id);
          resolve();
        });
      });
      req.on("error", (e) => fail(e.message));
      req.end(body);
    });
}

// One stdio client: its own server process, one line out, one line back.
function stdioClient(kavrel) {
  const child = spawn(kavrel, ["mcp", "serve"], { stdio: ["pipe", "pipe", "ignore"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (l) => waiting.shift()(l));
  child.on("exit", (code) => {
    if (waiting.length) fail(`a server exited with ${code}`);
  });
  const call = (id, tool) =>
    new Promise((resolve) => {
      waiting.push((line) => {
        checkAnswer(line, id);
        resolve();
      });
      child.stdin.write(request(id, tool) + "\n");
    });
  call.close = () => child.stdin.end();
  return call;
}

// Processor time of a process and all its threads, in nanoseconds.
function cpuNs(pid) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    total += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
  }
  return total;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const h = s.length >> 1;
  return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
};

// Quartiles as Python's statistics.quantiles(n=4) (exclusive method) gives them.
function quartiles(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => {
    const m = p * (s.length + 1) - 1;
    const j = Math.min(Math.max(Math.floor(m), 0), s.length - 1);
    const k = Math.min(j + 1, s.length - 1);
    return s[j] + (s[k] - s[j]) * Math.min(Math.max(m - j, 0), 1);
  };
  return [at(0.25), at(0.75)];
}

async function versions(url, token, m, rounds, tool, pid) {
  const per = Math.floor(m / rounds);
  if (per < 1) fail("fewer calls than rounds");
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const post = (headers, body) =>
    new Promise((resolve) => {
      const all = { "Content-Type": "application/json", Accept: "application/json, text/event-stream", ...headers };
      if (token !== "-") all.Authorization = `Bearer ${token}`;
      all["Content-Length"] = Buffer.byteLength(body);
      const req = http.request(url, { method: "POST", agent, headers: all }, (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, text }));
      });
      req.on("error", (e) => fail(e.message));
      req.end(body);
    });
  const lastMessage = (r) => {
    if (r.status !== 200) fail(`HTTP ${r.status}: ${r.text.slice(0, 300)}`);
    if ((r.headers["content-type"] ?? "").startsWith("text/event-stream")) {
      const data = r.text.split("\n").filter((l) => l.startsWith("data: ") && l.length > 6);
      return JSON.parse(data[data.length - 1].slice(6));
    }
    return JSON.parse(r.text);
  };

  const clientInfo = { name: "kavrel-bench", version: "1.0" };
  const init = await post({}, JSON.stringify({
    jsonrpc: "2.0", id: 0, method: "initialize",
    params: { protocolVersion: "2025-11-25", capabilities: {}, clientInfo },
  }));
  const session = init.headers["mcp-session-id"];
  if (lastMessage(init).result?.protocolVersion !== "2025-11-25" || !session) fail(`unexpected answer to initialize: ${init.text.slice(0, 300)}`);
  const sessionHeaders = { "Mcp-Session-Id": session, "MCP-Protocol-Version": "2025-11-25" };
  const done = await post(sessionHeaders, JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }));
  if (done.status !== 202) fail(`notifications/initialized: HTTP ${done.status}`);
  const meta = {
    "io.modelcontextprotocol/protocolVersion": "2026-07-28",
    "io.modelcontextprotocol/clientCapabilities": {},
    "io.modelcontextprotocol/clientInfo": clientInfo,
  };
  const statelessHeaders = { "MCP-Protocol-Version": "2026-07-28", "Mcp-Method": "tools/call", "Mcp-Name": tool };
  const kinds = [
    { headers: sessionHeaders, params: { name: tool, arguments: {} } },
    { headers: statelessHeaders, params: { name: tool, arguments: {}, _meta: meta } },
  ];

  let nextID = 1;
  // PER calls of one kind: their wall times in ms and the server's processor time.
  async function block(kind) {
    const walls = [];
    const cpu0 = pid ? cpuNs(pid) : 0;
    for (let i = 0; i < per; i++) {
      const id = nextID++;
      const t0 = process.hrtime.bigint();
      const r = await post(kinds[kind].headers, JSON.stringify({ jsonrpc: "2.0", id, method: "tools/call", params: kinds[kind].params }));
      walls.push(Number(process.hrtime.bigint() - t0) / 1e6);
      const answer = lastMessage(r);
      const result = answer.result;
      if (answer.id !== id || !result || result.isError || (kind === 1 && result.resultType !== "complete"))
        fail(`unexpected answer ${r.text.slice(0, 300)}`);
    }
    return { walls, cpu: pid ? cpuNs(pid) - cpu0 : 0 };
  }

  await block(0); // both warm: the catalog fetched, the ledger opened
  await block(1);
  const walls = [[], []];
  const cpus = [0, 0];
  const ratios = [];
  for (let r = 0; r < rounds; r++) {
    const got = [];
    for (const kind of r % 2 === 0 ? [0, 1] : [1, 0]) {
      got[kind] = await block(kind);
      walls[kind].push(...got[kind].walls);
      cpus[kind] += got[kind].cpu;
    }
    ratios.push(median(got[1].walls) / median(got[0].walls));
  }
  const [sessionMs, statelessMs] = walls.map(median);
  const [q1, q3] = quartiles(ratios);
  const n = per * rounds;
  let line = `versions session_ms=${sessionMs.toFixed(3)} stateless_ms=${statelessMs.toFixed(3)} ` +
    `wall_ratio=${(statelessMs / sessionMs).toFixed(3)} q1=${q1.toFixed(3)} q3=${q3.toFixed(3)} n=${n} rounds=${rounds}`;
  if (pid) {
    line += ` session_cpu_ms=${(cpus[0] / n / 1e6).toFixed(3)} stateless_cpu_ms=${(cpus[1] / n / 1e6).toFixed(3)}` +
      ` cpu_ratio=${(cpus[1] / cpus[0]).toFixed(3)}`;
  }
  console.log(line);
  process.exit(0);
}

if (mode === "versions") {
  await versions(target, third, Number(rest[0]), Number(rest[1]), rest[2], rest[3] ? Number(rest[3]) : 0);
}

let clients, perClient, tool, make;
if (mode === "http") {
  [clients, perClient, tool] = [Number(rest[0]), Number(rest[1]), rest[2]];
  const tokens = third.split(",");
  make = (_, i) => httpClient(target, tokens[i % tokens.length]);
} else if (mode === "stdio") {
  [clients, perClient, tool] = [Number(third), Number(rest[0]), rest[1]];
  make = () => stdioClient(target);
} else {
  fail("usage: mcp_http_load.mjs http URL TOKEN C N TOOL | stdio KAVREL C N TOOL | versions URL TOKEN M R TOOL [SERVER_PID]");
}

const calls = Array.from({ length: clients }, make);
let nextID = 1;
await Promise.all(calls.map(async (call) => {
  for (let i = 0; i < warmup; i++) await call(nextID++, tool);
}));

const latencies = [];
const start = process.hrtime.bigint();
await Promise.all(
  calls.map(async (call) => {
    for (let i = 0; i < perClient; i++) {
      const t0 = process.hrtime.bigint();
      await call(nextID++, tool);
      latencies.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
  }),
);
const seconds = Number(process.hrtime.bigint() - start) / 1e9;
for (const call of calls) call.close?.();
latencies.sort((a, b) => a - b);
const pct = (p) => latencies[Math.min(latencies.length - 1, Math.ceil((p / 100) * latencies.length) - 1)];
console.log(
  `mode=${mode} clients=${clients} calls=${latencies.length} seconds=${seconds.toFixed(3)} ` +
    `calls_per_s=${(latencies.length / seconds).toFixed(1)} p50_ms=${pct(50).toFixed(2)} p99_ms=${pct(99).toFixed(2)}`,
);
process.exit(0);
