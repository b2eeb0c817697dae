// Discover mode as agent hosts meet it, against kavrel-sandbox serving the
// OpenAI document (290 tools, more than KAVREL_MCP_MAX_TOOLS): the official MCP
// SDK client and the OpenAI Agents SDK (driven by a scripted model of the test,
// no network) find, describe and call a paid tool; the spending rules give the
// same answer through kavrel_call_tool as through tools/call (one table, both
// ways); hidden tools are never found, described or called; the whole list
// pages with KAVREL_MCP_PAGE_SIZE; discover mode also over Streamable HTTP.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY, KAVREL_OPENAPI_FIXTURE.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { ElicitRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { Agent, MCPServerStdio, Runner, Usage, setTracingDisabled } from "@openai/agents";
import { catalogOf, listenMCP, startSandbox } from "../support/sandbox.mjs";

// Nothing leaves the machine: no traces are exported.
setTracingDisabled(true);
const kavrel = process.env.KAVREL_BINARY;
const doc = JSON.parse(fs.readFileSync(process.env.KAVREL_OPENAPI_FIXTURE, "utf8"));
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-discover-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Prices: moderations 5, embeddings 30 (above the per-call limit of 25), the rest 1.
const endpoints = catalogOf(doc).map((e) => ({
  ...e,
  cost_sats: e.path === "/moderations" ? 5 : e.path === "/embeddings" ? 30 : 1,
}));
const catalogFile = path.join(tmp, "catalog.json");
fs.writeFileSync(catalogFile, JSON.stringify({ endpoints }));
const { url: base } = await startSandbox(process.env.KAVREL_SANDBOX_BINARY,
  ["--catalog", catalogFile, "--openapi", process.env.KAVREL_OPENAPI_FIXTURE], children);
const token = "discover-token";

async function fetchJSON(url, init = {}) {
  const res = await fetch(url, { ...init, headers: { "Content-Type": "application/json" } });
  assert.ok(res.ok, `${init.method ?? "GET"} ${url}: HTTP ${res.status}`);
  return res.json();
}
async function reset() {
  await fetchJSON(`${base}/_sandbox/reset`, { method: "POST", body: "{}" });
  await fetchJSON(`${base}/_sandbox/sessions`, { method: "POST", body: JSON.stringify({ token, balance: 1000 }) });
}
const seen = async (p) => (await fetchJSON(`${base}/_sandbox/requests`)).filter((r) => r.path === p).length;

let states = 0;
function serverEnv(extra = {}) {
  return {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: tmp,
    KAVREL_BASE_URL: base,
    KAVREL_TOKEN: token,
    KAVREL_STATE_DIR: path.join(tmp, `state-${++states}`),
    KAVREL_TOKEN_FILE: path.join(tmp, "token"),
    KAVREL_MAX_CALL_SATS: "25",
    KAVREL_DAILY_BUDGET_SATS: "100",
    ...extra,
  };
}

// A fresh `kavrel mcp serve` with the SDK client; `answer` (accept/decline) declares elicitation.
async function connect(extra = {}, answer = undefined) {
  const client = new Client({ name: "discover-test", version: "1.0.0" },
    { capabilities: answer ? { elicitation: {} } : {} });
  if (answer) client.setRequestHandler(ElicitRequestSchema, async () => ({ action: answer, content: answer === "accept" ? { approve: true } : undefined }));
  await client.connect(new StdioClientTransport({ command: kavrel, args: ["mcp", "serve"], env: serverEnv(extra), stderr: "ignore" }));
  return client;
}
const structured = (r) => r.structuredContent ?? JSON.parse(r.content[0].text);

// 1. The short list, then find, describe and call a paid tool.
{
  await reset();
  const client = await connect();
  const list = await client.listTools();
  assert.deepEqual(list.tools.map((t) => t.name),
    ["kavrel_balance", "kavrel_call_tool", "kavrel_describe_tool", "kavrel_search_tools", "kavrel_usage"]);
  assert.ok(JSON.stringify(list).length <= 4096, "the discover list fits in 4 KiB");
  const call = list.tools.find((t) => t.name === "kavrel_call_tool");
  assert.equal(call.annotations.readOnlyHint, false);
  assert.equal(call.annotations.openWorldHint, true);

  const found = structured(await client.callTool({ name: "kavrel_search_tools", arguments: { query: "moderate harmful text", limit: 5 } }));
  assert.ok(found.tools.length > 0 && found.tools.length <= 5);
  const moderation = found.tools.find((t) => t.name === "kavrel_moderations");
  assert.ok(moderation, JSON.stringify(found));
  assert.deepEqual([moderation.method, moderation.cost_sats], ["POST", 5]);

  const described = structured(await client.callTool({ name: "kavrel_describe_tool", arguments: { name: "kavrel_moderations" } }));
  assert.equal(described.cost_sats, 5);
  assert.ok(described.inputSchema.properties.input, JSON.stringify(described.inputSchema));
  assert.ok(described.inputSchema.required.includes("input"));

  const paid = await client.callTool({ name: "kavrel_call_tool", arguments: { name: "kavrel_moderations", arguments: { input: "hello" } } });
  assert.equal(paid.isError, false, JSON.stringify(paid));
  assert.equal(paid._meta["com.kavrel/charged_sats"], 5);
  assert.equal(await seen("/moderations"), 1);

  // Every tool in catalog order, a page at a time.
  const names = [];
  let cursor;
  do {
    const page = structured(await client.callTool({ name: "kavrel_search_tools", arguments: { query: "", limit: 50, ...(cursor ? { cursor } : {}) } }));
    names.push(...page.tools.map((t) => t.name));
    cursor = page.next_cursor;
  } while (cursor);
  assert.equal(names.length, endpoints.length + 2);
  assert.deepEqual(names.slice(0, 2), ["kavrel_balance", "kavrel_usage"]);
  await client.close();
}

// 2. The spending rules, through tools/call and through kavrel_call_tool alike.
{
  const cases = [
    { label: "a paid call", env: {}, tool: "kavrel_moderations", charged: 5, sent: 1 },
    { label: "above the per-call limit", env: {}, tool: "kavrel_embeddings", error: /25/, sent: 0 },
    { label: "the daily budget spent", env: { KAVREL_DAILY_BUDGET_SATS: "4" }, tool: "kavrel_moderations", error: /budget/, sent: 0 },
    { label: "the tool's cap", env: { KAVREL_TOOL_BUDGETS: "kavrel_moderations=4" }, tool: "kavrel_moderations", error: /moderations/, sent: 0 },
    { label: "a person's yes", env: { KAVREL_MCP_CONFIRM_ABOVE_SATS: "1" }, answer: "accept", tool: "kavrel_moderations", charged: 5, sent: 1 },
    { label: "a person's no", env: { KAVREL_MCP_CONFIRM_ABOVE_SATS: "1" }, answer: "decline", tool: "kavrel_moderations", error: /declin|approv/i, sent: 0 },
    { label: "a hidden tool", env: { KAVREL_MCP_TOOLS: "kavrel_files*" }, tool: "kavrel_moderations", error: /unknown Kavrel tool/, sent: 0 },
  ];
  for (const c of cases) {
    const results = [];
    for (const way of ["tools/call", "kavrel_call_tool"]) {
      await reset();
      const client = await connect({ KAVREL_MCP_TOOL_MODE: "discover", ...c.env }, c.answer);
      const args = { input: "hello" };
      const r = way === "tools/call"
        ? await client.callTool({ name: c.tool, arguments: args })
        : await client.callTool({ name: "kavrel_call_tool", arguments: { name: c.tool, arguments: args } });
      const label = `${c.label} through ${way}: ${JSON.stringify(r)}`;
      if (c.error) {
        assert.equal(r.isError, true, label);
        assert.match(r.content[0].text, c.error, label);
      } else {
        assert.equal(r.isError, false, label);
        assert.equal(r._meta["com.kavrel/charged_sats"], c.charged, label);
      }
      assert.equal(await seen(c.tool === "kavrel_embeddings" ? "/embeddings" : "/moderations"), c.sent, label);
      results.push({ isError: r.isError, text: c.error ? r.content[0].text : undefined, charged: r._meta["com.kavrel/charged_sats"] });
      await client.close();
    }
    assert.deepEqual(results[1], results[0], c.label);
  }
}

// 3. Hidden tools are never found, described or called.
{
  await reset();
  const client = await connect({ KAVREL_MCP_TOOL_MODE: "discover", KAVREL_MCP_TOOLS: "kavrel_files*" });
  const found = structured(await client.callTool({ name: "kavrel_search_tools", arguments: { query: "moderation", limit: 50 } }));
  assert.ok(found.tools.every((t) => t.name.startsWith("kavrel_files")), JSON.stringify(found));
  const all = structured(await client.callTool({ name: "kavrel_search_tools", arguments: { query: "", limit: 50 } }));
  assert.ok(all.tools.length > 0 && all.tools.every((t) => t.name.startsWith("kavrel_files")));
  const described = await client.callTool({ name: "kavrel_describe_tool", arguments: { name: "kavrel_moderations" } });
  assert.equal(described.isError, true);
  assert.equal(described.content[0].text, 'unknown Kavrel tool "kavrel_moderations"');
  await client.close();
}

// 4. The whole list, a page at a time.
{
  const client = await connect({ KAVREL_MCP_TOOL_MODE: "all", KAVREL_MCP_PAGE_SIZE: "50" });
  const names = [];
  let cursor;
  let pages = 0;
  do {
    const page = await client.listTools(cursor ? { cursor } : {});
    assert.ok(page.tools.length <= 50);
    names.push(...page.tools.map((t) => t.name));
    cursor = page.nextCursor;
    pages++;
  } while (cursor);
  assert.equal(pages, Math.ceil((endpoints.length + 2) / 50));
  assert.equal(new Set(names).size, endpoints.length + 2);
  await assert.rejects(client.listTools({ cursor: "7.0000000000000000" }), /invalid cursor/);
  await client.close();
}

// 5. The OpenAI Agents SDK, its model scripted: search, describe, then call.
{
  await reset();
  class ScriptedModel {
    constructor() { this.turn = 0; }
    async getResponse(request) {
      const said = JSON.stringify(request.input);
      const step = this.turn++;
      const call = (name, args) => ({
        usage: new Usage(),
        responseId: `r${step}`,
        output: [{ type: "function_call", id: `fc${step}`, callId: `c${step}`, name, arguments: JSON.stringify(args), status: "completed" }],
      });
      if (step === 0) return call("kavrel_search_tools", { query: "check a text for harmful content", limit: 5 });
      if (step === 1) {
        assert.match(said, /kavrel_moderations/);
        return call("kavrel_describe_tool", { name: "kavrel_moderations" });
      }
      if (step === 2) {
        assert.match(said, /cost_sats/);
        return call("kavrel_call_tool", { name: "kavrel_moderations", arguments: { input: "is this fine?" } });
      }
      return {
        usage: new Usage(),
        responseId: `r${step}`,
        output: [{ type: "message", id: "m", role: "assistant", status: "completed", content: [{ type: "output_text", text: said.includes("is this fine?") ? "answered" : "no answer" }] }],
      };
    }
    async *getStreamedResponse() { throw new Error("not streamed"); }
  }
  const server = new MCPServerStdio({ name: "kavrel", command: kavrel, args: ["mcp", "serve"], env: serverEnv() });
  await server.connect();
  try {
    const agent = new Agent({ name: "shopper", instructions: "Use Kavrel tools.", model: "scripted", mcpServers: [server] });
    const model = new ScriptedModel();
    const runner = new Runner({ modelProvider: { getModel: async () => model } });
    const result = await runner.run(agent, "Is 'is this fine?' harmful?", { maxTurns: 6 });
    assert.equal(result.finalOutput, "answered");
    assert.equal(model.turn, 4);
  } finally {
    await server.close();
  }
  assert.equal(await seen("/moderations"), 1);
}

// 6. The same over Streamable HTTP (`mcp serve --listen`).
{
  await reset();
  const { url } = await listenMCP(kavrel, serverEnv(), children);
  const client = new Client({ name: "discover-http", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  const list = await client.listTools();
  assert.ok(list.tools.some((t) => t.name === "kavrel_search_tools"));
  const found = structured(await client.callTool({ name: "kavrel_search_tools", arguments: { query: "moderate harmful text" } }));
  assert.ok(found.tools.some((t) => t.name === "kavrel_moderations"), JSON.stringify(found));
  const paid = await client.callTool({ name: "kavrel_call_tool", arguments: { name: "kavrel_moderations", arguments: { input: "hi" } } });
  assert.equal(paid.isError, false, JSON.stringify(paid));
  assert.equal(paid._meta["com.kavrel/charged_sats"], 5);
  assert.equal(await seen("/moderations"), 1);
  await client.close();
}

console.log("mcp-discover: ok");
// The sandbox, and what the SDKs keep open, would hold the process: end it.
process.exit(0);
