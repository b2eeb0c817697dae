// Drives `kavrel mcp serve` with the official MCP TypeScript SDK client, as an
// agent host does: connect, ping, list tools, call the built-in tools and paid
// catalog tools against kavrel-sandbox on 127.0.0.1, with the receipts each
// result carries; calls sent together, calls cancelled through an AbortSignal at
// each stage, progress; a person's yes and no. The SDK validates every reply
// against the protocol's schemas, so any reply it rejects fails the test. Every
// scenario runs for each host of the table `sdks`: 1.x
// (@modelcontextprotocol/sdk), and 2.x (@modelcontextprotocol/client) both
// initializing at 2025-11-25 and stateless at 2026-07-28; the 2.x hosts again
// over Streamable HTTP (`mcp serve --listen`) for the essentials, and the
// stateless one with request states it would never send itself.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY, KAVREL_SANDBOX_HELPER,
// KAVREL_OPENAPI_FIXTURE.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import * as sdk1 from "@modelcontextprotocol/sdk/client/index.js";
import * as sdk1stdio from "@modelcontextprotocol/sdk/client/stdio.js";
import * as sdk1types from "@modelcontextprotocol/sdk/types.js";
import * as sdk2 from "@modelcontextprotocol/client";
import * as sdk2stdio from "@modelcontextprotocol/client/stdio";
import { listenMCP } from "../support/sandbox.mjs";

// The hosts: sdk 1.x; sdk 2.x in its default mode, which initializes at
// 2025-11-25 as a 2025 client does (the fallback of a host that finds no
// 2026-07-28 server); and sdk 2.x negotiating by server/discover ("auto"),
// stateless at 2026-07-28 (the per-request _meta, approval by input_required).
// The lines differ in where callTool takes its options (signal, onprogress),
// and in how a handler for the server's requests is named.
const sdk1line = {
  Client: sdk1.Client,
  StdioClientTransport: sdk1stdio.StdioClientTransport,
  call: (client, params, options = {}) => client.callTool(params, undefined, options),
  onElicit: (client, handler) => client.setRequestHandler(sdk1types.ElicitRequestSchema, handler),
};
const sdk2line = {
  Client: sdk2.Client,
  StdioClientTransport: sdk2stdio.StdioClientTransport,
  StreamableHTTPClientTransport: sdk2.StreamableHTTPClientTransport,
  call: (client, params, options = {}) => client.callTool(params, options),
  onElicit: (client, handler) => client.setRequestHandler("elicitation/create", handler),
};
const sdks = [
  { label: "sdk 1.x", ...sdk1line, version: "2025-11-25" },
  { label: "sdk 2.x fallback", ...sdk2line, options: { versionNegotiation: { mode: "legacy" } }, version: "2025-11-25" },
  { label: "sdk 2.x 2026", ...sdk2line, options: { versionNegotiation: { mode: "auto" } }, version: "2026-07-28" },
];
const stateless = (sdk) => sdk.version === "2026-07-28";
// A round trip that runs no tool: ping, or server/discover in the stateless
// revision, which has no ping.
const ping = async (sdk, client) =>
  stateless(sdk) ? (await client.request({ method: "server/discover", params: {} })).supportedVersions[0] : client.ping();
const pong = (sdk) => (stateless(sdk) ? "2026-07-28" : {});

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
const helperBinary = process.env.KAVREL_SANDBOX_HELPER;
const openapiFixture = process.env.KAVREL_OPENAPI_FIXTURE;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary, helperBinary, openapiFixture })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-sdk-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Starts kavrel-sandbox on a free port and resolves with its base URL.
async function startSandbox(args = []) {
  const child = spawn(sandboxBinary, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`kavrel-sandbox exited with ${code}`)));
  });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
  return url;
}

async function fetchJSON(url, init = {}) {
  const res = await fetch(url, { ...init, headers: { "Content-Type": "application/json" } });
  assert.ok(res.ok, `${init.method ?? "GET"} ${url}: HTTP ${res.status}`);
  return res.json();
}

// Connects a client of `sdk` to a fresh `kavrel mcp serve` for `baseURL`;
// `extraEnv` adds settings (KAVREL_MCP_TOOLS, KAVREL_MCP_CONCURRENCY, ...);
// `wrap` may put a transport of the test's own around the SDK's; `onElicit`,
// when given, declares the elicitation capability and answers its requests.
async function connect(sdk, baseURL, token, stateDir, extraEnv = {}, wrap = (t) => t, onElicit = undefined, name = undefined) {
  const transport = wrap(new sdk.StdioClientTransport({
    command: kavrel,
    args: ["mcp", "serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: tmp,
      KAVREL_BASE_URL: baseURL,
      KAVREL_TOKEN: token,
      KAVREL_STATE_DIR: stateDir,
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      // These hosts are given the whole list, however large the catalog.
      KAVREL_MCP_TOOL_MODE: "all",
      KAVREL_MAX_CALL_SATS: "25",
      KAVREL_DAILY_BUDGET_SATS: "100",
      ...extraEnv,
    },
    stderr: "pipe",
  }));
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const client = newClient(sdk, onElicit, name);
  await client.connect(transport);
  agreed(sdk, client);
  return { client, transport, stderr: () => stderr };
}

// A client of `sdk` in its mode; `onElicit`, when given, declares the
// elicitation capability and answers its questions (over elicitation/create in
// a session, through input_required in the stateless revision).
function newClient(sdk, onElicit = undefined, name = "kavrel-sdk-test") {
  const options = { ...sdk.options, ...(onElicit ? { capabilities: { elicitation: {} } } : {}) };
  const client = new sdk.Client({ name, version: "1.0.0" }, sdk.options || onElicit ? options : undefined);
  if (onElicit) sdk.onElicit(client, onElicit);
  return client;
}

// The version the 2.x client negotiated is the one its mode stands for.
function agreed(sdk, client) {
  if (client.getNegotiatedProtocolVersion) assert.equal(client.getNegotiatedProtocolVersion(), sdk.version);
}

// The receipt a result carries in _meta.
function receipt(result) {
  const m = result._meta ?? {};
  return {
    charged: m["com.kavrel/charged_sats"],
    today: m["com.kavrel/api_sats_today"],
    left: m["com.kavrel/daily_budget_left_sats"],
  };
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

let checks = 0;
let label = "";
async function check(name, fn) {
  await fn();
  checks++;
  console.log(`ok - ${label}: ${name}`);
}

// The built-in sandbox catalog and its generated OpenAPI document.
const base = await startSandbox();
const catalog = await fetchJSON(`${base}/v1/catalog`);

// What one host meets in one session: the protocol's basics and each kind of tool.
async function basics(sdk) {
const stateDir = path.join(tmp, `state-${sdk.label}`);
const session = await fetchJSON(`${base}/v1/sessions`, { method: "POST", body: JSON.stringify({ amount_sats: 100 }) });
const mcp = await connect(sdk, base, session.token, stateDir);

await check("connect identifies the server", async () => {
  assert.deepEqual(mcp.client.getServerVersion(), { name: "kavrel", version: "0.1.0" });
  assert.deepEqual(mcp.client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(mcp.client.getInstructions(), /^Kavrel tools cost sats\./);
});

await check("ping (server/discover in the stateless revision)", async () => {
  assert.deepEqual(await ping(sdk, mcp.client), pong(sdk));
});

let tools;
await check("tools/list offers the built-ins and every catalog endpoint", async () => {
  ({ tools } = await mcp.client.listTools());
  const names = tools.map((t) => t.name);
  assert.deepEqual(names, [...names].sort());
  assert.ok(names.includes("kavrel_balance") && names.includes("kavrel_usage"));
  assert.equal(tools.length, catalog.endpoints.length + 2);
  for (const t of tools) assert.equal(t.inputSchema.type, "object", t.name);
});

// The cheapest POST and GET tools of the sandbox catalog.
const byCost = (m) =>
  catalog.endpoints.filter((e) => e.method.toUpperCase() === m && e.cost_sats <= 25).sort((a, b) => a.cost_sats - b.cost_sats)[0];
const toolName = (e) => "kavrel_" + e.path.replace(/^\/api\//, "").replaceAll("-", "_");
const post = byCost("POST");
const get = byCost("GET");
assert.ok(post && get, "the sandbox catalog has a cheap GET and a cheap POST tool");

await check("kavrel_usage starts at zero", async () => {
  const r = await mcp.client.callTool({ name: "kavrel_usage", arguments: {} });
  assert.equal(r.isError, false);
  assert.deepEqual(JSON.parse(text(r)), r.structuredContent);
  assert.equal(r.structuredContent.api_sats, 0);
  assert.equal(r.structuredContent.successful_calls, 0);
});

let spent = 0;
await check(`paid POST tool ${toolName(post)}`, async () => {
  const r = await mcp.client.callTool({ name: toolName(post), arguments: { a: 2, b: 3, text: "<hi & bye>" } });
  assert.equal(r.isError, false, text(r));
  spent += post.cost_sats;
  assert.deepEqual(receipt(r), { charged: post.cost_sats, today: spent, left: 100 - spent });
});

await check(`paid GET tool ${toolName(get)}`, async () => {
  const args = {};
  for (const [k, s] of Object.entries(tools.find((t) => t.name === toolName(get)).inputSchema.properties ?? {})) {
    args[k] = s.type === "integer" || s.type === "number" ? 1 : "example.com";
  }
  const r = await mcp.client.callTool({ name: toolName(get), arguments: args });
  assert.equal(r.isError, false, text(r));
  spent += get.cost_sats;
});

await check("kavrel_balance shows what the calls cost", async () => {
  const r = await mcp.client.callTool({ name: "kavrel_balance", arguments: {} });
  assert.equal(r.isError, false, text(r));
  assert.equal(r.structuredContent.balance_sats, 100 - spent);
});

await check("a body that is not an object comes as text alone", async () => {
  await fetchJSON(`${base}/_sandbox/route`, {
    method: "POST",
    body: JSON.stringify({ method: post.method, path: post.path, status: 200, body: "[1,2]", times: 1 }),
  });
  const r = await mcp.client.callTool({ name: toolName(post), arguments: {} });
  assert.equal(r.isError, false, text(r));
  assert.equal(text(r), "[1,2]");
  assert.equal(r.structuredContent, undefined);
  spent += post.cost_sats;
});

await check("failures are error tool results", async () => {
  const unknown = await mcp.client.callTool({ name: "kavrel_no_such_tool", arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(text(unknown), 'unknown Kavrel tool "kavrel_no_such_tool"');
  const bad = await mcp.client.callTool({ name: "" }).catch((e) => e);
  assert.equal(bad.code, -32602, String(bad));
});

await check("kavrel_usage counts the paid calls", async () => {
  const r = await mcp.client.callTool({ name: "kavrel_usage", arguments: {} });
  assert.equal(r.structuredContent.api_sats, spent);
  assert.equal(r.structuredContent.successful_calls, 3);
});

await check("closing stdin ends the server cleanly", async () => {
  await mcp.client.close();
  assert.match(mcp.stderr(), /kavrel MCP stdio closed\n$/);
});

await check("KAVREL_MCP_TOOLS offers two tools and hides the rest", async () => {
  const c = await connect(sdk, base, session.token, path.join(tmp, `state-filtered-${sdk.label}`), {
    KAVREL_MCP_TOOLS: `${toolName(get)}, kavrel_usage`,
  });
  const { tools: offered } = await c.client.listTools();
  assert.deepEqual(offered.map((t) => t.name), [toolName(get), "kavrel_usage"].sort());
  assert.deepEqual(offered.find((t) => t.name === toolName(get)), tools.find((t) => t.name === toolName(get)));
  for (const name of [toolName(post), "kavrel_balance"]) {
    const r = await c.client.callTool({ name, arguments: { a: 2, b: 3, text: "x" } });
    assert.equal(r.isError, true);
    assert.equal(text(r), `unknown Kavrel tool "${name}"`);
  }
  const usage = await c.client.callTool({ name: "kavrel_usage", arguments: {} });
  assert.equal(usage.structuredContent.api_sats, 0);
  await c.client.close();
});

// A large real document: every operation of the OpenAI API as a catalog tool.
await check("tools/list over a large real OpenAPI document", async () => {
  const doc = JSON.parse(fs.readFileSync(openapiFixture, "utf8"));
  const endpoints = [];
  for (const [p, item] of Object.entries(doc.paths)) {
    for (const [m, op] of Object.entries(item)) {
      if (["get", "post", "put", "patch", "delete"].includes(m)) {
        endpoints.push({ path: p, method: m.toUpperCase(), cost_sats: 1, description: op.summary ?? "" });
      }
    }
  }
  const catalogFile = path.join(tmp, "openai-catalog.json");
  fs.writeFileSync(catalogFile, JSON.stringify({ endpoints }));
  big ??= await startSandbox(["--catalog", catalogFile, "--openapi", openapiFixture]);
  const c = await connect(sdk, big, "unused", path.join(tmp, "state-big"));
  const { tools: all } = await c.client.listTools();
  assert.equal(all.length, endpoints.length + 2);
  for (const t of all) assert.equal(t.inputSchema.type, "object", t.name);
  checkSafeNames(all);
  assert.ok(all.some((t) => Object.keys(t.inputSchema.properties ?? {}).length > 0));
  await c.client.close();

  // Five of them, exactly as the full list has them.
  const five = all.filter((t) => !t.name.startsWith("kavrel_balance") && !t.name.startsWith("kavrel_usage")).slice(0, 5);
  const f = await connect(sdk, big, "unused", path.join(tmp, "state-big"), {
    KAVREL_MCP_TOOLS: five.map((t) => t.name).join(","),
  });
  assert.deepEqual((await f.client.listTools()).tools, five);
  await f.client.close();
});

}
let big;

// Calls in parallel, cancellation at each stage, progress: what hosts that send
// several calls at once and give up on slow ones meet. Each scenario starts from
// a reset sandbox, a funded session and a fresh ledger, and checks what the
// service received and what the ledger holds.
async function concurrency(sdk) {
  const token = "sdk-concurrency";
  let runs = 0;
  async function fresh(extraEnv = {}) {
    await fetchJSON(`${base}/_sandbox/reset`, { method: "POST", body: "{}" });
    await fetchJSON(`${base}/_sandbox/sessions`, { method: "POST", body: JSON.stringify({ token, balance: 100 }) });
    const dir = path.join(tmp, `state-${sdk.label}-${++runs}`);
    return { ...(await connect(sdk, base, token, dir, extraEnv)), dir };
  }
  const slow = (ms) => ({ name: "kavrel_slow", arguments: { delay_ms: ms } });
  const seen = async (p) => (await fetchJSON(`${base}/_sandbox/requests`)).filter((r) => r.path === p).length;
  const balance = async () => (await fetchJSON(`${base}/_sandbox/sessions`))[token];
  const ledger = (dir) => {
    const file = path.join(dir, "usage.json");
    if (!fs.existsSync(file)) return { api: 0, calls: 0 };
    const u = JSON.parse(fs.readFileSync(file, "utf8"));
    return { api: u.api_sats, calls: u.successful_calls };
  };
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(what, pred, ms = 60000) {
    for (const end = Date.now() + ms; !(await pred()); await sleep(20)) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    }
  }
  const cancelled = (p) => p.then((r) => assert.fail(`the cancelled call was answered: ${JSON.stringify(r)}`), (e) => e);
  // Processes whose command line names `dir`: the payment helper gets its state file there.
  const helpers = (dir) =>
    fs.readdirSync("/proc").filter((pid) => {
      try {
        return /^\d+$/.test(pid) && fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(`${dir}/qel402-client.json`);
      } catch {
        return false;
      }
    });

  await check("four calls sent together all reach the service before the first answer; ping is answered meanwhile", async () => {
    const c = await fresh();
    const calls = [1, 2, 3, 4].map(() => sdk.call(c.client, slow(2500)));
    const first = await Promise.race([ping(sdk, c.client).then(() => "ping"), ...calls.map((p) => p.then(() => "call"))]);
    assert.equal(first, "ping");
    const answer = await Promise.race(calls);
    assert.equal(answer.isError, false, text(answer));
    assert.equal(await seen("/api/slow"), 4);
    for (const r of await Promise.all(calls)) assert.deepEqual(r.structuredContent, { slept_ms: 2500 });
    assert.deepEqual(ledger(c.dir), { api: 4, calls: 4 });
    assert.equal(await balance(), 96);
    await c.client.close();
  });

  await check("progress at each stage (reserved, sent, answered), increasing", async () => {
    const c = await fresh();
    const stages = [];
    const r = await sdk.call(c.client, slow(1000), { onprogress: (p) => stages.push([p.progress, p.total]) });
    assert.equal(r.isError, false, text(r));
    // The SDK handles notifications a step after responses, so the last stage,
    // written just before the answer, may reach it after the call has ended.
    assert.deepEqual(stages.slice(0, 2), [[1, 3], [2, 3]]);
    assert.ok(stages.length <= 3 && (stages.length < 3 || stages[2][0] === 3), JSON.stringify(stages));
    await c.client.close();
  });

  await check("a call cancelled before it started is never started: nothing reserved or sent", async () => {
    const c = await fresh({ KAVREL_MCP_CONCURRENCY: "1" });
    const first = sdk.call(c.client, slow(2500));
    await until("the first call to reach the service", async () => (await seen("/api/slow")) === 1);
    const abort = new AbortController();
    const second = sdk.call(c.client, slow(0), { signal: abort.signal });
    await sleep(100);
    abort.abort();
    await cancelled(second);
    assert.equal((await first).isError, false);
    await c.client.close();
    assert.equal(await seen("/api/slow"), 1);
    assert.equal(await seen("/v1/catalog"), 1, "the cancelled call did not even resolve its tool");
    assert.deepEqual(ledger(c.dir), { api: 1, calls: 1 });
    assert.equal(await balance(), 99);
  });

  await check("a call cancelled while the payment helper runs ends the helper and gives the reservation back", async () => {
    const c = await fresh({ KAVREL_AUTH: "qel402", KAVREL_QEL402_CLIENT: helperBinary, KAVREL_FAKE_HELPER_MODE: "sleep:120" });
    const abort = new AbortController();
    const stages = [];
    const call = sdk.call(c.client, slow(0), {
      signal: abort.signal,
      onprogress: (p) => {
        stages.push(p.progress);
        if (p.progress === 2) abort.abort();
      },
    });
    await cancelled(call);
    assert.deepEqual(stages, [1, 2]);
    await until("the payment helper to be ended", () => helpers(c.dir).length === 0);
    await until("the reservation to be given back", () => ledger(c.dir).api === 0);
    assert.deepEqual(await ping(sdk, c.client), pong(sdk));
    await c.client.close();
    assert.equal(await seen("/api/slow"), 0);
    assert.deepEqual(ledger(c.dir), { api: 0, calls: 0 });
  });

  await check("a call cancelled after its request went out is aborted and stays booked", async () => {
    const c = await fresh();
    const abort = new AbortController();
    const call = sdk.call(c.client, slow(1500), { signal: abort.signal });
    await until("the call to reach the service", async () => (await seen("/api/slow")) === 1);
    abort.abort();
    await cancelled(call);
    // The service finishes its work and bills it; the server, which gave up on
    // the answer, must have kept the booking and counted no success.
    await until("the service to bill the call", async () => (await balance()) === 99);
    await sleep(500);
    assert.deepEqual(ledger(c.dir), { api: 1, calls: 0 });
    const after = await sdk.call(c.client, slow(0));
    assert.equal(after.isError, false, text(after));
    await c.client.close();
    assert.match(c.stderr(), /kavrel MCP stdio closed\n$/);
    assert.equal(await seen("/api/slow"), 2);
    assert.deepEqual(ledger(c.dir), { api: 2, calls: 1 });
  });
}


// ---- protocol versions, tool metadata, receipts, safe names, kept tool lists ----

// Passes every message through, but the initialize request asks for `version`
// instead of the SDK's latest, as an older host would; `initialized` learns the
// version the server answered.
class VersionTransport {
  constructor(inner, version) {
    this.inner = inner;
    this.version = version;
    this.agreed = undefined;
  }
  get stderr() {
    return this.inner.stderr;
  }
  set onmessage(handler) {
    this.inner.onmessage = (message) => {
      if (message.result?.protocolVersion !== undefined) this.agreed = message.result.protocolVersion;
      handler(message);
    };
  }
  set onclose(handler) {
    this.inner.onclose = handler;
  }
  set onerror(handler) {
    this.inner.onerror = handler;
  }
  start() {
    return this.inner.start();
  }
  close() {
    return this.inner.close();
  }
  send(message, options) {
    if (message.method === "initialize") message = { ...message, params: { ...message.params, protocolVersion: this.version } };
    return this.inner.send(message, options);
  }
}

async function connectAs(version, baseURL, token, stateDir) {
  return connect(sdks[0], baseURL, token, stateDir, {}, (t) => new VersionTransport(t, version));
}

// Each version the server speaks is agreed as asked; an unknown one gets the
// latest. Tools and results carry exactly their version's fields.
async function checkNegotiatedVersions() {
  const catalog = await fetchJSON(`${base}/v1/catalog`);
  const byCost = (m) =>
    catalog.endpoints.filter((e) => e.method.toUpperCase() === m && e.cost_sats <= 25).sort((a, b) => a.cost_sats - b.cost_sats)[0];
  const toolName = (e) => "kavrel_" + e.path.replace(/^\/api\//, "").replaceAll("-", "_");
  const post = byCost("POST");
  const get = byCost("GET");
  const cases = [
    { asked: "2024-11-05", agreed: "2024-11-05" },
    { asked: "2025-03-26", agreed: "2025-03-26" },
    { asked: "2025-06-18", agreed: "2025-06-18" },
    { asked: "2025-11-25", agreed: "2025-11-25" },
    { asked: "2099-01-01", agreed: "2025-11-25" },
  ];
  for (const c of cases) {
    await check(`protocol version ${c.asked} is answered with ${c.agreed}`, async () => {
      const fresh = await fetchJSON(`${base}/v1/sessions`, { method: "POST", body: JSON.stringify({ amount_sats: 100 }) });
      const { client, transport } = await connectAs(c.asked, base, fresh.token, path.join(tmp, `state-${c.asked}`));
      assert.equal(transport.agreed, c.agreed);
      const annotated = c.agreed !== "2024-11-05";
      const meta = c.agreed >= "2025-06-18";
      const { tools: listed } = await client.listTools();
      const paid = listed.find((t) => t.name === toolName(post));
      assert.equal(paid.annotations !== undefined, annotated);
      assert.equal(paid.title === undefined, c.agreed === "2025-03-26");
      if (annotated) {
        assert.deepEqual(paid.annotations, {
          title: paid.annotations.title,
          readOnlyHint: false,
          destructiveHint: false,
          idempotentHint: false,
          openWorldHint: true,
        });
        const usage = listed.find((t) => t.name === "kavrel_usage").annotations;
        assert.deepEqual([usage.readOnlyHint, usage.openWorldHint], [true, false]);
        const balance = listed.find((t) => t.name === "kavrel_balance").annotations;
        assert.deepEqual([balance.readOnlyHint, balance.openWorldHint], [true, true]);
      }
      assert.deepEqual(paid._meta, meta ? { "com.kavrel/cost_sats": post.cost_sats } : undefined);

      const r = await client.callTool({ name: toolName(post), arguments: { a: 2, b: 3, text: "x" } });
      assert.equal(r.isError, false, text(r));
      const body = JSON.parse(text(r));
      assert.deepEqual(r.structuredContent, c.agreed === "2025-03-26" ? undefined : body);
      assert.deepEqual(
        r._meta,
        meta
          ? {
              "com.kavrel/charged_sats": post.cost_sats,
              "com.kavrel/api_sats_today": post.cost_sats,
              "com.kavrel/daily_budget_left_sats": 100 - post.cost_sats,
              // A local host's calls are the local user's.
              "com.kavrel/client": `cli:${os.userInfo().username}`,
            }
          : undefined,
      );
      const unknown = await client.callTool({ name: "kavrel_no_such_tool", arguments: {} });
      assert.equal(unknown.isError, true);
      assert.equal(unknown._meta?.["com.kavrel/charged_sats"], meta ? 0 : undefined);
      await client.close();
    });
  }
}

// Names hosts accept: within ^[A-Za-z0-9_-]{1,64}$ and distinct, also without
// regard to case.
function checkSafeNames(listed) {
  const names = listed.map((t) => t.name);
  for (const n of names) assert.match(n, /^[A-Za-z0-9_-]{1,64}$/);
  assert.equal(new Set(names.map((n) => n.toLowerCase())).size, names.length);
}

// A running server keeps its list while the service answers 304, and shows a
// changed document at the next list.
async function checkKeptListFollowsTheDocuments() {
  await check("tools/list is kept while unchanged and never stale", async () => {
    const own = await startSandbox();
    const catalog = await fetchJSON(`${own}/v1/catalog`);
    await fetchJSON(`${own}/_sandbox/reset`, { method: "POST" });
    const get = catalog.endpoints
      .filter((e) => e.method.toUpperCase() === "GET" && e.cost_sats <= 25)
      .sort((a, b) => a.cost_sats - b.cost_sats)[0];
    const toolName = (e) => "kavrel_" + e.path.replace(/^\/api\//, "").replaceAll("-", "_");
    const c = await connect(sdks[0], own, "unused", path.join(tmp, "state-kept"));
    const first = await c.client.listTools();
    assert.deepEqual(await c.client.listTools(), first);
    const statuses = async () =>
      (await fetchJSON(`${own}/_sandbox/requests`))
        .filter((r) => r.path === "/openapi.json" || r.path === "/v1/catalog")
        .map((r) => `${r.path} ${r.status}`);
    assert.deepEqual(await statuses(), ["/v1/catalog 200", "/openapi.json 200", "/v1/catalog 304", "/openapi.json 304"]);

    const doc = await fetchJSON(`${own}/openapi.json`);
    const op = doc.paths[get.path].get;
    op.parameters = [{ in: "query", name: "changed", required: true, schema: { type: "string" } }];
    await fetchJSON(`${own}/_sandbox/openapi`, { method: "POST", body: JSON.stringify(doc) });
    const changed = (await c.client.listTools()).tools.find((t) => t.name === toolName(get));
    assert.deepEqual(changed.inputSchema.required, ["changed"]);
    assert.deepEqual((await statuses()).slice(-2), ["/v1/catalog 304", "/openapi.json 200"]);
    await c.client.close();
  });
}

// A person's yes above KAVREL_MCP_CONFIRM_ABOVE_SATS, asked through the host:
// the question's form and words, and what each answer lets through.
async function approvals(sdk) {
  const token = "sdk-approvals";
  await fetchJSON(`${base}/_sandbox/reset`, { method: "POST", body: "{}" });
  await fetchJSON(`${base}/_sandbox/sessions`, { method: "POST", body: JSON.stringify({ token, balance: 100 }) });
  const { cheap, dear, name, short } = pricedTools();
  assert.ok(cheap && dear, "the sandbox catalog has two POST tools of different prices");
  const paid = paidRequests;
  const settings = { KAVREL_MCP_CONFIRM_ABOVE_SATS: String(cheap.cost_sats), KAVREL_TIMEOUT_SECONDS: "2" };
  let runs = 0;
  const host = (onElicit) => connect(sdk, base, token, path.join(tmp, `approve-${sdk.label}-${++runs}`), settings, undefined, onElicit);
  const args = { a: 2, b: 3, text: "x" };

  await check("a call above the price asks first and goes on after a yes", async () => {
    const asked = [];
    const c = await host(async (request) => {
      asked.push(request.params);
      return { action: "accept", content: { approve: true } };
    });
    const below = await c.client.callTool({ name: name(cheap), arguments: args });
    assert.equal(below.isError, false, text(below));
    assert.equal(asked.length, 0, "a call at the price is not asked about");
    const above = await c.client.callTool({ name: name(dear), arguments: args });
    assert.equal(above.isError, false, text(above));
    assert.equal(asked.length, 1);
    assert.equal(
      asked[0].message,
      `Pay ${dear.cost_sats} sats for ${short(dear)} (${name(dear)})? Spent today: ${cheap.cost_sats} sats; ` +
        `daily budget left before this call: ${100 - cheap.cost_sats} sats.`,
    );
    assert.deepEqual(Object.keys(asked[0].requestedSchema.properties), ["approve"]);
    assert.equal(asked[0].requestedSchema.properties.approve.type, "boolean");
    assert.deepEqual(asked[0].requestedSchema.required, ["approve"]);
    assert.equal(await paid(), 2);
    await c.client.close();
  });

  const refusals = [
    ["a no", async () => ({ action: "decline" }), "was declined"],
    ["a yes with the box unticked", async () => ({ action: "accept", content: { approve: false } }), "was declined"],
    ["a dismissed question", async () => ({ action: "cancel" }), "was cancelled"],
    // A session waits for the answer up to KAVREL_TIMEOUT_SECONDS; a stateless
    // host answers in its own time, and its state has expired by then.
    stateless(sdk)
      ? ["an answer after the state expired", async () => (await sleep(2100), { action: "accept", content: { approve: true } }),
          "", "asking to approve paying %s failed: the approval state has expired"]
      : ["no answer", () => new Promise(() => {}), "was not approved within 2 s"],
  ];
  for (const [what, answer, words, whole] of refusals) {
    await check(`${what} spends nothing`, async () => {
      const before = await paid();
      const c = await host(answer);
      const r = await c.client.callTool({ name: name(dear), arguments: args });
      assert.equal(r.isError, true);
      const call = `${dear.cost_sats} sats for ${short(dear)}`;
      assert.equal(text(r), whole ? whole.replace("%s", call) : `paying ${call} ${words}`);
      assert.equal(r._meta["com.kavrel/charged_sats"], 0);
      assert.equal(await paid(), before);
      await c.client.close();
    });
  }

  await check("a host that cannot ask is told why, and nothing is spent", async () => {
    const before = await paid();
    const c = await host(undefined);
    await cannotAsk(sdk, c.client, cheap, dear);
    assert.equal(await paid(), before);
    await c.client.close();
  });
}

// A host without the elicitation capability calls `dear` above the price of
// `cheap`: a session gets an error result, the stateless revision its error for
// a missing client capability; both name why.
async function cannotAsk(sdk, client, cheap, dear) {
  const { name, short } = pricedTools();
  const why =
    `paying ${dear.cost_sats} sats for ${short(dear)} needs a person's approval (above ` +
    `KAVREL_MCP_CONFIRM_ABOVE_SATS=${cheap.cost_sats}), but this `;
  if (stateless(sdk)) {
    const e = await client.callTool({ name: name(dear), arguments: {} }).then(assert.fail, (e) => e);
    assert.equal(e.code, -32021, String(e));
    assert.ok(e.message.includes(why + "request did not declare the elicitation capability (form)"), e.message);
  } else {
    const r = await client.callTool({ name: name(dear), arguments: {} });
    assert.equal(r.isError, true);
    assert.equal(text(r), why + "MCP host cannot ask: it did not declare the elicitation capability");
  }
}

// Shared by the checks of paid tools: the cheapest POST tool, and a dearer one.
function pricedTools() {
  const priced = catalog.endpoints.filter((e) => e.method.toUpperCase() === "POST" && e.cost_sats <= 25);
  const cheap = [...priced].sort((a, b) => a.cost_sats - b.cost_sats)[0];
  const [dear, dearer] = priced.filter((e) => e.cost_sats > cheap.cost_sats).sort((a, b) => a.cost_sats - b.cost_sats);
  const name = (e) => "kavrel_" + e.path.replace(/^\/api\//, "").replaceAll("-", "_");
  const short = (e) => e.path.replace(/^\/api\//, "");
  return { cheap, dear, dearer, name, short };
}
const paidRequests = async () =>
  (await fetchJSON(`${base}/_sandbox/requests`)).filter((r) => r.path.startsWith("/api/")).length;

// The requestState of a stateless call waiting for a yes holds for that call of
// that client until it expires, whatever a host sends: states the SDK would
// never send, each refused with nothing reserved or sent. `serve(token,
// settings)` starts what serves one state directory with `settings` and
// resolves with `open(onElicit, name)`, which connects a host named `name`.
async function stateRefusals(sdk, serve) {
  const token = "sdk-states";
  await fetchJSON(`${base}/_sandbox/reset`, { method: "POST", body: "{}" });
  await fetchJSON(`${base}/_sandbox/sessions`, { method: "POST", body: JSON.stringify({ token, balance: 100 }) });
  const { cheap, dear, dearer, name, short } = pricedTools();
  assert.ok(dearer, "the sandbox catalog has three POST tools of different prices");
  const settings = { KAVREL_MCP_CONFIRM_ABOVE_SATS: String(cheap.cost_sats), KAVREL_TIMEOUT_SECONDS: "1" };
  const never = () => assert.fail("a crafted retry is not asked about");
  const open = await serve(token, settings);
  const one = await open(never, "host-one");
  const two = await open(never, "host-two");
  const args = { a: 2, b: 3, text: "x" };
  // The first round, as the SDK's manual mode hands it over.
  const ask = async (client, a = args) => {
    const r = await client.request({ method: "tools/call", params: { name: name(dear), arguments: a } }, { allowInputRequired: true });
    assert.equal(r.resultType, "input_required");
    assert.equal(typeof r.requestState, "string");
    return r.requestState;
  };
  const retry = (client, a, requestState, tool = dear) =>
    client.request({
      method: "tools/call",
      params: {
        name: name(tool),
        arguments: a,
        requestState,
        inputResponses: { kavrel_approval: { action: "accept", content: { approve: true } } },
      },
    });
  const minted = Date.now();
  const state = await ask(one.client);
  const other = await ask(two.client);
  const flipped = state.slice(0, 3) + (state[3] === "0" ? "1" : "0") + state.slice(4);
  const cases = [
    ["a forged state", args, "00ff.1234", "is not genuine"],
    ["an altered state", args, flipped, "is not genuine"],
    ["a state replayed for other arguments", { ...args, a: 20 }, state, "was made for another call"],
    ["a state replayed for another tool", args, state, "was made for another call", dearer],
    ["another client's state", args, other, "was made for another client"],
    ["an expired state", args, state, "has expired"],
  ];
  for (const [what, a, st, words, tool = dear] of cases) {
    await check(`${what} is refused, nothing reserved or sent`, async () => {
      if (words === "has expired") await sleep(minted + 2100 - Date.now());
      const r = await retry(one.client, a, st, tool);
      assert.equal(r.isError, true);
      assert.equal(
        text(r),
        `asking to approve paying ${tool.cost_sats} sats for ${short(tool)} failed: the approval state ${words}`,
      );
      assert.equal(receipt(r).charged, 0);
      assert.equal(await paidRequests(), 0);
      const usage = await one.client.callTool({ name: "kavrel_usage", arguments: {} });
      assert.equal(usage.structuredContent.api_sats, 0);
    });
  }
  await one.client.close();
  await two.client.close();
}
const sleep = (ms) => new Promise((r) => setTimeout(r, Math.max(0, ms)));

// `kavrel mcp serve --listen` on a free port with `extraEnv`; resolves with its endpoint.
async function listen(extraEnv) {
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: tmp,
    KAVREL_BASE_URL: base,
    KAVREL_TOKEN_FILE: path.join(tmp, "token"),
    // These hosts are given the whole list, however large the catalog.
    KAVREL_MCP_TOOL_MODE: "all",
    KAVREL_MAX_CALL_SATS: "25",
    KAVREL_DAILY_BUDGET_SATS: "100",
    ...extraEnv,
  };
  return listenMCP(kavrel, env, children);
}

// What a remote host meets over Streamable HTTP: the list, a paid call and its
// receipt, progress, a call given up on after its request went out, a yes and a
// no, and in the stateless revision the refused states.
async function overHTTP(sdk) {
  const token = `sdk-http-${sdk.version}`;
  await fetchJSON(`${base}/_sandbox/reset`, { method: "POST", body: "{}" });
  await fetchJSON(`${base}/_sandbox/sessions`, { method: "POST", body: JSON.stringify({ token, balance: 100 }) });
  const { cheap, dear, name, short } = pricedTools();
  const stateDir = path.join(tmp, `http-${sdk.label}`);
  const server = await listen({
    KAVREL_TOKEN: token,
    KAVREL_STATE_DIR: stateDir,
    KAVREL_MCP_CONFIRM_ABOVE_SATS: String(cheap.cost_sats),
    KAVREL_MCP_CONCURRENCY: "1",
  });
  let answer = "accept";
  const asked = [];
  const client = newClient(sdk, async (request) => {
    asked.push(request.params.message);
    return answer === "accept" ? { action: "accept", content: { approve: true } } : { action: "decline" };
  });
  await client.connect(new sdk.StreamableHTTPClientTransport(new URL(server.url)));
  agreed(sdk, client);
  const args = { a: 2, b: 3, text: "x" };
  const seen = async (p) => (await fetchJSON(`${base}/_sandbox/requests`)).filter((r) => r.path === p).length;
  const balance = async () => (await fetchJSON(`${base}/_sandbox/sessions`))[token];
  let spent = 0;

  await check("tools/list, a paid call and its receipt", async () => {
    const { tools } = await client.listTools();
    assert.equal(tools.length, catalog.endpoints.length + 2);
    const r = await client.callTool({ name: name(cheap), arguments: args });
    assert.equal(r.isError, false, text(r));
    spent += cheap.cost_sats;
    assert.deepEqual(receipt(r), { charged: cheap.cost_sats, today: spent, left: 100 - spent });
  });

  await check("progress at each stage, increasing", async () => {
    const stages = [];
    const r = await sdk.call(client, { name: "kavrel_slow", arguments: { delay_ms: 500 } }, {
      onprogress: (p) => stages.push([p.progress, p.total]),
    });
    assert.equal(r.isError, false, text(r));
    spent += 1;
    assert.deepEqual(stages.slice(0, 2), [[1, 3], [2, 3]]);
  });

  await check("a call given up on after its request went out stays booked", async () => {
    const abort = new AbortController();
    const call = sdk.call(client, { name: "kavrel_slow", arguments: { delay_ms: 1500 } }, { signal: abort.signal });
    for (const end = Date.now() + 30000; (await seen("/api/slow")) < 2; await sleep(20)) {
      if (Date.now() > end) assert.fail("the call did not reach the service");
    }
    abort.abort();
    await call.then(() => assert.fail("the cancelled call was answered"), () => {});
    for (const end = Date.now() + 30000; (await balance()) !== 100 - spent - 1; await sleep(20)) {
      if (Date.now() > end) assert.fail("the service did not bill the call");
    }
    await sleep(300);
    spent += 1;
    const usage = await client.callTool({ name: "kavrel_usage", arguments: {} });
    assert.deepEqual([usage.structuredContent.api_sats, usage.structuredContent.successful_calls], [spent, 2]);
  });

  await check("a call given up on before it started is never started: nothing reserved or sent", async () => {
    const first = sdk.call(client, { name: "kavrel_slow", arguments: { delay_ms: 1500 } });
    for (const end = Date.now() + 30000; (await seen("/api/slow")) < 3; await sleep(20)) {
      if (Date.now() > end) assert.fail("the first call did not reach the service");
    }
    const abort = new AbortController();
    const second = sdk.call(client, { name: "kavrel_slow", arguments: { delay_ms: 0 } }, { signal: abort.signal });
    await sleep(100);
    abort.abort();
    await second.then(() => assert.fail("the cancelled call was answered"), () => {});
    assert.equal((await first).isError, false);
    spent += 1;
    await sleep(300);
    assert.equal(await seen("/api/slow"), 3);
    const usage = await client.callTool({ name: "kavrel_usage", arguments: {} });
    assert.deepEqual([usage.structuredContent.api_sats, usage.structuredContent.successful_calls], [spent, 3]);
  });

  await check("a yes lets a dear call through, a no spends nothing", async () => {
    const yes = await client.callTool({ name: name(dear), arguments: args });
    assert.equal(yes.isError, false, text(yes));
    spent += dear.cost_sats;
    assert.equal(receipt(yes).charged, dear.cost_sats);
    answer = "decline";
    const before = await paidRequests();
    const no = await client.callTool({ name: name(dear), arguments: args });
    assert.equal(no.isError, true);
    assert.equal(text(no), `paying ${dear.cost_sats} sats for ${short(dear)} was declined`);
    assert.equal(await paidRequests(), before);
    assert.equal(asked.length, 2);
    assert.equal(await balance(), 100 - spent);
  });
  await client.close();

  await check("a host that cannot ask is told why, and nothing is spent", async () => {
    const before = await paidRequests();
    const mute = newClient(sdk);
    await mute.connect(new sdk.StreamableHTTPClientTransport(new URL(server.url)));
    await cannotAsk(sdk, mute, cheap, dear);
    assert.equal(await paidRequests(), before);
    await mute.close();
  });

  if (stateless(sdk)) {
    // Two hosts of one server.
    await stateRefusals(sdk, async (token, settings) => {
      const { url } = await listen({ ...settings, KAVREL_TOKEN: token, KAVREL_STATE_DIR: path.join(tmp, "http-states") });
      return async (onElicit, name) => {
        const client = newClient(sdk, onElicit, name);
        await client.connect(new sdk.StreamableHTTPClientTransport(new URL(url)));
        return { client };
      };
    });
  }
}

for (const sdk of sdks) {
  label = sdk.label;
  await basics(sdk);
  await concurrency(sdk);
  await approvals(sdk);
  if (stateless(sdk)) {
    // Two hosts, each with a server of its own on one state directory.
    await stateRefusals(sdk, async (token, settings) => (onElicit, name) =>
      connect(sdk, base, token, path.join(tmp, "states-stdio"), settings, undefined, onElicit, name));
  }
}
for (const sdk of sdks.filter((s) => s.StreamableHTTPClientTransport)) {
  label = `${sdk.label} over HTTP`;
  await overHTTP(sdk);
}

label = "sdk 1.x";
await checkNegotiatedVersions();
await checkKeptListFollowsTheDocuments();

// ---- end of protocol versions, tool metadata, receipts, safe names, kept tool lists ----
console.log(`${checks} passed, 0 failed`);
process.exit(0);
