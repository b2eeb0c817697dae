// Lets the conformance suite run on Node.js 20, which Debian's images carry: the
// suite imports fs.globSync (Node.js 22) for its tier report, which this test
// never runs. Loaded with `node --import`; does nothing where fs.globSync exists.
import fs from "node:fs";
import { register } from "node:module";

if (typeof fs.globSync !== "function") {
  const shim =
    "data:text/javascript," +
    encodeURIComponent(
      'export * from "node:fs"; export { default } from "node:fs";' +
        'export function globSync() { throw new Error("fs.globSync needs Node.js 22"); }',
    );
  const hooks = `export async function resolve(specifier, context, next) {
    if ((specifier === "fs" || specifier === "node:fs") &&
        context.parentURL?.includes("/@modelcontextprotocol/conformance/"))
      return { url: ${JSON.stringify(shim)}, shortCircuit: true };
    return next(specifier, context);
  }`;
  register("data:text/javascript," + encodeURIComponent(hooks));
}
