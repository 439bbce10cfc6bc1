// KaTeX is the page's largest file (270 KB of script, most of the time between the page's arrival
// and its load): it is fetched once the page has loaded instead of holding the load up. Formulas
// drawn before it arrives are marks (see markdown.js), typeset in place as soon as it is there.
import { renderMath } from "./markdown.js";

const KATEX_SCRIPT = "vendor/katex/katex.min.js";

function typesetPending() {
  for (const mark of document.querySelectorAll(".math-pending")) {
    const html = renderMath(mark.dataset.source, mark.dataset.display === "1");
    if (html !== null) mark.outerHTML = html;
    else mark.replaceWith(mark.textContent);
  }
}

function fetchKatex() {
  const script = document.createElement("script");
  script.src = KATEX_SCRIPT;
  script.onload = script.onerror = () => {
    globalThis.__ORVEL_KATEX_PENDING__ = false;
    typesetPending();
  };
  document.head.append(script);
}

export function loadMathAfterPage() {
  if (globalThis.katex) return;
  globalThis.__ORVEL_KATEX_PENDING__ = true;
  if (document.readyState === "complete") fetchKatex();
  else window.addEventListener("load", fetchKatex, { once: true });
}
