// The citation script's reading of search passages: a long passage is cut at 1500 characters,
// counted as characters (an emoji is one), never inside one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadClassicScript } from "./load_classic.mjs";

const Sources = loadClassicScript("../../frontend/sources.js");

test("a long passage keeps its first 1500 characters, emoji counted as one", () => {
  const header = "[S1] contrat.pdf · page 4 — pertinence 0.82, termes 2/3\n";
  const cases = [
    { body: "a".repeat(1500), shown: "a".repeat(1500) },
    { body: "😀".repeat(1500), shown: "😀".repeat(1500) },
    { body: "a".repeat(1499) + "😀😀", shown: "a".repeat(1499) + "😀…" },
    { body: "é".repeat(2000), shown: "é".repeat(1500) + "…" },
  ];
  for (const { body, shown } of cases) {
    const source = Sources.collect([header + body]).get(1);
    assert.equal(source.text, shown);
    assert.equal(source.target, "contrat.pdf");
    assert.equal(source.location, "page 4");
  }
});
