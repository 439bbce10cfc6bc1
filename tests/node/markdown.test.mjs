// The page's Markdown renderer in node, with the same KaTeX the page loads (copied from
// node_modules): a table of texts and the HTML they must give (or the parts it must hold).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const katex = require("katex");
const { renderMarkdown, escapeHtml } = await import("../../frontend/markdown.js");

const withKatex = (run) => {
  globalThis.katex = katex;
  try {
    return run();
  } finally {
    delete globalThis.katex;
  }
};
const inline = (source) => katex.renderToString(source, { displayMode: false, throwOnError: false });
const display = (source) => katex.renderToString(source, { displayMode: true, throwOnError: false });

test("blocks, inline rules and escaping give exactly this HTML", () => {
  const cases = [
    ["", "<br>"],
    ["*(vide)*", "<p><em>(vide)</em></p>"],
    ["# Un\n## Deux\n### Trois\n#### Quatre", "<h2>Un</h2><h3>Deux</h3><h4>Trois</h4><p>#### Quatre</p>"],
    ["#sans espace", "<p>#sans espace</p>"],
    ["- a\n  * b\n12. douze", '<li>a</li><li>b</li><li class="numbered" data-n="12">douze</li>'],
    ["un\n\ndeux", "<p>un</p><br><p>deux</p>"],
    ["**gras** __aussi__ *it* `x < y`", "<p><strong>gras</strong> <strong>aussi</strong> <em>it</em> <code>x &lt; y</code></p>"],
    ["<script>alert('x')</script>", "<p>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</p>"],
    [
      '[<b>voir</b>](https://exemple.fr/a?b=1&c="2")',
      '<p><a href="https://exemple.fr/a?b=1&amp;c=&quot;2&quot;" target="_blank" rel="noreferrer">&lt;b&gt;voir&lt;/b&gt;</a></p>',
    ],
    ["[f](file:///etc/passwd) [j](javascript:alert(1)) https://nu.fr", "<p>[f](file:///etc/passwd) [j](javascript:alert(1)) https://nu.fr</p>"],
    ["Voir [S3] et [S12].", "<p>Voir [S3] et [S12].</p>"],
    ["```js\nlet a = '<b>';\n\n**x**\n```\nfin", "<pre><code>let a = &#39;&lt;b&gt;&#39;;\n\n<strong>x</strong></code></pre><p>fin</p>"],
    ["```\njamais fermé\n# pas un titre", "<pre><code>jamais fermé\n# pas un titre</code></pre>"],
    [
      "| a | b |\n|:---|---:|\n| 1 |\n|x|<y>|\nfin",
      "<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td></tr><tr><td>x</td><td>&lt;y&gt;</td></tr></tbody></table><p>fin</p>",
    ],
    ["|a|\n|---|\n|1|", "<p>|a|</p><p>|---|</p><p>|1|</p>"],
    // Money stays text.
    ["coûte 5 $ et 10 $", "<p>coûte 5 $ et 10 $</p>"],
    ["de $5 à $10", "<p>de $5 à $10</p>"],
  ];
  withKatex(() => {
    for (const [text, html] of cases) assert.equal(renderMarkdown(text), html, JSON.stringify(text));
  });
});

test("math is typeset by KaTeX, never inside code, and falls back to its source", () => {
  withKatex(() => {
    assert.equal(renderMarkdown("soit $x$ et $1$"), "<p>soit " + inline("x") + " et " + inline("1") + "</p>");
    assert.equal(renderMarkdown("inline \\(a^2\\)"), "<p>inline " + inline("a^2") + "</p>");
    // A display formula stands alone on its line: the blank lines around it disappear.
    assert.equal(
      renderMarkdown("avant\n\n$$ \\frac{a}{b} $$\n\naprès"),
      "<p>avant</p><p>" + display("\\frac{a}{b}") + "</p><p>après</p>",
    );
    assert.equal(renderMarkdown("\\[x\\]"), "<p>" + display("x") + "</p>");
    // No inline rule touches KaTeX's output, and math in code is left alone.
    assert.equal(renderMarkdown("$a*b*c$"), "<p>" + inline("a*b*c") + "</p>");
    assert.equal(renderMarkdown("`$x$`\n```\n$$y$$\n```"), "<p><code>$x$</code></p><pre><code>$$y$$</code></pre>");
    // A malformed formula is drawn by KaTeX in its error colour, without an exception.
    assert.match(renderMarkdown("$\\frac{$"), /katex-error/);
  });
  // Without KaTeX every formula shows its escaped source between dollar signs.
  assert.equal(renderMarkdown("\\(x<1\\) puis \\[y\\]"), "<p>$x&lt;1$ puis </p><p>$$y$$</p>");
});

test("a link's address is taken before math and emphasis and stays literal in its href", () => {
  const href = (address) => '<a href="' + address + '" target="_blank" rel="noreferrer">';
  const cases = [
    ["[a]($x$) $y$", null],
    ["[prix](https://ex.fr/p?$a$=$b$) et $x$", href("https://ex.fr/p?$a$=$b$") + "prix</a>"],
    ["*voir* [doc](https://ex.fr/*a*b*) *fin*", href("https://ex.fr/*a*b*") + "doc</a>"],
    ["[doc](https://ex.fr/**gras**/__x__/`c`)", href("https://ex.fr/**gras**/__x__/`c`") + "doc</a>"],
    ['[q](https://ex.fr/"onmouseover="x)', href("https://ex.fr/&quot;onmouseover=&quot;x") + "q</a>"],
  ];
  withKatex(() => {
    for (const [text, link] of cases) {
      const html = renderMarkdown(text);
      if (link) assert.ok(html.includes(link), JSON.stringify(text) + " → " + html);
      // Every attribute of every anchor is one of the three the renderer writes.
      for (const [, attributes] of html.matchAll(/<a\b([^>]*)>/g)) {
        assert.match(attributes, /^ href="https?:\/\/[^"\s<>]*" target="_blank" rel="noreferrer"$/, JSON.stringify(text));
      }
    }
    // Math beside the link is still typeset, and a formula that spans a link keeps its source.
    assert.ok(renderMarkdown("[a](https://ex.fr/$b$) $x$").includes(inline("x")));
    assert.equal(renderMarkdown("$u [v](https://w.fr) z$"), "<p>" + inline("u [v](https://w.fr) z") + "</p>");
  });
  // The renderer's own markers typed into a message stand for nothing.
  assert.equal(renderMarkdown("a\u0000MATH0\u0000b\u0000LINK0\u0000"), "<p>a\uFFFDMATH0\uFFFDb\uFFFDLINK0\uFFFD</p>");
});

test("a formula whose macros double each other is cut short by KaTeX's expansion limit", () => {
  // Twelve definitions that each expand twice the previous one: 8 × 2¹² letters for 175 characters.
  let formula = "\\edef\\a{xxxxxxxx}";
  let previous = "a";
  for (const name of "bcdefghijklm") {
    formula += "\\edef\\" + name + "{\\" + previous + "\\" + previous + "}";
    previous = name;
  }
  formula += "\\" + previous;
  withKatex(() => {
    const started = performance.now();
    const html = renderMarkdown("$" + formula + "$");
    assert.ok(performance.now() - started < 1000, "rendered in " + (performance.now() - started) + " ms");
    assert.match(html, /katex-error/);
    assert.ok(html.length < 10000);
  });
});

test("escapeHtml replaces the five special characters", () => {
  assert.equal(escapeHtml(`<a href="x">'&'</a>`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
});
