// Drives `kavrel mcp serve --listen` over Streamable HTTP as remote agent hosts
// do: the official MCP TypeScript SDK's StreamableHTTPClientTransport and the
// MCP Inspector CLI, against kavrel-sandbox on 127.0.0.1. The SDK validates
// every reply against the protocol's schemas, so any reply it rejects fails the
// test. Checks what the sandbox received and what the ledger holds.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ElicitRequestSchema, LATEST_PROTOCOL_VERSION } from "@modelcontextprotocol/sdk/types.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}
const inspector = path.join(here, "node_modules/.bin/mcp-inspector");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-http-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Starts a child and resolves with the first line of `stream` that matches.
function startChild(command, args, env, stream, pattern) {
  const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  const log = [];
  const lines = readline.createInterface({ input: child[stream] });
  const first = new Promise((resolve, reject) => {
    lines.on("line", (l) => {
      log.push(l);
      const m = l.match(pattern);
      if (m) resolve(m[1]);
    });
    child.once("exit", (code) => reject(new Error(`${command} exited with ${code}: ${log.join("\n")}`)));
  });
  return { child, first, log };
}

async function fetchJSON(url, init = {}) {
  const res = await fetch(url, { ...init, headers: { "Content-Type": "application/json" } });
  assert.ok(res.ok, `${init.method ?? "GET"} ${url}: HTTP ${res.status}`);
  return res.json();
}

let checks = 0;
async function check(name, fn) {
  await fn();
  checks++;
  console.log(`ok - ${name}`);
}

const sandbox = startChild(sandboxBinary, ["--port", "0"], process.env, "stdout", /^(http:\/\/127\.0\.0\.1:\d+)$/);
const base = await sandbox.first;
const session = await fetchJSON(`${base}/v1/sessions`, { method: "POST", body: JSON.stringify({ amount_sats: 1000 }) });
const aliceToken = "alice-sdk-token-0123456789";
const bobToken = "bob-sdk-token-0123456789ab";
const tokensFile = path.join(tmp, "tokens");
fs.writeFileSync(tokensFile, `alice ${aliceToken}\nbob ${bobToken}\n`, { mode: 0o600 });

// A server on a port of its own; `extraEnv` adds settings.
function startServer(extraEnv = {}) {
  return startChild(
    kavrel,
    ["mcp", "serve", "--listen", "127.0.0.1:0"],
    {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: tmp,
      KAVREL_BASE_URL: base,
      KAVREL_TOKEN: session.token,
      KAVREL_STATE_DIR: path.join(tmp, "state"),
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      KAVREL_DAILY_BUDGET_SATS: "100",
      KAVREL_MCP_HTTP_TOKENS_FILE: tokensFile,
      ...extraEnv,
    },
    "stderr",
    /listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)$/,
  );
}
const server = startServer();
const url = await server.first;

// A host at `at`; `onElicit`, when given, declares the elicitation capability
// and answers its requests.
async function connect(token, name = "kavrel-http-test", at = url, onElicit = undefined) {
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const transport = new StreamableHTTPClientTransport(new URL(at), { requestInit: { headers } });
  const client = new Client({ name, version: "1.0.0" }, onElicit ? { capabilities: { elicitation: {} } } : undefined);
  if (onElicit) client.setRequestHandler(ElicitRequestSchema, onElicit);
  await client.connect(transport);
  return { client, transport };
}

async function sandboxRequests(p) {
  const all = await fetchJSON(`${base}/_sandbox/requests`);
  return all.filter((r) => p === undefined || r.path === p);
}

function text(result) {
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

async function usage(client) {
  const r = await client.callTool({ name: "kavrel_usage", arguments: {} });
  assert.equal(r.isError, false, text(r));
  return r.structuredContent;
}

const alice = await connect(aliceToken);

await check("the SDK client connects, negotiates its latest version and pings", async () => {
  assert.deepEqual(alice.client.getServerVersion(), { name: "kavrel", version: "0.1.0" });
  assert.equal(alice.transport.protocolVersion, LATEST_PROTOCOL_VERSION);
  // The session records what initialize agreed, for any instance to read back.
  assert.match(alice.transport.sessionId, /^[0-9a-f]{32}\.20251125\.n\.[0-9a-f]{32}$/);
  assert.deepEqual(await alice.client.ping(), {});
});

await check("a client without a listed token is refused before anything happens", async () => {
  for (const token of [undefined, "not-a-listed-token-at-all"]) {
    await assert.rejects(connect(token), (e) => e.code === 401);
  }
  // Only the session bought at the start reached the service.
  assert.deepEqual((await sandboxRequests()).map((r) => r.path), ["/v1/sessions"]);
});

await check("tools/list offers the catalog and the built-in tools", async () => {
  const { tools } = await alice.client.listTools();
  const names = tools.map((t) => t.name);
  for (const n of ["kavrel_balance", "kavrel_usage", "kavrel_echo", "kavrel_time"]) assert.ok(names.includes(n), n);
});

await check("a paid call is answered, sent once with the session token and booked", async () => {
  const r = await alice.client.callTool({ name: "kavrel_echo", arguments: { hello: "http" } });
  assert.equal(r.isError, false, text(r));
  assert.deepEqual(r.structuredContent, { hello: "http" });
  const sent = await sandboxRequests("/api/echo");
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers.authorization[0], `Bearer ${session.token}`);
  const u = await usage(alice.client);
  assert.equal(u.api_sats, 1);
  assert.equal(u.successful_calls, 1);
});

await check("a call asking for progress hears of each stage on its stream, then the answer", async () => {
  const seen = [];
  const r = await alice.client.callTool({ name: "kavrel_echo", arguments: { p: 1 } }, undefined, {
    onprogress: (p) => seen.push([p.progress, p.total]),
  });
  assert.equal(r.isError, false, text(r));
  assert.deepEqual(seen, [[1, 3], [2, 3], [3, 3]]);
});

await check("a call cancelled while it waits is never sent, and only the caller's is cancelled", async () => {
  // Every echo takes 3 s: four fill the server's workers, later calls wait.
  await fetchJSON(`${base}/_sandbox/route`, {
    method: "POST",
    body: JSON.stringify({ method: "POST", path: "/api/echo", delay_ms: 3000, body: { slow: true } }),
  });
  const before = (await sandboxRequests("/api/echo")).length;
  const bob = await connect(bobToken);
  const running = [];
  for (let i = 0; i < 4; i++) running.push(bob.client.callTool({ name: "kavrel_echo", arguments: { i } }));
  while ((await sandboxRequests("/api/echo")).length < before + 4) await new Promise((r) => setTimeout(r, 50));

  const abort = new AbortController();
  const cancelled = alice.client.callTool({ name: "kavrel_echo", arguments: { c: 1 } }, undefined, {
    signal: abort.signal,
  });
  const kept = bob.client.callTool({ name: "kavrel_echo", arguments: { k: 1 } });
  await new Promise((r) => setTimeout(r, 300));
  abort.abort("the host gave up");
  await assert.rejects(cancelled, /gave up|abort/i);
  for (const r of await Promise.all([...running, kept])) assert.equal(r.isError, false, text(r));
  // Bob's five were sent; Alice's cancelled call was not, and nothing was booked for it.
  assert.equal((await sandboxRequests("/api/echo")).length, before + 5);
  assert.equal((await usage(alice.client)).api_sats, before + 5);
  await fetchJSON(`${base}/_sandbox/reset`, { method: "POST" });
  await fetchJSON(`${base}/_sandbox/sessions`, {
    method: "POST",
    body: JSON.stringify({ token: session.token, balance: 1000 }),
  });
  await bob.client.close();
});

const run = promisify(execFile);
async function inspect(args, token = aliceToken) {
  const headers = token ? ["--header", `Authorization: Bearer ${token}`] : [];
  return run(inspector, ["--cli", url, "--transport", "http", ...headers, ...args], { timeout: 120000 });
}

await check("the MCP Inspector CLI lists the tools and calls one", async () => {
  const listed = JSON.parse((await inspect(["--method", "tools/list"])).stdout);
  assert.ok(listed.tools.some((t) => t.name === "kavrel_echo"));
  const called = JSON.parse(
    (await inspect(["--method", "tools/call", "--tool-name", "kavrel_echo", "--tool-arg", "from=inspector"])).stdout,
  );
  assert.equal(called.isError, false);
  assert.deepEqual(called.structuredContent, { from: "inspector" });
  assert.equal((await sandboxRequests("/api/echo")).length, 1);
  await assert.rejects(inspect(["--method", "tools/list"], null));
});

await check("the log names each request's client and tool, never a token", async () => {
  const log = server.log.join("\n");
  assert.match(log, /kavrel mcp http: POST 200 rpc=tools\/call tool=kavrel_echo ms=[\d.]+ client=alice/);
  assert.match(log, /kavrel mcp http: POST 200 rpc=tools\/call tool=kavrel_echo ms=[\d.]+ client=bob/);
  assert.match(log, /kavrel mcp http: POST 401 /);
  for (const t of [aliceToken, bobToken, session.token]) assert.ok(!log.includes(t), "a token reached the log");
});

await check("a host that can answer is asked on the call's stream before a call above the price", async () => {
  const strict = startServer({
    KAVREL_MCP_CONFIRM_ABOVE_SATS: "0",
    KAVREL_TIMEOUT_SECONDS: "2",
    KAVREL_STATE_DIR: path.join(tmp, "state-approvals"),
  });
  const at = await strict.first;
  const echoes = async () => (await sandboxRequests("/api/echo")).length;
  const before = await echoes();

  const asked = [];
  const yes = await connect(aliceToken, "approving-host", at, async (request) => {
    asked.push(request.params.message);
    return { action: "accept", content: { approve: true } };
  });
  assert.match(yes.transport.sessionId, /^[0-9a-f]{32}\.20251125\.e\.[0-9a-f]{32}$/);
  const paid = await yes.client.callTool({ name: "kavrel_echo", arguments: { ok: true } });
  assert.equal(paid.isError, false, text(paid));
  assert.deepEqual(asked, ["Pay 1 sats for echo (kavrel_echo)? Spent today: 0 sats; daily budget left before this call: 100 sats."]);
  assert.equal(await echoes(), before + 1);

  const no = await connect(bobToken, "declining-host", at, async () => ({ action: "decline" }));
  const declined = await no.client.callTool({ name: "kavrel_echo", arguments: {} });
  assert.equal(declined.isError, true);
  assert.equal(text(declined), "paying 1 sats for echo was declined");

  const silent = await connect(bobToken, "silent-host", at, () => new Promise(() => {}));
  const unanswered = await silent.client.callTool({ name: "kavrel_echo", arguments: {} });
  assert.equal(text(unanswered), "paying 1 sats for echo was not approved within 2 s");

  const cannot = await connect(aliceToken, "plain-host", at);
  assert.match(cannot.transport.sessionId, /\.n\.[0-9a-f]{32}$/);
  const refused = await cannot.client.callTool({ name: "kavrel_echo", arguments: {} });
  assert.equal(refused.isError, true);
  assert.match(text(refused), /cannot ask: it did not declare the elicitation capability$/);
  assert.equal(await echoes(), before + 1, "only the approved call was sent");

  // A session id this server did not make is unknown: the host must initialize anew.
  const forged = await fetch(at, {
    method: "POST",
    headers: {
      Authorization: `Bearer ${aliceToken}`,
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      "Mcp-Session-Id": "0123456789abcdef0123456789abcdef.20991231.e",
    },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "ping" }),
  });
  assert.equal(forged.status, 404);

  for (const h of [yes, no, silent, cannot]) await h.client.close();
  const exited = new Promise((resolve) => strict.child.once("exit", (code) => resolve(code)));
  strict.child.kill("SIGTERM");
  assert.equal(await exited, 0);
});

await check("SIGTERM ends the server with status 0", async () => {
  await alice.client.close();
  const exited = new Promise((resolve) => server.child.once("exit", (code) => resolve(code)));
  server.child.kill("SIGTERM");
  assert.equal(await exited, 0);
});

console.log(`${checks} passed, 0 failed`);
process.exit(0);
