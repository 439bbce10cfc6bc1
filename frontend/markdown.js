// The page's Markdown renderer: a small set of constructs (code blocks, pipe tables, three heading
// levels, flat list items, paragraphs, bold, italic, inline code, web links) and math typeset by
// KaTeX. The text is escaped before any tag is added, so only our own tags and KaTeX's output
// reach the page. Citation markers such as [S3] stay plain text for the citation script.
// Pure: KaTeX is looked up as the global `katex` at each formula (absent in some tests).

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Bounds on what one formula may cost: macro expansions (a few nested definitions that double
// each other would otherwise freeze the page) and user-given sizes in ems (\rule, \kern…).
export const MATH_LIMITS = Object.freeze({ maxExpand: 1000, maxSize: 50 });

// KaTeX's HTML for one formula, or null when KaTeX is missing or fails.
export function renderMath(source, display) {
  const katex = globalThis.katex;
  if (!katex || typeof katex.renderToString !== "function") return null;
  try {
    return katex.renderToString(source, { displayMode: display, throwOnError: false, ...MATH_LIMITS });
  } catch (_error) {
    return null;
  }
}

// While KaTeX is still on its way (`__ORVEL_KATEX_PENDING__`, set by the page's loader), a formula
// is kept as a mark with its source, typeset in place when KaTeX arrives; otherwise it stays text.
function mathFragment(source, display) {
  const html = renderMath(source, display);
  if (html !== null) return html;
  const text = escapeHtml(display ? "$$" + source + "$$" : "$" + source + "$");
  if (!globalThis.__ORVEL_KATEX_PENDING__) return text;
  const mode = display ? "1" : "0";
  return '<span class="math-pending" data-display="' + mode + '" data-source="' + escapeHtml(source) + '">' + text + "</span>";
}

const FENCE = /^```/;
const isFence = (line) => FENCE.test(line.trim());
const token = (i) => "\u0000MATH" + i + "\u0000";
const linkToken = (i) => "\u0000LINK" + i + "\u0000";
const LINK_TOKEN = /\u0000LINK(\d+)\u0000/g;

// The address of a link is set aside before anything else runs, so that no later rule (math,
// emphasis) can reach into it: it comes back escaped, as the link's href or as plain text.
const LINK = /\[([^\]]*)\]\((https?:\/\/[^\s)]+)\)/g;

function extractLinks(text, addresses) {
  return text.replace(LINK, (_whole, label, address) => {
    addresses.push(address);
    return "[" + label + "](" + linkToken(addresses.length - 1) + ")";
  });
}

const restoreAddresses = (text, addresses) => text.replace(LINK_TOKEN, (_, n) => addresses[Number(n)]);

// Tried in this order at each position: a code span (copied), $$…$$, \[…\], \(…\), $…$.
// A single-dollar formula starts and ends with no space, ends with no backslash and is not
// followed by a digit, so that amounts of money stay text.
const MATH_PATTERN =
  /(`+)[^`]*?\1|\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]|\\\(([\s\S]+?)\\\)|\$([^\s$\\]|[^\s$][^$\n]*[^\s$\\])\$(?!\d)/g;

function extractRun(run, fragments, addresses) {
  return run.replace(MATH_PATTERN, (whole, ticks, dollars, brackets, parens, single) => {
    if (ticks !== undefined) return whole;
    const display = dollars !== undefined || brackets !== undefined;
    const raw = display ? (dollars ?? brackets).trim() : parens ?? single;
    const source = restoreAddresses(raw, addresses);
    fragments.push(mathFragment(source, display));
    const t = token(fragments.length - 1);
    return display ? "\u0001" + t + "\u0001" : t;
  });
}

// Replaces every formula outside code blocks by a token and renders it into `fragments`.
export function extractMath(text, fragments, addresses = []) {
  const out = [];
  let run = [];
  let inCode = false;
  const flush = () => {
    if (run.length) out.push(extractRun(run.join("\n"), fragments, addresses));
    run = [];
  };
  for (const line of text.split("\n")) {
    if (isFence(line)) {
      flush();
      inCode = !inCode;
      out.push(line);
    } else if (inCode) {
      out.push(line);
    } else {
      run.push(line);
    }
  }
  flush();
  return out
    .join("\n")
    .replace(/\n*\u0001(\u0000MATH\d+\u0000)\u0001\n*/g, "\n$1\n")
    .replace(/^\n+|\n+$/g, "");
}

const TABLE_SEPARATOR = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$/;

function tableCells(line) {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|")) row = row.slice(0, -1);
  return row.split("|").map((cell) => escapeHtml(cell.trim()));
}

const tableRow = (cells, tag) => "<tr>" + cells.map((c) => `<${tag}>${c}</${tag}>`).join("") + "</tr>";

function renderLine(raw) {
  const line = escapeHtml(raw);
  if (/^###\s/.test(line)) return "<h4>" + line.slice(4) + "</h4>";
  if (/^##\s/.test(line)) return "<h3>" + line.slice(3) + "</h3>";
  if (/^#\s/.test(line)) return "<h2>" + line.slice(2) + "</h2>";
  let match = /^\s*[-*]\s+(.*)$/.exec(line);
  if (match) return "<li>" + match[1] + "</li>";
  match = /^\s*(\d+)\.\s+(.*)$/.exec(line);
  if (match) return `<li class="numbered" data-n="${match[1]}">${match[2]}</li>`;
  if (line.trim() === "") return "<br>";
  return "<p>" + line + "</p>";
}

// Applied to the whole joined HTML, in this order; math tokens are replaced last so that no
// rule ever touches KaTeX's output. An address that did not become a link is put back as text.
function applyInline(html, addresses) {
  return html
    .replace(/\*\*([^\n]+?)\*\*/g, "<strong>$1</strong>")
    .replace(/__([^\n]+?)__/g, "<strong>$1</strong>")
    .replace(/(?<!\*)\*([^*\n]+)\*(?!\*)/g, "<em>$1</em>")
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(
      /\[([^\]]*)\]\(\u0000LINK(\d+)\u0000\)/g,
      (_, label, n) => '<a href="' + escapeHtml(addresses[Number(n)]) + '" target="_blank" rel="noreferrer">' + label + "</a>",
    )
    .replace(LINK_TOKEN, (_, n) => escapeHtml(addresses[Number(n)]));
}

// The renderer's own markers are U+0000 and U+0001: in the message they stand for nothing.
const MARKERS = /[\u0000\u0001]/g;

export function renderMarkdown(text) {
  const fragments = [];
  const addresses = [];
  const plain = String(text ?? "").replace(MARKERS, "\uFFFD");
  const lines = extractMath(extractLinks(plain, addresses), fragments, addresses).split("\n");
  const out = [];
  let code = null;
  const closeCode = () => {
    out.push("<pre><code>" + escapeHtml(code.join("\n")) + "</code></pre>");
    code = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (isFence(line)) {
      if (code) closeCode();
      else code = [];
    } else if (code) {
      code.push(line);
    } else if (line.includes("|") && i + 1 < lines.length && TABLE_SEPARATOR.test(lines[i + 1])) {
      const body = [];
      let next = i + 2;
      for (; next < lines.length && lines[next].includes("|"); next++) body.push(tableRow(tableCells(lines[next]), "td"));
      out.push(
        "<table><thead>" + tableRow(tableCells(line), "th") + "</thead><tbody>" + body.join("") + "</tbody></table>",
      );
      i = next - 1;
    } else {
      out.push(renderLine(line));
    }
  }
  if (code) closeCode();
  return applyInline(out.join(""), addresses).replace(/\u0000MATH(\d+)\u0000/g, (_, n) => fragments[Number(n)] ?? "");
}
