// Loads one of the page's classic scripts (which export through `module.exports` outside a page)
// and returns what it exports.
import { readFileSync } from "node:fs";
import { runInThisContext } from "node:vm";

export function loadClassicScript(url) {
  const path = new URL(url, import.meta.url);
  const wrapped = runInThisContext("(function (module, self) {" + readFileSync(path, "utf8") + "\n})", { filename: path.pathname });
  const module = { exports: {} };
  wrapped(module, undefined);
  return module.exports;
}
