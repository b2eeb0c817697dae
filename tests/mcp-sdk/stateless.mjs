// Drives `kavrel mcp serve` with the official MCP TypeScript SDK client 2.x in
// the stateless revision (2026-07-28): negotiated by `server/discover` at
// connect ("auto") and pinned, on standard input and output; a paid call, and a
// person's yes carried by the SDK's retry of an input_required result; the
// same over HTTP (`mcp serve --listen`), where the retry goes to a second
// instance sharing the state directory.
// Run by tests/mcp-sdk/run stateless.mjs.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import * as sdk from "@modelcontextprotocol/client";
import * as sdkstdio from "@modelcontextprotocol/client/stdio";
import { listenMCP } from "../support/sandbox.mjs";

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-stateless-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

async function startSandbox() {
  const child = spawn(sandboxBinary, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`kavrel-sandbox exited with ${code}`)));
  });
}

async function newSession(base, sats) {
  const res = await fetch(`${base}/v1/sessions`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ amount_sats: sats }),
  });
  assert.ok(res.ok);
  return (await res.json()).token;
}

// A 2.x client of a fresh `kavrel mcp serve` in the negotiation `mode`;
// `onElicit`, when given, declares form elicitation and answers the questions.
async function connect(base, token, mode, extraEnv = {}, onElicit = undefined) {
  const transport = new sdkstdio.StdioClientTransport({
    command: kavrel,
    args: ["mcp", "serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: tmp,
      KAVREL_BASE_URL: base,
      KAVREL_TOKEN: token,
      KAVREL_STATE_DIR: path.join(tmp, "state"),
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      // These hosts are given the whole list, however large the catalog.
      KAVREL_MCP_TOOL_MODE: "all",
      ...extraEnv,
    },
    stderr: "pipe",
  });
  const client = new sdk.Client(
    { name: "kavrel-stateless-test", version: "1.0.0" },
    { versionNegotiation: { mode }, ...(onElicit ? { capabilities: { elicitation: { form: {} } } } : {}) },
  );
  if (onElicit) client.setRequestHandler("elicitation/create", onElicit);
  await client.connect(transport);
  return client;
}

let checks = 0;
async function check(name, fn) {
  await fn();
  checks++;
  console.log(`ok - ${name}`);
}

const base = await startSandbox();

for (const mode of ["auto", { pin: "2026-07-28" }]) {
  const label = typeof mode === "string" ? mode : "pinned";
  await check(`${label}: discover selects 2026-07-28; list and a paid call`, async () => {
    const token = await newSession(base, 100);
    const client = await connect(base, token, mode);
    assert.equal(client.getNegotiatedProtocolVersion(), "2026-07-28");
    assert.deepEqual(client.getServerVersion(), { name: "kavrel", version: "0.1.0" });
    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    assert.deepEqual(names, [...names].sort());
    assert.ok(names.includes("kavrel_sum"));
    const r = await client.callTool({ name: "kavrel_sum", arguments: { a: 2, b: 3 } });
    assert.equal(r.isError, false);
    assert.deepEqual(r.structuredContent, { sum: 5 });
    assert.equal(r._meta["com.kavrel/charged_sats"], 2);
    await client.close();
  });
}

await check("a person's yes and no come back with the retried call", async () => {
  const token = await newSession(base, 100);
  const asked = [];
  let answer = "accept";
  const client = await connect(base, token, "auto", { KAVREL_MCP_CONFIRM_ABOVE_SATS: "1" }, async (request) => {
    asked.push(request.params.message);
    return answer === "accept" ? { action: "accept", content: { approve: true } } : { action: "decline" };
  });
  assert.equal(client.getNegotiatedProtocolVersion(), "2026-07-28");
  const yes = await client.callTool({ name: "kavrel_sum", arguments: { a: 4, b: 5 } });
  assert.equal(yes.isError, false, JSON.stringify(yes));
  assert.deepEqual(yes.structuredContent, { sum: 9 });
  answer = "decline";
  const no = await client.callTool({ name: "kavrel_sum", arguments: { a: 1, b: 1 } });
  assert.equal(no.isError, true);
  assert.equal(no.content[0].text, "paying 2 sats for sum was declined");
  assert.equal(asked.length, 2);
  assert.match(asked[0], /^Pay 2 sats for sum \(kavrel_sum\)\?/);
  await client.close();
});

// `kavrel mcp serve --listen` on a free port; resolves with its endpoint.
async function listen(base, token, extraEnv) {
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: tmp,
    KAVREL_BASE_URL: base,
    KAVREL_TOKEN: token,
    KAVREL_STATE_DIR: path.join(tmp, "http-state"),
    KAVREL_TOKEN_FILE: path.join(tmp, "token"),
    // These hosts are given the whole list, however large the catalog.
    KAVREL_MCP_TOOL_MODE: "all",
    ...extraEnv,
  };
  return (await listenMCP(kavrel, env, children)).url;
}

await check("over HTTP: stateless, no session, the yes carried to another instance", async () => {
  const token = await newSession(base, 100);
  const env = { KAVREL_MCP_CONFIRM_ABOVE_SATS: "1" };
  const [first, second] = [await listen(base, token, env), await listen(base, token, env)];
  // Requests alternate between the two instances, as behind a load balancer.
  let turn = 0;
  const fetchEither = (url, init) => fetch(turn++ % 2 === 0 ? first : second, init);
  const client = new sdk.Client(
    { name: "kavrel-stateless-test", version: "1.0.0" },
    { versionNegotiation: { mode: "auto" }, capabilities: { elicitation: { form: {} } } },
  );
  client.setRequestHandler("elicitation/create", async () => ({ action: "accept", content: { approve: true } }));
  await client.connect(new sdk.StreamableHTTPClientTransport(new URL(first), { fetch: fetchEither }));
  assert.equal(client.getNegotiatedProtocolVersion(), "2026-07-28");
  const r = await client.callTool({ name: "kavrel_sum", arguments: { a: 6, b: 7 } });
  assert.equal(r.isError, false, JSON.stringify(r));
  assert.deepEqual(r.structuredContent, { sum: 13 });
  assert.ok(turn >= 3, `${turn} requests`);
  await client.close();
});

console.log(`mcp-sdk stateless: ${checks} checks passed`);
process.exit(0);
