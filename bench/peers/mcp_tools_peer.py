#!/usr/bin/env python3
"""The tools/list answer of `kavrel mcp serve`, built in plain Python.

Reads a catalog and an OpenAPI document from files and, N times, does what one
tools/list does after the two downloads: decode both texts, derive every input
schema (query parameters for GET, the application/json body for other methods,
local $ref pointers followed with a cycle guard), sort the tools by name and
encode the answer compactly. Prints the median and best wall time and the
median processor time per list; with --print it also writes one answer line to
standard output, to compare with the server's own answer byte for byte.

Usage: mcp_tools_peer.py CATALOG OPENAPI [N] [--print]

       mcp_tools_peer.py serve BASE_URL
A caching MCP server on standard input and output, as agent hosts commonly
run one: the first tools/list downloads the catalog and the document from
BASE_URL and derives the answer as above; every later list is answered from
that cached text without asking the service again. Also answers initialize
and ping; one JSON-RPC message per line.
"""
import json
import re
import statistics
import sys
import time
from decimal import Decimal
from urllib.parse import unquote


MISSING = object()  # a reference whose target is missing or null


def number(text):
    """A JSON number read as a double and given the server's written form: the
    shortest digits that read back as the same double, in plain notation from
    1e-6 up to 1e21 (padded with zeros), otherwise in exponent form without
    leading zeros. Forms that Python writes differently travel as marked strings
    that tools_list turns back into numbers."""
    x = float(text)
    if x == int(x) and abs(x) < 1e16:
        return int(x)
    if 1e-4 <= abs(x) < 1e16 or abs(x) >= 1e21:
        return x
    if abs(x) >= 1e-6:
        return "\0num:" + format(Decimal(repr(x)), "f")
    return "\0num:" + re.sub(r"e([+-])0*(\d)", r"e\1\2", repr(x))


def empty_schema():
    return {"type": "object", "properties": {}, "additionalProperties": False}


def lookup(doc, pointer):
    cur = doc
    for seg in pointer.split("/"):
        seg = seg.replace("~1", "/").replace("~0", "~")
        try:
            seg = unquote(seg, errors="strict") if "%" in seg else seg
        except UnicodeDecodeError:
            seg = ""
        if not isinstance(cur, dict):
            return None
        cur = cur.get(seg)
        if cur is None:
            return None
    return cur


def is_ref(v):
    r = v.get("$ref")
    return isinstance(r, str) and len(r) >= 2 and r.startswith("#/")


def resolve(doc, v, visiting):
    """The value with local references replaced; MISSING for a missing target."""
    if isinstance(v, dict):
        if is_ref(v):
            ref = v["$ref"]
            if ref in visiting:
                return {"type": "object"}
            visiting.add(ref)
            found = lookup(doc, ref[2:])
            out = MISSING if found is None else resolve(doc, found, visiting)
            visiting.discard(ref)
            return out
        out = {}
        for k, x in v.items():
            r = resolve(doc, x, visiting)
            out[k] = {} if r is MISSING else r
        return out
    if isinstance(v, list):
        return [{} if (r := resolve(doc, x, visiting)) is MISSING else r for x in v]
    return v


def obj(v, key):
    x = v.get(key) if isinstance(v, dict) else None
    return x if isinstance(x, dict) else None


def schema_for(doc, path, method):
    op = obj(obj(obj(doc, "paths"), path), method.lower())
    if method.upper() == "GET":
        props, required = {}, []
        params = op.get("parameters") if op else None
        for p in params if isinstance(params, list) else []:
            if not isinstance(p, dict) or p.get("in") != "query":
                continue
            name = p.get("name")
            if not isinstance(name, str) or not name:
                continue
            s = p.get("schema")
            if isinstance(s, dict) and is_ref(s):
                r = resolve(doc, s, set())
                prop = {} if r is MISSING else r
            else:
                prop = dict(resolve(doc, s, set())) if isinstance(s, dict) else {}
                if isinstance(p.get("description"), str):
                    prop["description"] = p["description"]
            props[name] = prop
            if p.get("required") is True and name not in required:
                required.append(name)
        schema = {"type": "object", "properties": props, "additionalProperties": False}
        if required:
            schema["required"] = required
        return schema
    body = obj(obj(obj(op, "requestBody"), "content"), "application/json")
    schema = resolve(doc, body.get("schema"), set()) if body else None
    if not isinstance(schema, dict):
        return empty_schema()
    if "type" not in schema:
        schema["type"] = "object"
    elif schema["type"] != "object":
        return empty_schema()
    return schema


BUILTINS = ("kavrel_balance", "kavrel_usage")


def tool_name(ep):
    short = ep["path"][5:] if ep["path"].startswith("/api/") else ep["path"]
    return "kavrel_" + short.replace("-", "_")


def fnv1a64(data):
    h = 14695981039346656037
    for b in data:
        h = ((h ^ b) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def cleaned(text):
    """Runs of characters outside [A-Za-z0-9_] as one "_", no "_" at either end."""
    return re.sub(rb"[^A-Za-z0-9_]+", b"_", text.encode()).decode().strip("_")


def lower_ascii(s):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in s)


# Room is left for a host's server-name prefix within the 64 bytes model APIs accept.
MAX_NAME = 56


def safe_names(endpoints):
    """The names hosts see, by the rule of src/client/tool_names.h: at most 56 bytes."""
    bases = [tool_name(ep) for ep in endpoints]
    count = {}
    for b in bases:
        count[lower_ascii(b)] = count.get(lower_ascii(b), 0) + 1
    taken = set(BUILTINS) | set(lower_ascii(b) for b in bases)
    kept, names = [], []
    for ep, b in zip(endpoints, bases):
        shared = count[lower_ascii(b)] > 1
        keep = (not shared and 1 <= len(b.encode()) <= MAX_NAME and re.fullmatch(r"[A-Za-z0-9_-]+", b) is not None
                and lower_ascii(b) not in BUILTINS)
        kept.append(keep)
        if keep:
            names.append(b)
            continue
        name = "kavrel"
        part = cleaned(b[7:])
        if part:
            name += "_" + part
        method = cleaned(lower_ascii(ep["method"].upper()))
        if shared and method:
            name += "_" + method
        names.append(name)
    derived = {}
    for k, n in zip(kept, names):
        if not k:
            derived[lower_ascii(n)] = derived.get(lower_ascii(n), 0) + 1
    for i, ep in enumerate(endpoints):
        n = names[i]
        if kept[i] or (len(n) <= MAX_NAME and lower_ascii(n) not in taken and derived[lower_ascii(n)] == 1):
            continue
        h = "%016x" % fnv1a64((ep["method"].upper() + " " + ep["path"]).encode())
        names[i] = n[:MAX_NAME - 9] + "_" + h[:8]
    used = taken
    for i in range(len(endpoints)):
        if kept[i]:
            continue
        name, k = names[i], 2
        while lower_ascii(name) in used:
            suffix = "_%d" % k
            name = names[i][:MAX_NAME - len(suffix)] + suffix
            k += 1
        used.add(lower_ascii(name))
        names[i] = name
    return names


def tools_list(catalog_text, doc_text):
    catalog = json.loads(catalog_text)
    doc = json.loads(doc_text, parse_float=number, parse_int=number) or {}
    tools = [
        {"name": "kavrel_balance", "title": "Kavrel balance",
         "description": "Read the current Bearer-session balance. Free.", "inputSchema": empty_schema()},
        {"name": "kavrel_usage", "title": "Kavrel local usage",
         "description": "Read the client's local daily API and Qel-402 top-up spending counters. Free and local.",
         "inputSchema": empty_schema()},
    ]
    endpoints = catalog.get("endpoints") or []
    for ep, name in zip(endpoints, safe_names(endpoints)):
        short = ep["path"][5:] if ep["path"].startswith("/api/") else ep["path"]
        tool = {"name": name}
        if short:
            tool["title"] = short
        tool["description"] = "%s Costs %d sats on success." % (ep.get("description", ""), ep["cost_sats"])
        tool["inputSchema"] = schema_for(doc, ep["path"], ep["method"])
        tools.append(tool)
    tools.sort(key=lambda t: t["name"].encode())
    parts = []
    for t in tools:
        head = json.dumps({k: v for k, v in t.items() if k != "inputSchema"}, ensure_ascii=False,
                          separators=(",", ":"))
        schema = json.dumps(t["inputSchema"], ensure_ascii=False, sort_keys=True, separators=(",", ":"))
        parts.append(head[:-1] + ',"inputSchema":' + schema + "}")
    text = '{"tools":[' + ",".join(parts) + "]}"
    if "\\u0000num:" in text:
        text = re.sub(r'"\\u0000num:([^"]*)"', r"\1", text)
    for c, e in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"),
                 ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(c, e)
    return text


def serve(base_url):
    import http.client
    from urllib.parse import urlsplit
    url = urlsplit(base_url)
    conn = http.client.HTTPConnection(url.hostname, url.port)

    def get(path):
        conn.request("GET", url.path + path, headers={"Accept": "application/json"})
        res = conn.getresponse()
        body = res.read()
        if res.status != 200:
            raise RuntimeError("%s: HTTP %d" % (path, res.status))
        return body

    cached = None
    out = sys.stdout.buffer
    for line in sys.stdin.buffer:
        req = json.loads(line)
        if "id" not in req:
            continue
        rid = json.dumps(req["id"]).encode()
        method = req.get("method")
        if method == "tools/list":
            if cached is None:
                cached = tools_list(get("/v1/catalog"), get("/openapi.json")).encode()
            result = cached
        elif method == "initialize":
            result = json.dumps({"capabilities": {"tools": {"listChanged": False}}, "protocolVersion": "2024-11-05",
                                 "serverInfo": {"name": "peer", "version": "1"}}).encode()
        else:
            result = b"{}"
        out.write(b'{"jsonrpc":"2.0","id":' + rid + b',"result":' + result + b"}\n")
        out.flush()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
        return
    args = [a for a in sys.argv[1:] if a != "--print"]
    if len(args) < 2:
        sys.exit(__doc__)
    with open(args[0], "rb") as f:
        catalog_text = f.read()
    with open(args[1], "rb") as f:
        doc_text = f.read()
    n = int(args[2]) if len(args) > 2 else 20
    times, cpu = [], []
    for _ in range(n):
        t0, c0 = time.perf_counter(), time.process_time()
        text = tools_list(catalog_text, doc_text)
        times.append(time.perf_counter() - t0)
        cpu.append(time.process_time() - c0)
    if "--print" in sys.argv:
        sys.stdout.write(text + "\n")
    print("peer median_ms=%.3f best_ms=%.3f cpu_ms=%.3f n=%d"
          % (statistics.median(times) * 1e3, min(times) * 1e3, statistics.median(cpu) * 1e3, n), file=sys.stderr)


if __name__ == "__main__":
    main()
