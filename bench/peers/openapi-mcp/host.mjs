// The agent host of scripts/bench-openapi-peers: the official MCP SDK's client
// over standard input and output, driving one MCP server (kavrel or a peer)
// started with the command after "--", the environment passed on whole.
//
//   node host.mjs call N TOOL -- COMMAND ARGS...
//       N sequential tools/call of TOOL (no arguments), after 5 not counted;
//       every answer must be a success tool result.
//       Prints "median_ms=A mean_ms=B p99_ms=C".
//   node host.mjs list N -- COMMAND ARGS...
//       N sequential tools/list after the first, which is not counted.
//       Prints "median_ms=A mean_ms=B tools=T bytes=S", S the bytes of the
//       result as compact JSON.
//   node host.mjs rawlist N -- COMMAND ARGS...
//       The same lists without the SDK: initialize (2025-11-25) and N+1
//       tools/list written as lines and each answer's line read whole, so that
//       what is timed is the server and the pipe, not the client's validation of
//       a list of megabytes. Prints "median_ms=A mean_ms=B cpu_ms=C tools=T
//       bytes=S", C the server's processor time per list (from /proc schedstat)
//       and S the bytes of the result.
//   node host.mjs tools -- COMMAND ARGS...
//       Prints the tools' names, one a line.
// Each counted request is timed from the client's call to its resolved answer.
import { spawn } from "node:child_process";
import fs from "node:fs";
import readline from "node:readline";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const args = process.argv.slice(2);
const dash = args.indexOf("--");
if (dash < 1 || dash === args.length - 1) {
  console.error("usage: host.mjs (call N TOOL | list N | tools) -- COMMAND ARGS...");
  process.exit(2);
}
const [mode, ...params] = args.slice(0, dash);
const [command, ...commandArgs] = args.slice(dash + 1);

function fail(why) {
  console.error(`host.mjs: ${why}`);
  process.exit(1);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const h = s.length >> 1;
  return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
};
const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
const p99 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.99) - 1)];
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// Processor time of a process and all its threads, in nanoseconds.
function cpuNs(pid) {
  let total = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    total += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, "utf8").split(" ")[0]);
  }
  return total;
}

if (mode === "rawlist") {
  const n = Number(params[0]);
  const child = spawn(command, commandArgs, { stdio: ["pipe", "pipe", "ignore"], env: process.env });
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  const waiting = [];
  lines.on("line", (l) => {
    const m = JSON.parse(l.slice(0, 40).startsWith('{"jsonrpc":"2.0","method"') ? l : "null");
    if (m === null && waiting.length) waiting.shift()(l);
  });
  child.on("exit", (code) => {
    if (waiting.length) fail(`the server exited with ${code}`);
  });
  const ask = (id, method, p) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params: p }) + "\n");
    });
  const init = JSON.parse(await ask(0, "initialize", { protocolVersion: "2025-11-25", capabilities: {}, clientInfo: { name: "kavrel-bench-host", version: "1.0.0" } }));
  if (!init.result) fail(`initialize: ${JSON.stringify(init).slice(0, 300)}`);
  child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  let last = await ask(1, "tools/list", {});
  const walls = [];
  const cpu0 = cpuNs(child.pid);
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    last = await ask(2 + i, "tools/list", {});
    walls.push(ms(t0));
  }
  const cpu = (cpuNs(child.pid) - cpu0) / 1e6 / n;
  const answer = JSON.parse(last);
  if (!answer.result) fail(`tools/list: ${last.slice(0, 300)}`);
  const bytes = Buffer.byteLength(JSON.stringify(answer.result));
  console.log(`median_ms=${median(walls).toFixed(3)} mean_ms=${mean(walls).toFixed(3)} cpu_ms=${cpu.toFixed(3)} tools=${answer.result.tools.length} bytes=${bytes}`);
  child.stdin.end();
  process.exit(0);
}

const transport = new StdioClientTransport({ command, args: commandArgs, env: process.env, stderr: "ignore" });
const client = new Client({ name: "kavrel-bench-host", version: "1.0.0" });
await client.connect(transport);

async function call(tool) {
  const result = await client.callTool({ name: tool, arguments: {} });
  if (result.isError) fail(`${tool}: ${JSON.stringify(result).slice(0, 300)}`);
}

if (mode === "call") {
  const n = Number(params[0]);
  const tool = params[1];
  for (let i = 0; i < 5; i++) await call(tool);
  const walls = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    await call(tool);
    walls.push(ms(t0));
  }
  console.log(`median_ms=${median(walls).toFixed(3)} mean_ms=${mean(walls).toFixed(3)} p99_ms=${p99(walls).toFixed(3)}`);
} else if (mode === "list") {
  const n = Number(params[0]);
  let last = await client.listTools();
  const walls = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    last = await client.listTools();
    walls.push(ms(t0));
  }
  const bytes = Buffer.byteLength(JSON.stringify(last));
  console.log(`median_ms=${median(walls).toFixed(3)} mean_ms=${mean(walls).toFixed(3)} tools=${last.tools.length} bytes=${bytes}`);
} else if (mode === "tools") {
  for (const t of (await client.listTools()).tools) console.log(t.name);
} else {
  fail(`unknown mode ${mode}`);
}
await client.close();
