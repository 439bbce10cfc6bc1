// The page's modules import each other only downwards: a cycle would make a module run against
// bindings of another that is not evaluated yet, and ties every screen to every other one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";

const FRONTEND = new URL("../../frontend/", import.meta.url);

// The page modules a source imports or re-exports from, by file name ("./x.js" → "x.js"); an
// import statement may run over several lines.
function localImports(source) {
  const found = [];
  const statements = /^\s*(?:import|export)\s+(?:[^;"']*?\s+from\s+)?["']\.\/([^"']+)["']/gm;
  for (const match of source.matchAll(statements)) found.push(match[1]);
  return found;
}

// One cycle of `graph` (module → imported modules) as a path that ends where it starts, or null.
function findCycle(graph) {
  const done = new Set();
  const path = [];
  const visit = (module) => {
    const open = path.indexOf(module);
    if (open >= 0) return [...path.slice(open), module];
    if (done.has(module)) return null;
    path.push(module);
    for (const next of graph.get(module) || []) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    done.add(module);
    return null;
  };
  for (const module of graph.keys()) {
    const cycle = visit(module);
    if (cycle) return cycle;
  }
  return null;
}

function pageGraph() {
  const graph = new Map();
  for (const name of readdirSync(FRONTEND).filter((file) => file.endsWith(".js"))) {
    graph.set(name, localImports(readFileSync(new URL(name, FRONTEND), "utf8")));
  }
  return graph;
}

test("the import reader sees one-line, multi-line and bare imports and re-exports, and finds a cycle", () => {
  const source = [
    'import { a } from "./a.js";',
    "import {",
    "  b,",
    "  c as d,",
    '} from "./b.js";',
    'import "./c.js";',
    'export { e } from "./e.js";',
    'const text = "import { x } from \\"./not-a-line-start.js\\"";',
  ].join("\n");
  assert.deepEqual(localImports(source), ["a.js", "b.js", "c.js", "e.js"]);

  const cases = [
    [[["a", ["b"]], ["b", ["c"]], ["c", []]], null],
    [[["a", ["b"]], ["b", ["c"]], ["c", ["a"]]], ["a", "b", "c", "a"]],
    [[["a", ["b", "c"]], ["b", ["d"]], ["c", ["d"]], ["d", []]], null],
    [[["a", ["a"]]], ["a", "a"]],
  ];
  for (const [edges, cycle] of cases) assert.deepEqual(findCycle(new Map(edges)), cycle, JSON.stringify(edges));
});

test("no page module imports, through others, a module that imports it", () => {
  const graph = pageGraph();
  assert.ok(graph.get("main.js").includes("signin.js"), "the reader sees main.js's imports");
  const cycle = findCycle(graph);
  assert.equal(cycle, null, "import cycle: " + (cycle || []).join(" → "));
});
