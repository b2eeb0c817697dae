// `kavrel mcp serve --listen` as an OAuth resource server, added the way a web
// host adds a remote server by its URL: a real authorization server
// (oidc-provider, with resource indicators and JWT access tokens for kavrel's
// resource) on 127.0.0.1, and the official MCP TypeScript SDK client's OAuth
// support, once with the authorization code and PKCE (registering itself
// dynamically; the person's login and consent driven here through the
// provider's interaction endpoints) and once with client credentials. Each
// finds the metadata from the 401, gets a token, lists the tools and makes a
// paid call against kavrel-sandbox, booked under the token's subject.
//
// Environment: KAVREL_BINARY, KAVREL_SANDBOX_BINARY.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { UnauthorizedError } from "@modelcontextprotocol/sdk/client/auth.js";
import { ClientCredentialsProvider } from "@modelcontextprotocol/sdk/client/auth-extensions.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Provider, { errors } from "oidc-provider";

import { startSandbox } from "../support/sandbox.mjs";

const kavrel = process.env.KAVREL_BINARY;
const sandboxBinary = process.env.KAVREL_SANDBOX_BINARY;
for (const [name, value] of Object.entries({ kavrel, sandboxBinary })) {
  if (!value || !fs.existsSync(value)) throw new Error(`${name} not found: ${value}`);
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kavrel-mcp-oauth-"));
const children = [];
let issuerServer;
process.on("exit", () => {
  for (const c of children) c.kill("SIGKILL");
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A port free on 127.0.0.1 a moment ago: the resource's URL must be known
// before kavrel listens, as behind a proxy it is configured beforehand.
async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, "127.0.0.1", resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// ---- the authorization server ----

const issuerPort = await freePort();
const issuer = `http://127.0.0.1:${issuerPort}`;
const kavrelPort = await freePort();
const resource = `http://127.0.0.1:${kavrelPort}/mcp`;
const ciSecret = crypto.randomBytes(24).toString("hex");

const { privateKey } = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
const signingKey = { ...privateKey.export({ format: "jwk" }), kid: "issuer-key-1", use: "sig", alg: "RS256" };

const provider = new Provider(issuer, {
  clients: [
    {
      client_id: "ci-bot",
      client_secret: ciSecret,
      grant_types: ["client_credentials"],
      redirect_uris: [],
      response_types: [],
      token_endpoint_auth_method: "client_secret_basic",
    },
  ],
  jwks: { keys: [signingKey] },
  // A host registering itself asks for the scope the challenge named.
  scopes: ["openid", "offline_access", "kavrel"],
  ttl: { AccessToken: 600, ClientCredentials: 600, Grant: 600, Interaction: 600, Session: 600 },
  cookies: { keys: [crypto.randomBytes(16).toString("hex")] },
  findAccount: async (ctx, id) => ({ accountId: id, claims: async () => ({ sub: id }) }),
  features: {
    devInteractions: { enabled: true },
    registration: { enabled: true },
    clientCredentials: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => resource,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx, indicator) => {
        if (indicator !== resource) throw new errors.InvalidTarget();
        return {
          scope: "kavrel",
          audience: resource,
          accessTokenTTL: 600,
          accessTokenFormat: "jwt",
          jwt: { sign: { alg: "RS256" } },
        };
      },
    },
  },
});
issuerServer = provider.listen(issuerPort, "127.0.0.1");
await new Promise((resolve) => issuerServer.once("listening", resolve));

// ---- the service and kavrel ----

const sandbox = await startSandbox(sandboxBinary, [], children);
const session = await (
  await fetch(`${sandbox.url}/v1/sessions`, { method: "POST", body: JSON.stringify({ amount_sats: 1000 }) })
).json();
const stateDir = path.join(tmp, "state");
const serverLog = [];
{
  const child = spawn(kavrel, ["mcp", "serve", "--listen", `127.0.0.1:${kavrelPort}`], {
    env: {
      HOME: tmp,
      PATH: "/usr/bin:/bin",
      KAVREL_BASE_URL: sandbox.url,
      KAVREL_TOKEN: session.token,
      KAVREL_STATE_DIR: stateDir,
      KAVREL_TOKEN_FILE: path.join(tmp, "token"),
      KAVREL_DAILY_BUDGET_SATS: "1000",
      KAVREL_MCP_OAUTH_ISSUER: issuer,
      KAVREL_MCP_PUBLIC_URL: resource,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  children.push(child);
  const lines = readline.createInterface({ input: child.stderr });
  await new Promise((resolve, reject) => {
    lines.on("line", (l) => {
      serverLog.push(l);
      if (l.includes("listening on")) resolve();
    });
    child.once("exit", (code) => reject(new Error(`kavrel exited with ${code}: ${serverLog.join("\n")}`)));
  });
}

async function logHas(needle) {
  for (let i = 0; i < 200 && !serverLog.some((l) => l.includes(needle)); i++) await new Promise((r) => setTimeout(r, 25));
  return serverLog.some((l) => l.includes(needle));
}

async function paidRequests() {
  const seen = await (await fetch(`${sandbox.url}/_sandbox/requests`)).json();
  return seen.filter((r) => r.path === "/api/echo").length;
}

let checks = 0;
async function check(name, fn) {
  try {
    await fn();
    checks++;
    console.log(`ok - ${name}`);
  } catch (err) {
    console.error(`not ok - ${name}\n${err.stack}\nkavrel:\n${serverLog.join("\n")}`);
    process.exit(1);
  }
}

// A cookie jar for the person's browser.
class Browser {
  cookies = new Map();
  async go(url, init = {}) {
    const headers = { ...(init.headers ?? {}) };
    if (this.cookies.size) headers.Cookie = [...this.cookies].map(([k, v]) => `${k}=${v}`).join("; ");
    const res = await fetch(url, { ...init, headers, redirect: "manual" });
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(";");
      const eq = pair.indexOf("=");
      this.cookies.set(pair.slice(0, eq), pair.slice(eq + 1));
    }
    return res;
  }
}

// The host's side of the authorization code flow: where the SDK sends the
// person, and what comes back to the redirect URI.
class HostProvider {
  redirectUrl = "http://127.0.0.1:9/callback";
  clientMetadata = {
    client_name: "kavrel OAuth test host",
    redirect_uris: [this.redirectUrl],
    grant_types: ["authorization_code"],
    response_types: ["code"],
    token_endpoint_auth_method: "none",
  };
  clientInformation() {
    return this.info;
  }
  saveClientInformation(info) {
    this.info = info;
  }
  tokens() {
    return this.saved;
  }
  saveTokens(tokens) {
    this.saved = tokens;
  }
  redirectToAuthorization(url) {
    this.authorizationURL = url;
  }
  saveCodeVerifier(v) {
    this.verifier = v;
  }
  codeVerifier() {
    return this.verifier;
  }
}

// Logs in as `login` and consents, through the provider's interaction
// endpoints; resolves with the code the redirect URI receives.
async function authorize(url, login, redirectUrl) {
  const browser = new Browser();
  let res = await browser.go(url);
  for (let hop = 0; hop < 20; hop++) {
    if (res.status >= 300 && res.status < 400) {
      const next = new URL(res.headers.get("location"), issuer);
      if (next.href.startsWith(redirectUrl)) {
        assert.equal(next.searchParams.get("error"), null, next.href);
        return next.searchParams.get("code");
      }
      res = await browser.go(next);
      continue;
    }
    const html = await res.text();
    assert.equal(res.status, 200, html);
    const action = html.match(/<form[^>]*action="([^"]+)"/)?.[1];
    assert.ok(action, html);
    const form = html.includes('name="login"')
      ? new URLSearchParams({ prompt: "login", login, password: "any" })
      : new URLSearchParams({ prompt: "consent" });
    res = await browser.go(new URL(action, issuer), {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: form.toString(),
    });
  }
  throw new Error("the authorization never came back to the redirect URI");
}

await check("a request without a token is told where the resource's metadata is", async () => {
  const res = await fetch(resource, {
    method: "POST",
    headers: { "Content-Type": "application/json", Accept: "application/json, text/event-stream" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list" }),
  });
  assert.equal(res.status, 401);
  const metadataURL = `http://127.0.0.1:${kavrelPort}/.well-known/oauth-protected-resource/mcp`;
  assert.equal(res.headers.get("www-authenticate"), `Bearer resource_metadata="${metadataURL}", scope="kavrel"`);
  const metadata = await (await fetch(metadataURL)).json();
  assert.deepEqual(metadata, {
    resource,
    authorization_servers: [issuer],
    scopes_supported: ["kavrel"],
    bearer_methods_supported: ["header"],
  });
});

await check("authorization code with PKCE: discovery, registration, consent, a paid call as the person", async () => {
  const host = new HostProvider();
  const first = new StreamableHTTPClientTransport(new URL(resource), { authProvider: host });
  await assert.rejects(new Client({ name: "web-host", version: "1.0.0" }).connect(first), UnauthorizedError);
  assert.ok(host.authorizationURL, "the SDK sent the person to the authorization server");
  const asked = host.authorizationURL.searchParams;
  assert.equal(asked.get("resource"), resource);
  assert.equal(asked.get("code_challenge_method"), "S256");
  assert.match(asked.get("scope") ?? "", /\bkavrel\b/);
  assert.ok(host.info?.client_id, "registered dynamically");

  const code = await authorize(host.authorizationURL, "alice", host.redirectUrl);
  await first.finishAuth(code);
  const token = host.saved.access_token;
  const [, payload] = token.split(".");
  const claims = JSON.parse(Buffer.from(payload, "base64url").toString());
  assert.equal(claims.sub, "alice");
  assert.equal(claims.aud, resource);

  const before = await paidRequests();
  const client = new Client({ name: "web-host", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(resource), { authProvider: host }));
  const { tools } = await client.listTools();
  assert.ok(tools.some((t) => t.name === "kavrel_echo"), JSON.stringify(tools.map((t) => t.name)));
  const result = await client.callTool({ name: "kavrel_echo", arguments: { n: 1 } });
  assert.ok(!result.isError, JSON.stringify(result));
  assert.equal(await paidRequests(), before + 1);
  assert.ok(await logHas("tool=kavrel_echo"), serverLog.join("\n"));
  assert.ok(await logHas("client=alice"), serverLog.join("\n"));
  await client.close();
});

await check("client credentials: a program's token, a paid call as that client", async () => {
  const bot = new ClientCredentialsProvider({
    clientId: "ci-bot",
    clientSecret: ciSecret,
    scope: "kavrel",
    expectedIssuer: issuer,
  });
  const before = await paidRequests();
  const client = new Client({ name: "ci", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(resource), { authProvider: bot }));
  const result = await client.callTool({ name: "kavrel_echo", arguments: { n: 2 } });
  assert.ok(!result.isError, JSON.stringify(result));
  assert.equal(await paidRequests(), before + 1);
  assert.ok(await logHas("client=ci-bot"), serverLog.join("\n"));
  await client.close();
});

await check("the journal books each call under the identity that made it", async () => {
  const lines = fs
    .readdirSync(stateDir)
    .filter((f) => /^calls-.*\.jsonl$/.test(f))
    .flatMap((f) => fs.readFileSync(path.join(stateDir, f), "utf8").trim().split("\n"))
    .map((l) => JSON.parse(l));
  // The booking names the caller; the last line of a call tells its outcome.
  const calls = new Map();
  for (const l of lines) calls.set(l.call_id, { ...calls.get(l.call_id), ...l });
  const succeeded = [...calls.values()].filter((c) => c.outcome === "succeeded").map((c) => c.mcp_client);
  assert.deepEqual(succeeded, ["alice", "ci-bot"], JSON.stringify(lines));
});

issuerServer.close();
console.log(`mcp-oauth: ${checks} checks passed`);
process.exit(0);
