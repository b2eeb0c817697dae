// Calls one MCP tool from C concurrent clients, N times each, one call at a time
// per client, and prints the throughput and the latency percentiles of the
// calls (from the request's first byte to the whole answer). Every answer must
// be a success tool result; anything else ends the run with status 1.
//
//   node mcp_http_load.mjs http URL TOKEN C N TOOL
//       one kept-alive connection per client; TOKEN "-" sends no Authorization
//   node mcp_http_load.mjs stdio KAVREL C N TOOL
//       one `KAVREL mcp serve` per client (the environment passed on), as each
//       host starts its own
//
// Prints: "mode=... clients=C calls=C*N seconds=S calls_per_s=R p50_ms=A p99_ms=B".
// A few calls per client first warm up and are not counted.
import { spawn } from "node:child_process";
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

let clients, perClient, tool, make;
if (mode === "http") {
  [clients, perClient, tool] = [Number(rest[0]), Number(rest[1]), rest[2]];
  make = () => httpClient(target, third);
} else if (mode === "stdio") {
  [clients, perClient, tool] = [Number(third), Number(rest[0]), rest[1]];
  make = () => stdioClient(target);
} else {
  fail("usage: mcp_http_load.mjs http URL TOKEN C N TOOL | stdio KAVREL C N TOOL");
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
