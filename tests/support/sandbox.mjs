// What the Node.js host tests that serve a whole OpenAPI document share: the
// sandbox started on a free port of 127.0.0.1, and a catalog of one endpoint per
// operation of the document. Node's own modules only, so any test folder may
// import it whatever it installed.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import readline from "node:readline";

// Starts `binary` (kavrel-sandbox) with `args` on a free port, adds the child to
// `children` (the caller kills them on exit), and resolves with its base URL.
export async function startSandbox(binary, args, children) {
  const child = spawn(binary, ["--port", "0", ...args], { stdio: ["ignore", "pipe", "inherit"] });
  children.push(child);
  const lines = readline.createInterface({ input: child.stdout });
  const url = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`kavrel-sandbox exited with ${code}`)));
  });
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+$/);
  return { url, child };
}

// One endpoint per operation of the document, each costing 1 sat.
export function catalogOf(doc) {
  const endpoints = [];
  for (const [p, item] of Object.entries(doc.paths ?? {})) {
    for (const [m, op] of Object.entries(item)) {
      if (["get", "post", "put", "patch", "delete"].includes(m)) {
        endpoints.push({ path: p, method: m.toUpperCase(), cost_sats: 1, description: op.summary ?? "" });
      }
    }
  }
  return endpoints;
}

// Starts `kavrel mcp serve --listen 127.0.0.1:0` with exactly `env`, adds the
// child to `children`, and resolves with the endpoint it prints and the child.
export async function listenMCP(kavrel, env, children) {
  const child = spawn(kavrel, ["mcp", "serve", "--listen", "127.0.0.1:0"], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  const lines = readline.createInterface({ input: child.stderr });
  const line = await new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`kavrel mcp serve --listen exited with ${code}`)));
  });
  const m = line.match(/listening on (http:\/\/127\.0\.0\.1:\d+\/mcp)$/);
  assert.ok(m, line);
  return { url: m[1], child };
}
