// The peer of scripts/bench-mcp-http: the least an MCP server on the official
// TypeScript SDK does to serve the same free tool over Streamable HTTP. One
// StreamableHTTPServerTransport per request without sessions (the SDK's stateless
// pattern), on node's http server. Its tool makes the same exchanges with the
// service as one kavrel tool call (the catalog twice, then the tool with the
// bearer token) over kept-alive connections; it keeps no ledger.
//
//   node peer.mjs BASE_URL TOKEN TOOL_PATH [CATALOG_GETS]
// prints "listening on http://127.0.0.1:PORT/mcp" once ready. CATALOG_GETS
// (default 2) is how many catalog requests each call makes before the tool's:
// 0 tells what they cost.
import http from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const [base, token, toolPath, catalogArg] = process.argv.slice(2);
const catalogGets = catalogArg === undefined ? 2 : Number(catalogArg);
const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });

function get(path, headers = {}) {
  return new Promise((resolve, reject) => {
    http
      .get(`${base}${path}`, { agent, headers: { Accept: "application/json", ...headers } }, (res) => {
        let body = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (body += d));
        res.on("end", () => (res.statusCode === 200 ? resolve(body) : reject(new Error(`HTTP ${res.statusCode}`))));
      })
      .on("error", reject);
  });
}

function newServer() {
  const server = new McpServer({ name: "peer", version: "1.0.0" });
  server.registerTool("kavrel_ping", { description: "Liveness check." }, async () => {
    for (let i = 0; i < catalogGets; i++) await get("/v1/catalog");
    const body = await get(toolPath, { Authorization: `Bearer ${token}` });
    return { content: [{ type: "text", text: body.trim() }], structuredContent: JSON.parse(body) };
  });
  return server;
}

const httpServer = http.createServer(async (req, res) => {
  if (req.url !== "/mcp" || req.method !== "POST") {
    res.writeHead(405).end();
    return;
  }
  let raw = "";
  req.setEncoding("utf8");
  for await (const chunk of req) raw += chunk;
  const server = newServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, JSON.parse(raw));
});
httpServer.keepAliveTimeout = 60000;
httpServer.listen(0, "127.0.0.1", () => {
  console.log(`listening on http://127.0.0.1:${httpServer.address().port}/mcp`);
});
