// Loads every tool of `kavrel mcp serve` (stdio) for large real OpenAPI
// documents served by kavrel-sandbox, one catalog endpoint per operation,
// through the agent frameworks hosts are built on, as they load them:
//   - LangChain's MCP adapters (MultiServerMCPClient, its default server-name
//     prefix): every tool loads; each input schema passes the two checks a
//     LangChain tool call makes before it sends anything (LangChain core's
//     JSON Schema validation and the adapters' MCP SDK validator); every tool
//     converts to the OpenAI tool form bindTools sends, its prefixed name a
//     name model APIs accept (^[A-Za-z0-9_-]{1,64}$).
//   - Mastra's MCP client, with a server name of 7 characters: no tool is
//     skipped for its input schema, each tool's id (server name, "_", tool
//     name) is a name model APIs accept, and each input schema validates
//     arguments.
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY, KAVREL_FRAMEWORK_DOCUMENTS
// (the documents, separated by ":"; a document that is missing is skipped with
// a message).
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

import { validate as langchainValidate } from "@cfworker/json-schema";
import { convertToOpenAITool } from "@langchain/core/utils/function_calling";
import { MultiServerMCPClient } from "@langchain/mcp-adapters";
import { MCPClient } from "@mastra/mcp";
import { fromJsonSchema } from "@modelcontextprotocol/client";
import { DefaultJsonSchemaValidator } from "@modelcontextprotocol/client/_shims";
import { catalogOf, startSandbox } from "../support/sandbox.mjs";

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}
const documents = (process.env.KAVREL_FRAMEWORK_DOCUMENTS ?? "").split(":").filter((d) => d !== "");
const modelToolName = /^[A-Za-z0-9_-]{1,64}$/;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-frameworks-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// How a host starts kavrel: `kavrel mcp serve` on stdio.
function server(baseURL) {
  return {
    command: kavrel,
    args: ["mcp", "serve"],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: tmp,
      KAVREL_BASE_URL: baseURL,
      KAVREL_TOKEN: "unused",
      KAVREL_STATE_DIR: path.join(tmp, "state"),
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      // These hosts are given the whole list, however large the catalog.
      KAVREL_MCP_TOOL_MODE: "all",
    },
  };
}

// The problems LangChain finds with its tools, by tool name.
async function langchainProblems(baseURL, expected) {
  const client = new MultiServerMCPClient({ mcpServers: { kavrel: { transport: "stdio", ...server(baseURL) } } });
  const problems = [];
  try {
    const tools = await client.getTools();
    assert.equal(tools.length, expected, "LangChain loads every tool");
    for (const tool of tools) {
      const problem = (what) => problems.push(`${tool.name}: ${what}`);
      if (!modelToolName.test(tool.name)) problem(`name of ${tool.name.length} characters`);
      try {
        langchainValidate({}, tool.schema);
      } catch (e) {
        problem(`LangChain core cannot validate against the schema: ${e.message}`);
      }
      try {
        await fromJsonSchema(tool.schema, new DefaultJsonSchemaValidator())["~standard"].validate({});
      } catch (e) {
        problem(`the adapters' validator cannot compile the schema: ${e.message}`);
      }
      const openai = convertToOpenAITool(tool);
      if (openai.function.name !== tool.name || openai.function.parameters?.type !== "object") {
        problem(`converts to ${JSON.stringify(openai.function).slice(0, 200)}`);
      }
    }
  } finally {
    await client.close();
  }
  return problems;
}

// The problems Mastra finds with its tools.
async function mastraProblems(baseURL, expected) {
  const serverName = "sandbox";  // 7 characters, the longest prefix safe names leave room for
  const client = new MCPClient({ id: `kavrel-${process.pid}`, servers: { [serverName]: server(baseURL) } });
  const problems = [];
  try {
    const tools = await client.listTools();
    const ids = Object.keys(tools);
    if (ids.length !== expected) problems.push(`Mastra loads ${ids.length} of ${expected} tools`);
    for (const [id, tool] of Object.entries(tools)) {
      if (!modelToolName.test(id)) problems.push(`${id}: id of ${id.length} characters`);
      try {
        await tool.inputSchema["~standard"].validate({});
      } catch (e) {
        problems.push(`${id}: the input schema cannot validate arguments: ${e.message}`);
      }
    }
  } finally {
    await client.disconnect();
  }
  return problems;
}

let checks = 0;
for (const file of documents) {
  const label = path.basename(file);
  if (!fs.existsSync(file)) {
    console.log(`mcp-frameworks: ${label}: SKIPPED: ${file} is not there`);
    continue;
  }
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  const endpoints = catalogOf(doc);
  const catalogFile = path.join(tmp, `${label}.catalog.json`);
  fs.writeFileSync(catalogFile, JSON.stringify({ endpoints }));
  const sandbox = await startSandbox(sandboxBinary, ["--catalog", catalogFile, "--openapi", file], children);
  const expected = endpoints.length + 2;  // and kavrel_balance, kavrel_usage

  assert.deepEqual(await langchainProblems(sandbox.url, expected), [], `${label}: LangChain`);
  console.log(`ok - ${label}: ${expected} tools load through LangChain's MCP adapters`);
  assert.deepEqual(await mastraProblems(sandbox.url, expected), [], `${label}: Mastra`);
  console.log(`ok - ${label}: ${expected} tools load through Mastra's MCP client`);
  checks++;
  sandbox.child.kill("SIGTERM");
}
if (checks === 0) console.log("mcp-frameworks: SKIPPED: none of the documents is there");
