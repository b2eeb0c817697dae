// Lists the tools of `kavrel mcp serve` (stdio) for large real OpenAPI documents
// served by kavrel-sandbox, one catalog endpoint per operation, and compiles
// every input schema as hosts that validate tool arguments do: Ajv in its JSON
// Schema 2020-12 mode with strict mode on. Sessions of 2025-03-26 and later, and
// stateless requests of 2026-07-28, must get schemas that all compile; a
// 2024-11-05 session gets the document's own schemas copied as they are, which
// is only counted.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY, KAVREL_SCHEMA_DOCUMENTS
// (the documents, separated by ":"; a document that is missing is skipped with
// a message). With KAVREL_SCHEMA_REPORT=1 nothing is asserted: the counts of
// schemas that fail, by document and protocol version, and the tool list's
// bytes are printed; with KAVREL_SCHEMA_REPORT=bytes only the bytes, nothing
// compiled. KAVREL_SCHEMA_VERSIONS (separated by ",") narrows the versions.
// KAVREL_SCHEMA_SAVE names a directory that receives each raw tools/list answer
// line as DOCUMENT-VERSION.jsonl, for comparing two builds byte for byte.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import Ajv2020 from "ajv/dist/2020.js";
import { catalogOf, startSandbox } from "../support/sandbox.mjs";

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}
const bytesOnly = process.env.KAVREL_SCHEMA_REPORT === "bytes";
const saveDir = process.env.KAVREL_SCHEMA_SAVE;
const reportOnly = process.env.KAVREL_SCHEMA_REPORT === "1" || bytesOnly;
const statelessVersion = "2026-07-28";
const allVersions = ["2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", statelessVersion];
const versions = (process.env.KAVREL_SCHEMA_VERSIONS ?? allVersions.join(",")).split(",").filter((v) => v !== "");
for (const v of versions) {
  if (!allVersions.includes(v)) {
    console.error(`mcp-schema: KAVREL_SCHEMA_VERSIONS: unknown version ${v}`);
    process.exit(1);
  }
}
const documents = (process.env.KAVREL_SCHEMA_DOCUMENTS ?? "").split(":").filter((d) => d !== "");

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-schema-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The raw tools/list answer of a fresh `kavrel mcp serve` session of `version`;
// for the stateless revision, of one request naming it in params._meta.
async function toolList(baseURL, version) {
  const child = spawn(kavrel, ["mcp", "serve"], {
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
    stdio: ["pipe", "pipe", "pipe"],
  });
  children.push(child);
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const answers = new Map();
  const lines = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
  const waiting = new Map();
  lines.on("line", (line) => {
    const msg = JSON.parse(line);
    answers.set(msg.id, line);
    waiting.get(msg.id)?.();
  });
  const ask = (id, method, params) =>
    new Promise((resolve, reject) => {
      waiting.set(id, () => resolve(answers.get(id)));
      child.once("exit", (code) => reject(new Error(`kavrel exited with ${code}: ${stderr}`)));
      child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id, method, params }) + "\n");
    });
  const clientInfo = { name: "kavrel-schema-test", version: "1.0.0" };
  let params = {};
  if (version === statelessVersion) {
    params = {
      _meta: {
        "io.modelcontextprotocol/protocolVersion": version,
        "io.modelcontextprotocol/clientCapabilities": {},
        "io.modelcontextprotocol/clientInfo": clientInfo,
      },
    };
  } else {
    await ask(1, "initialize", { protocolVersion: version, capabilities: {}, clientInfo });
    child.stdin.write(JSON.stringify({ jsonrpc: "2.0", method: "notifications/initialized" }) + "\n");
  }
  const line = await ask(2, "tools/list", params);
  child.stdin.end();
  await new Promise((resolve) => child.once("close", resolve));
  const msg = JSON.parse(line);
  assert.equal(msg.error, undefined, JSON.stringify(msg.error));
  // The bytes of the result member as sent: the line less the envelope.
  const bytes = Buffer.byteLength(line) - Buffer.byteLength(JSON.stringify({ jsonrpc: "2.0", id: 2, result: {} })) + 2;
  return { tools: msg.result.tools, bytes, line };
}

// The schemas that do not compile under `options`, with Ajv's message.
function failures(tools, options) {
  const failed = [];
  for (const t of tools) {
    const ajv = new Ajv2020(options);
    try {
      ajv.compile(t.inputSchema);
    } catch (e) {
      failed.push({ name: t.name, message: e.message });
    }
  }
  return failed;
}

// What hosts configure: formats are annotations (Ajv without ajv-formats would
// otherwise refuse every "format" it does not know, however valid).
const lax = { strict: false, validateFormats: false };
const strict = { strict: true, validateFormats: false };

let checks = 0;
for (const file of documents) {
  const label = path.basename(file);
  if (!fs.existsSync(file)) {
    console.log(`mcp-schema: ${label}: SKIPPED: ${file} is not there`);
    continue;
  }
  const doc = JSON.parse(fs.readFileSync(file, "utf8"));
  const endpoints = catalogOf(doc);
  const catalogFile = path.join(tmp, `${label}.catalog.json`);
  fs.writeFileSync(catalogFile, JSON.stringify({ endpoints }));
  const sandbox = await startSandbox(sandboxBinary, ["--catalog", catalogFile, "--openapi", file], children);

  for (const version of versions) {
    const { tools, bytes, line } = await toolList(sandbox.url, version);
    if (saveDir) fs.writeFileSync(path.join(saveDir, `${label}-${version}.jsonl`), line + "\n");
    assert.equal(tools.length, endpoints.length + 2, `${label} ${version}`);
    if (bytesOnly) {
      console.log(`${label} ${version}: ${tools.length} tools, ${bytes} bytes`);
      continue;
    }
    if (!reportOnly && version === "2024-11-05") continue;
    const strictFailed = failures(tools, strict);
    if (reportOnly) {
      const laxFailed = failures(tools, lax);
      console.log(`${label} ${version}: ${tools.length} tools, ${bytes} bytes; ` +
        `${laxFailed.length} fail to compile, ${strictFailed.length} in strict mode`);
      if (process.env.KAVREL_SCHEMA_REPORT_ERRORS === "1") {
        for (const f of strictFailed) console.log(`  ${f.name}: ${f.message}`);
      }
      continue;
    }
    assert.deepEqual(strictFailed, [], `${label} ${version}: every input schema compiles in strict mode`);
    for (const t of tools) assert.equal(t.inputSchema.type, "object", `${label} ${version} ${t.name}`);
    console.log(`ok - ${label} ${version}: ${tools.length} input schemas compile in strict mode (${bytes} bytes)`);
    checks++;
  }
  sandbox.child.kill("SIGTERM");
}
if (!reportOnly && checks === 0) console.log("mcp-schema: SKIPPED: none of the documents is there");
