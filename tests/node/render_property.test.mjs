// Random messages through the Markdown renderer and the citation parser: whatever the text, the
// HTML holds only the renderer's own elements and KaTeX's, with their own attributes, and every
// address is a web address. A seeded generator keeps failures reproducible.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { renderMarkdown } from "../../frontend/markdown.js";
import { loadClassicScript } from "./load_classic.mjs";

const katex = createRequire(import.meta.url)("katex");
const OrveSources = loadClassicScript("../../frontend/sources.js");

function seededRandom(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Snippets that mean something to one rule or another, and plain characters between them.
const SNIPPETS = [
  "*", "**", "_", "__", "`", "```", "$", "$$", "\\(", "\\)", "\\[", "\\]", "[", "]", "(", ")", "](",
  "https://", "http://", "javascript:", "file:///", "data:text/html,", "ex.fr/", "|", "---", "|---|---|",
  "#", "## ", "### ", "- ", "1. ", "\n", "\n\n", " ", "<", ">", "&", '"', "'", "=", "<script>", "<img src=x onerror=alert(1)>",
  "onmouseover=", "\u0000", "\u0001", "MATH0", "LINK0", "[S3]", "[S12] ", "x", "é", "😀", "\\frac{a}{b}", "\\href{javascript:x}{y}",
  "\\url{javascript:x}", "\\htmlClass{x}{y}", "\\rule{1000em}{1000em}", "\\def\\a{\\a\\a}\\a", "\\textcolor{red}{x}", "^", "{", "}",
];

const SCHEMES = ["https://", "http://", "javascript:", "file:///", ""];

function randomSnippets(random, most) {
  const length = 1 + Math.floor(random() * most);
  let text = "";
  for (let i = 0; i < length; i++) text += SNIPPETS[Math.floor(random() * SNIPPETS.length)];
  return text;
}

// Snippets, and now and then a link whose text and address are snippets too.
function randomText(random) {
  const parts = 1 + Math.floor(random() * 4);
  let text = "";
  for (let i = 0; i < parts; i++) {
    text += randomSnippets(random, 10);
    if (random() < 0.5) {
      const scheme = SCHEMES[Math.floor(random() * SCHEMES.length)];
      text += "[" + randomSnippets(random, 3) + "](" + scheme + randomSnippets(random, 4).replace(/[\s)]/g, "") + ")";
    }
  }
  return text;
}

// The renderer's elements and KaTeX's (HTML and MathML), with the attributes each writes.
const ELEMENTS = new Set([
  "p", "br", "h2", "h3", "h4", "li", "pre", "code", "table", "thead", "tbody", "tr", "th", "td", "strong", "em", "a",
  "span", "svg", "path", "line", "math", "semantics", "annotation", "mrow", "mi", "mn", "mo", "ms", "mtext", "mspace",
  "msup", "msub", "msubsup", "mfrac", "msqrt", "mroot", "mover", "munder", "munderover", "mpadded", "mphantom",
  "mstyle", "mtable", "mtr", "mtd", "menclose", "mglyph",
]);
const ATTRIBUTES = new Set([
  "class", "data-n", "href", "target", "rel", "style", "title", "aria-hidden", "xmlns", "encoding", "width", "height",
  "viewbox", "preserveaspectratio", "d", "x1", "x2", "y1", "y2", "stroke-width", "mathvariant", "mathcolor", "stretchy",
  "fence", "separator", "lspace", "rspace", "accent", "accentunder", "linethickness", "columnalign", "columnspacing",
  "rowspacing", "columnlines", "rowlines", "scriptlevel", "displaystyle", "minsize", "maxsize", "notation", "depth",
  "voffset", "mathbackground", "mathsize", "movablelimits", "symmetric", "largeop", "form", "display", "src", "alt", "valign",
]);
const TAG = /^<(\/?)([a-zA-Z][a-zA-Z0-9]*)((?:\s+[a-zA-Z][\w:-]*(?:="[^"<>]*")?)*)\s*(\/?)>/;
const ATTRIBUTE = /([a-zA-Z][\w:-]*)(?:="([^"]*)")?/g;

function problemsIn(html) {
  const problems = [];
  for (let at = html.indexOf("<"); at >= 0; at = html.indexOf("<", at + 1)) {
    const tag = TAG.exec(html.slice(at));
    if (!tag) {
      problems.push("stray < at " + at + ": " + html.slice(at, at + 40));
      continue;
    }
    const name = tag[2].toLowerCase();
    if (!ELEMENTS.has(name)) problems.push("element " + name);
    for (const [, attribute, value] of tag[3].matchAll(ATTRIBUTE)) {
      const key = attribute.toLowerCase();
      if (!ATTRIBUTES.has(key)) problems.push("attribute " + key + " on " + name);
      if (key === "href" && !/^https?:\/\/[^\s"<>]+$/.test(value ?? "")) problems.push("address " + value);
      if (key === "src") problems.push("src on " + name);
      if (name === "a" && key === "target" && value !== "_blank") problems.push("target " + value);
    }
  }
  return problems;
}

test("random messages render to the allowed elements, attributes and addresses only", (t) => {
  t.mock.method(console, "warn", () => {}); // KaTeX's notes on non-LaTeX input
  const random = seededRandom(20240611);
  for (let i = 0; i < 2500; i++) {
    const text = randomText(random);
    const withKatex = i % 2 === 0;
    if (withKatex) globalThis.katex = katex;
    try {
      const html = renderMarkdown(text);
      const problems = problemsIn(html);
      assert.deepEqual(problems, [], "input " + JSON.stringify(text) + "\ngave " + html);
    } finally {
      delete globalThis.katex;
    }
  }
});

test("the checker itself sees foreign elements, attributes and addresses", () => {
  assert.deepEqual(problemsIn('<p>ok <a href="https://a.fr" target="_blank" rel="noreferrer">x</a></p>'), []);
  assert.notDeepEqual(problemsIn("<img src=x>"), []);
  assert.notDeepEqual(problemsIn('<a href="javascript:x">'), []);
  assert.notDeepEqual(problemsIn('<a href="https://a.fr/<span class="x">'), []);
  assert.notDeepEqual(problemsIn('<p onclick="x">'), []);
});

test("random tool results give sources whose only addresses are web addresses", () => {
  const random = seededRandom(7);
  const headerSnippets = ["[S1] ", "[S2] ", "[S?] ", "[S10] ", " · ", " — ", "Page 3", "page 2", "feuille « a »", "https://", "http://",
    "javascript:alert(1)", "file:///etc/passwd", "rapport.pdf", "\n", "[Suite", "=== a ===", "x", "<b>", " "];
  for (let i = 0; i < 3000; i++) {
    let text = "";
    const length = 1 + Math.floor(random() * 25);
    for (let k = 0; k < length; k++) text += headerSnippets[Math.floor(random() * headerSnippets.length)];
    const sources = OrveSources.collect([text]);
    for (const [id, source] of sources) {
      assert.ok(Number.isInteger(id) && id >= 0, "id " + id);
      assert.equal(source.url, /^https?:\/\//.test(source.target), JSON.stringify(text));
      assert.ok(source.text.length <= 1501);
      assert.equal(typeof OrveSources.shortLabel(source), "string");
    }
    // The copy text cites by position only: no marker is left in its body.
    const copy = OrveSources.plainText(text, sources);
    const order = OrveSources.citationOrder(text);
    const body = order.length ? copy.slice(0, copy.lastIndexOf("\n\nSources :\n")) : copy;
    assert.doesNotMatch(body, /\[S\d+\]/, JSON.stringify(text));
    assert.equal(copy.split("\n").length - body.split("\n").length, order.length ? order.length + 2 : 0);
  }
});
