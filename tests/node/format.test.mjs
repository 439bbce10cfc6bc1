// The page's pure formatting helpers: amounts, durations, and cuts that count characters.
import { test } from "node:test";
import assert from "node:assert/strict";
import { charCount, clip, formatDuration, formatEuroCost, shorten, textOf } from "../../frontend/format.js";

test("amounts are euros with two decimals, anything unreadable counts as zero", () => {
  const cases = [
    [0, "0,00\u00a0€"],
    [1.5, "1,50\u00a0€"],
    ["2.345", "2,35\u00a0€"],
    [1234.5, "1\u202f234,50\u00a0€"],
    [null, "0,00\u00a0€"],
    ["abc", "0,00\u00a0€"],
    [Infinity, "0,00\u00a0€"],
  ];
  for (const [amount, text] of cases) assert.equal(formatEuroCost(amount), text, String(amount));
});

test("durations: nothing for none, seconds, then minutes with two-digit seconds", () => {
  const cases = [[0, ""], [-3, ""], [NaN, ""], [0.4, "0 s"], [59.4, "59 s"], [59.6, "1 min 00 s"], [125, "2 min 05 s"]];
  for (const [seconds, text] of cases) assert.equal(formatDuration(seconds), text, String(seconds));
});

test("lengths and cuts count characters, so an emoji is never split", () => {
  assert.equal(charCount("a😀b"), 3);
  assert.equal(charCount(null), 0);
  // shorten flattens white space and keeps max characters, the last one being the ellipsis.
  assert.equal(shorten("  un\n deux\ttrois ", 100), "un deux trois");
  assert.equal(shorten("😀😀😀😀", 3), "😀😀…");
  assert.equal(shorten("😀😀😀", 3), "😀😀😀");
  // clip keeps line breaks and says how many characters were left out.
  assert.equal(clip("ab\ncd", 10), "ab\ncd");
  assert.equal(clip("😀".repeat(1003), 1000), "😀".repeat(1000) + "\n… (3 caractères de plus)");
  assert.equal(clip("x".repeat(2500), 1000), "x".repeat(1000) + "\n… (1\u202f500 caractères de plus)");
});

test("message contents that are not text show as JSON", () => {
  assert.equal(textOf("déjà"), "déjà");
  assert.equal(textOf(undefined), "");
  assert.equal(textOf([{ type: "text", text: "x" }]), '[{"type":"text","text":"x"}]');
});
