// Drives `kavrel mcp serve` with the official MCP TypeScript SDK client, as an
// agent host does: connect and initialize, ping, list tools, call the built-in
// tools and paid catalog tools against kavrel-sandbox on 127.0.0.1. The SDK
// validates every reply against the protocol's schemas, so any reply it
// rejects fails the test.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY, KAVREL_OPENAPI_FIXTURE.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { CallToolResultSchema } from "@modelcontextprotocol/sdk/types.js";

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
const openapiFixture = process.env.KAVREL_OPENAPI_FIXTURE;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary, openapiFixture })) {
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

// Connects an SDK client to a fresh `kavrel mcp serve` for `baseURL`; `extraEnv`
// adds settings (KAVREL_MCP_TOOLS).
async function connect(baseURL, token, stateDir, extraEnv = {}) {
  const transport = new StdioClientTransport({
    command: kavrel,
    args: ["mcp", "serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: tmp,
      KAVREL_BASE_URL: baseURL,
      KAVREL_TOKEN: token,
      KAVREL_STATE_DIR: stateDir,
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      KAVREL_MAX_CALL_SATS: "25",
      KAVREL_DAILY_BUDGET_SATS: "100",
      ...extraEnv,
    },
    stderr: "pipe",
  });
  let stderr = "";
  transport.stderr.on("data", (d) => (stderr += d));
  const client = new Client({ name: "kavrel-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

let checks = 0;
async function check(name, fn) {
  await fn();
  checks++;
  console.log(`ok - ${name}`);
}

const stateDir = path.join(tmp, "state");

// The built-in sandbox catalog and its generated OpenAPI document.
const base = await startSandbox();
const catalog = await fetchJSON(`${base}/v1/catalog`);
const session = await fetchJSON(`${base}/v1/sessions`, { method: "POST", body: JSON.stringify({ amount_sats: 100 }) });
const mcp = await connect(base, session.token, stateDir);

await check("initialize is accepted and identifies the server", async () => {
  assert.deepEqual(mcp.client.getServerVersion(), { name: "kavrel", version: "0.1.0" });
  assert.deepEqual(mcp.client.getServerCapabilities(), { tools: { listChanged: false } });
  assert.match(mcp.client.getInstructions(), /^Kavrel tools cost sats\./);
});

await check("ping", async () => {
  assert.deepEqual(await mcp.client.ping(), {});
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
  const bad = await mcp.client.request({ method: "tools/call", params: { name: "" } }, CallToolResultSchema).catch((e) => e);
  assert.equal(bad.code, -32602);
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
  const c = await connect(base, session.token, path.join(tmp, "state-filtered"), {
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
  const big = await startSandbox(["--catalog", catalogFile, "--openapi", openapiFixture]);
  const c = await connect(big, "unused", path.join(tmp, "state-big"));
  const { tools: all } = await c.client.listTools();
  assert.equal(all.length, endpoints.length + 2);
  for (const t of all) assert.equal(t.inputSchema.type, "object", t.name);
  checkSafeNames(all);
  assert.ok(all.some((t) => Object.keys(t.inputSchema.properties ?? {}).length > 0));
  await c.client.close();

  // Five of them, exactly as the full list has them.
  const five = all.filter((t) => !t.name.startsWith("kavrel_balance") && !t.name.startsWith("kavrel_usage")).slice(0, 5);
  const f = await connect(big, "unused", path.join(tmp, "state-big"), {
    KAVREL_MCP_TOOLS: five.map((t) => t.name).join(","),
  });
  assert.deepEqual((await f.client.listTools()).tools, five);
  await f.client.close();
});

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
  const inner = new StdioClientTransport({
    command: kavrel,
    args: ["mcp", "serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: tmp,
      KAVREL_BASE_URL: baseURL,
      KAVREL_TOKEN: token,
      KAVREL_STATE_DIR: stateDir,
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      KAVREL_MAX_CALL_SATS: "25",
      KAVREL_DAILY_BUDGET_SATS: "100",
    },
    stderr: "pipe",
  });
  const transport = new VersionTransport(inner, version);
  const client = new Client({ name: "kavrel-sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return { client, transport };
}

// Each version the server speaks is agreed as asked; an unknown one gets the
// latest. Tools and results carry exactly their version's fields.
async function checkNegotiatedVersions() {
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
    await fetchJSON(`${own}/_sandbox/reset`, { method: "POST" });
    const c = await connect(own, "unused", path.join(tmp, "state-kept"));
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

await checkNegotiatedVersions();
await checkKeptListFollowsTheDocuments();

// ---- end of protocol versions, tool metadata, receipts, safe names, kept tool lists ----

console.log(`${checks} passed, 0 failed`);
process.exit(0);
