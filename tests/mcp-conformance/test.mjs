// Runs the MCP conformance suite's server scenarios against `kavrel mcp serve
// --listen` serving kavrel-sandbox, both on 127.0.0.1: once at 2025-11-25 (the
// initialize handshake) and once at 2026-07-28 (stateless requests). Each run
// must match its expected-failures file exactly: a check that fails without
// being listed fails the test, and so does a listed check that passes. Then no
// paid tool may have been called: the suite's probes (unknown tools, malformed
// requests, the free built-ins) reserve, send and spend nothing.
//
// The suite reaches a server by URL only, so standard input and output are
// left to the other host tests.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const suite = path.join(here, "node_modules/@modelcontextprotocol/conformance/dist/index.js");
const revisions = ["2025-11-25", "2026-07-28"];

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary, suite })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-conformance-"));
const children = [];
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// Starts `command` and resolves with the first match of `pattern` in the lines
// it writes to `stream`.
function startAndRead(command, args, options, stream, pattern) {
  const child = spawn(command, args, options);
  children.push(child);
  const lines = readline.createInterface({ input: child[stream] });
  return new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      const m = line.match(pattern);
      if (m) resolve(m[1]);
    });
    child.once("exit", (code) => reject(new Error(`${path.basename(command)} exited with ${code}`)));
  });
}

async function fetchJSON(url, init = {}) {
  const res = await fetch(url, { ...init, headers: { "Content-Type": "application/json" } });
  assert.ok(res.ok, `${init.method ?? "GET"} ${url}: HTTP ${res.status}`);
  return res.json();
}

const base = await startAndRead(sandboxBinary, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] }, "stdout",
  /^(http:\/\/127\.0\.0\.1:\d+)$/);
const token = "conformance-token";
await fetchJSON(`${base}/_sandbox/sessions`, { method: "POST", body: JSON.stringify({ token, balance: 100 }) });

const url = await startAndRead(kavrel, ["mcp", "serve", "--listen", "127.0.0.1:0"], {
  stdio: ["ignore", "inherit", "pipe"],
  env: {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: tmp,
    KAVREL_BASE_URL: base,
    KAVREL_TOKEN: token,
    KAVREL_STATE_DIR: path.join(tmp, "state"),
    KAVREL_TOKEN_FILE: path.join(tmp, "token"),
    KAVREL_MAX_CALL_SATS: "25",
    KAVREL_DAILY_BUDGET_SATS: "100",
  },
}, "stderr", /^kavrel MCP HTTP listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)$/);

// The entries the suite names under `heading` ("scenario" or
// "scenario:check", one a line after "  ✗ " or "  ✓ ").
function entriesUnder(out, heading) {
  const at = out.indexOf(heading);
  if (at < 0) return [];
  const entries = [];
  for (const line of out.slice(at).split("\n").slice(1)) {
    const m = line.match(/^ {2}[✗✓] (\S+)$/);
    if (!m) break;
    entries.push(m[1]);
  }
  return entries;
}

// One run of the suite; resolves with its exit status, having printed its
// summary (and, when it failed, what it found of each check it did not expect).
function runSuite(revision) {
  const results = path.join(tmp, `results-${revision}`);
  const args = ["--import", path.join(here, "node20.mjs"), suite, "server", "--url", url, "--suite", "all",
    "--spec-version", revision, "--expected-failures", path.join(here, `expected-failures-${revision}.yml`),
    "-o", results];
  const child = spawn(process.execPath, args, { cwd: tmp, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  child.stderr.on("data", (d) => (out += d));
  return new Promise((resolve) => {
    child.once("exit", (code) => {
      const summary = out.indexOf("=== SUMMARY ===");
      console.log(`--- conformance at ${revision}\n${summary >= 0 ? out.slice(summary) : out}`);
      const unexpected = entriesUnder(out, "Unexpected failures (not in baseline):");
      if (unexpected.length > 0 && fs.existsSync(results)) {
        const dirs = fs.readdirSync(results).sort();
        for (const entry of unexpected) {
          const [scenario, check] = entry.split(":");
          const dir = dirs.find((d) => new RegExp(`^server-${scenario}-\\d{4}-`).test(d));
          if (!dir) continue;
          for (const c of JSON.parse(fs.readFileSync(path.join(results, dir, "checks.json"), "utf8"))) {
            if ((c.status === "FAILURE" || c.status === "WARNING") && (!check || c.id === check))
              console.log(`${scenario}: ${c.id} ${c.status}: ${c.errorMessage ?? ""}\n  ${JSON.stringify(c.details ?? {}).slice(0, 2000)}`);
          }
        }
      }
      resolve(code);
    });
  });
}

let failed = 0;
for (const revision of revisions) {
  const code = await runSuite(revision);
  console.log(`${code === 0 ? "ok" : "not ok"} - conformance at ${revision} matches expected-failures-${revision}.yml`);
  if (code !== 0) failed++;
}

const paid = (await fetchJSON(`${base}/_sandbox/requests`)).filter((r) => r.path.startsWith("/api/"));
assert.deepEqual(paid.map((r) => `${r.method} ${r.path}`), [], "the suite's probes reached a paid tool");
assert.equal((await fetchJSON(`${base}/_sandbox/sessions`))[token], 100);
console.log("ok - no paid tool was called, and the balance is whole");

console.log(`${revisions.length + 1 - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
