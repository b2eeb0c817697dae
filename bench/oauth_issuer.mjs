// An OAuth authorization server's documents for the benchmarks, on a free port
// of 127.0.0.1: its metadata (RFC 8414) and its key set, whose fetches it
// counts, and access tokens (RFC 9068 JWTs, RS256) minted on request. Node's
// own modules only.
//
//   node oauth_issuer.mjs        prints "issuer http://127.0.0.1:PORT", then serves:
//   GET  /.well-known/oauth-authorization-server
//   GET  /jwks                   every key made so far (counted)
//   GET  /_token?sub=S&aud=A     a token for S and the resource A, by the newest key
//   POST /_rotate                a new newest key (the old ones stay in the set)
//   GET  /_fetches               how many times /jwks was fetched
import crypto from "node:crypto";
import http from "node:http";

const keys = [];
let fetches = 0;
function rotate() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync("rsa", { modulusLength: 2048 });
  keys.push({ kid: `bench-key-${keys.length + 1}`, privateKey, jwk: publicKey.export({ format: "jwk" }) });
}
rotate();

const b64 = (v) => Buffer.from(typeof v === "string" ? v : JSON.stringify(v)).toString("base64url");
let issuer = "";
function token(sub, aud) {
  const key = keys[keys.length - 1];
  const now = Math.floor(Date.now() / 1000);
  const input = `${b64({ alg: "RS256", typ: "at+jwt", kid: key.kid })}.${b64({
    iss: issuer, sub, aud, client_id: "bench", scope: "kavrel", iat: now, exp: now + 3600, jti: crypto.randomUUID(),
  })}`;
  return `${input}.${crypto.sign("sha256", Buffer.from(input), key.privateKey).toString("base64url")}`;
}

const server = http.createServer((req, res) => {
  const url = new URL(req.url, issuer);
  const send = (status, body, type = "application/json") => {
    res.writeHead(status, { "Content-Type": type });
    res.end(typeof body === "string" ? body : JSON.stringify(body));
  };
  if (url.pathname === "/.well-known/oauth-authorization-server") return send(200, { issuer, jwks_uri: `${issuer}/jwks` });
  if (url.pathname === "/jwks") {
    fetches++;
    return send(200, { keys: keys.map((k) => ({ ...k.jwk, kid: k.kid, use: "sig", alg: "RS256" })) });
  }
  if (url.pathname === "/_token") return send(200, token(url.searchParams.get("sub"), url.searchParams.get("aud")), "text/plain");
  if (url.pathname === "/_rotate" && req.method === "POST") {
    rotate();
    return send(200, keys[keys.length - 1].kid, "text/plain");
  }
  if (url.pathname === "/_fetches") return send(200, String(fetches), "text/plain");
  send(404, { error: "not found" });
});
server.listen(0, "127.0.0.1", () => {
  issuer = `http://127.0.0.1:${server.address().port}`;
  console.log(`issuer ${issuer}`);
});
