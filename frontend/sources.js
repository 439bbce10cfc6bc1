// Citation script: turns the source markers of an answer into chips and passage pop-ups.
// Every passage a tool gives the assistant opens with "[S<n>] reference"; the answer cites the
// markers, and the chips show the very passage the assistant read, not what it claims.
// A classic script that defines the global `OrveSources`; outside a page (node) it is also a
// CommonJS module.
(function (root, factory) {
  const api = factory();
  if (typeof module === "object" && module.exports) module.exports = api;
  else root.OrveSources = api;
})(typeof self !== "undefined" ? self : this, function () {
  "use strict";

  const PLACEHOLDER = "[S?] ";
  const BODY_MAX = 1500;
  const HEADER = /^\[S(\d+)\] (.*\S.*)$/;
  // A fresh expression each time: a shared global one carries its position between texts.
  const citations = () => /\[S(\d+)\]/g;

  function endsBody(line) {
    return (
      /^\[S\d+\] /.test(line) ||
      line.startsWith("[Suite") ||
      line.startsWith("[Fin du fichier") ||
      line.startsWith("[contenu tronqué") ||
      /^={3,} .* ={3,}$/.test(line)
    );
  }

  function normaliseLocation(location) {
    const text = location.trim();
    let match = /^page (\d+)$/i.exec(text);
    if (match) return "page " + match[1];
    match = /^feuille « (.*) »$/i.exec(text);
    if (match) return "feuille " + match[1];
    match = /^(?:diapositive|slide) (\d+)$/i.exec(text);
    if (match) return "diapositive " + match[1];
    return text;
  }

  function parseReference(ref) {
    const parts = ref.split(" — ");
    const main = parts[0];
    const meta = parts.slice(1).join(" — ").trim();
    const dot = main.indexOf(" · ");
    const target = (dot < 0 ? main : main.slice(0, dot)).trim();
    const location = dot < 0 ? "" : normaliseLocation(main.slice(dot + 3));
    return { target, location, meta, url: /^https?:\/\//.test(target) };
  }

  // Map from number to {id, ref, target, location, meta, url, text}; a later passage with the
  // same number replaces the earlier one.
  function collect(texts) {
    const map = new Map();
    for (const text of texts || []) {
      const lines = String(text ?? "").split("\n");
      lines.forEach((line, i) => {
        const match = HEADER.exec(line);
        if (!match) return;
        const body = [];
        for (let j = i + 1; j < lines.length && !endsBody(lines[j]); j++) body.push(lines[j]);
        let passage = body.join("\n").trim();
        // Counted in characters: a cut inside a surrogate pair would leave half an emoji.
        const characters = Array.from(passage);
        if (characters.length > BODY_MAX) passage = characters.slice(0, BODY_MAX).join("") + "…";
        const id = Number(match[1]);
        map.set(id, { id, ref: match[2], ...parseReference(match[2]), text: passage });
      });
    }
    return map;
  }

  function idsIn(texts) {
    const ids = [];
    for (const text of texts || [])
      for (const line of String(text ?? "").split("\n")) {
        const match = HEADER.exec(line);
        if (match && !ids.includes(Number(match[1]))) ids.push(Number(match[1]));
      }
    return ids;
  }

  function citationOrder(text) {
    const ids = [];
    for (const match of String(text ?? "").matchAll(citations())) if (!ids.includes(Number(match[1]))) ids.push(Number(match[1]));
    return ids;
  }

  const fullLabel = (source) => source.target + (source.location ? " — " + source.location : "");

  function shortLabel(source) {
    if (!source) return "source ?";
    if (source.url) {
      try {
        return new URL(source.target).hostname.replace(/^www\./, "");
      } catch (_error) {
        return source.target;
      }
    }
    const name = source.target.split(/[\\/]/).pop();
    if (!source.location) return name;
    return name + ", " + source.location.replace(/^page (\d+)$/, "p. $1").replace(/^diapositive (\d+)$/, "diapo. $1");
  }

  function plainText(text, map) {
    const order = citationOrder(text);
    if (order.length === 0) return String(text ?? "");
    const body = String(text).replace(citations(), (_, n) => "[" + (order.indexOf(Number(n)) + 1) + "]");
    const lines = order.map((id, i) => {
      const source = map && map.get(id);
      return "[" + (i + 1) + "] " + (source ? fullLabel(source) : "source introuvable (aucun passage consulté ne correspond)");
    });
    return body + "\n\nSources :\n" + lines.join("\n");
  }

  function nextId(texts) {
    let highest = 0;
    for (const text of texts || []) for (const id of citationOrder(text)) highest = Math.max(highest, id);
    return highest + 1;
  }

  function number(text, next) {
    let counter = next;
    const numbered = String(text).replace(/^\[S\?\] /gm, () => "[S" + counter++ + "] ");
    return { text: numbered, next: counter };
  }

  const UNIT_HEADERS = [
    [/^Page (\d+).*:\s*$/, (m) => "page " + m[1]],
    [/^Feuille « (.*) »\s*:\s*$/, (m) => "feuille " + m[1]],
    [/^Diapositive (\d+)\s*:\s*$/, (m) => "diapositive " + m[1]],
  ];

  function unitLabel(line) {
    for (const [pattern, label] of UNIT_HEADERS) {
      const match = pattern.exec(line);
      if (match) return label(match);
    }
    return null;
  }

  function annotateDocument(file, text) {
    const lines = String(text).split("\n");
    if (!lines.some((line) => unitLabel(line) !== null)) return PLACEHOLDER + file + "\n" + text;
    const out = [];
    let seenUnit = false;
    let continued = false;
    for (const line of lines) {
      const label = unitLabel(line);
      if (label !== null) {
        seenUnit = true;
        out.push(PLACEHOLDER + file + " · " + label);
      } else if (!seenUnit && !continued && line.trim() !== "") {
        continued = true;
        out.push(PLACEHOLDER + file + " · suite");
      }
      out.push(line);
    }
    return out.join("\n");
  }

  // ---- In the page ------------------------------------------------------------------------------
  let popover = null; // {element, anchor}
  let listenersInstalled = false;

  function make(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  function closePopover(returnFocus) {
    if (!popover) return;
    const { element, anchor } = popover;
    popover = null;
    element.remove();
    anchor.setAttribute("aria-expanded", "false");
    if (returnFocus) anchor.focus();
  }

  function placePopover() {
    if (!popover) return;
    const { element, anchor } = popover;
    const box = anchor.getBoundingClientRect();
    if (!anchor.isConnected || box.bottom < 0 || box.top > window.innerHeight) {
      closePopover(false);
      return;
    }
    const width = Math.min(400, window.innerWidth - 16);
    const centre = box.left + box.width / 2;
    const left = Math.max(8, Math.min(centre - width / 2, window.innerWidth - 8 - width));
    element.style.width = width + "px";
    element.style.left = left + "px";
    const height = element.offsetHeight;
    const below = box.bottom + 10;
    const fitsBelow = below + height <= window.innerHeight - 8;
    const fitsAbove = box.top - 10 - height >= 8;
    const up = !fitsBelow && fitsAbove;
    element.classList.toggle("src-pop-up", up);
    element.style.top = (up ? box.top - 10 - height : below) + "px";
    element.style.setProperty("--src-arrow", Math.max(16, Math.min(centre - left, width - 16)) + "px");
  }

  function installListeners() {
    if (listenersInstalled) return;
    listenersInstalled = true;
    document.addEventListener("scroll", (event) => {
      if (popover && !popover.element.contains(event.target)) placePopover();
    }, true);
    window.addEventListener("resize", placePopover);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && popover) closePopover(true);
    });
    document.addEventListener("click", (event) => {
      if (!popover || popover.element.contains(event.target)) return;
      if (event.target.closest && event.target.closest(".src-chip, .src-ref")) return;
      closePopover(false);
    });
  }

  function openPopover(anchor, id, source, openFile) {
    if (popover && popover.anchor === anchor) {
      closePopover(false);
      return;
    }
    closePopover(false);
    installListeners();
    const element = make("div", "src-pop");
    element.setAttribute("role", "dialog");
    const head = make("div", "src-pop-head");
    const title = make("strong", "", source ? fullLabel(source) : "Source introuvable");
    title.id = "src-pop-title";
    element.setAttribute("aria-labelledby", title.id);
    const close = make("button", "src-close", "✕");
    close.type = "button";
    close.setAttribute("aria-label", "Fermer");
    close.addEventListener("click", () => closePopover(true));
    head.append(title, close);
    element.append(head);
    if (!source) {
      element.append(
        make(
          "p",
          "src-warning",
          "L’assistant cite un repère (S" + id + ") qui ne correspond à aucun passage qu’il a consulté : cette information n’est pas vérifiable. Demandez-lui sa source.",
        ),
      );
    } else {
      if (source.meta) element.append(make("p", "src-meta", source.meta));
      element.append(make("blockquote", "src-text", source.text || "(passage vide)"));
      const actions = make("div", "src-actions");
      if (source.url) {
        const link = make("a", "", "Ouvrir la page ↗");
        link.href = source.target;
        link.target = "_blank";
        link.rel = "noopener noreferrer";
        actions.append(link);
      } else if (openFile) {
        const open = make("button", "src-open", "Ouvrir le fichier");
        open.type = "button";
        open.addEventListener("click", () => openFile(source.target));
        actions.append(open);
        if (source.location && source.location !== "suite")
          actions.append(make("span", "src-hint", "s’ouvre au début : allez à la " + source.location));
      }
      if (actions.childNodes.length) element.append(actions);
    }
    element.style.position = "fixed";
    document.body.append(element);
    popover = { element, anchor };
    anchor.setAttribute("aria-expanded", "true");
    placePopover();
  }

  function citationTextNodes(bubble) {
    const found = [];
    const walker = document.createTreeWalker(bubble, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (node.parentElement.closest("code, pre, .src-list, .msg-actions")) continue;
      if (/\[S\d+\]/.test(node.nodeValue)) found.push(node);
    }
    return found;
  }

  // Replaces the citations of a drawn answer by chips and adds the source lists.
  function decorate(bubble, map, options = {}) {
    const sources = map || new Map();
    const nodes = citationTextNodes(bubble);
    const order = citationOrder(nodes.map((node) => node.nodeValue).join(" "));
    const cited = order.filter((id) => sources.has(id));
    const missing = order.filter((id) => !sources.has(id));
    const display = (id) => (sources.has(id) ? String(cited.indexOf(id) + 1) : "?");
    for (const node of nodes) {
      const parts = document.createDocumentFragment();
      let last = 0;
      for (const match of node.nodeValue.matchAll(citations())) {
        parts.append(node.nodeValue.slice(last, match.index));
        const id = Number(match[1]);
        const source = sources.get(id);
        const chip = make("button", "src-chip" + (source ? "" : " src-missing"), display(id));
        chip.type = "button";
        chip.setAttribute("aria-haspopup", "dialog");
        chip.setAttribute("aria-expanded", "false");
        const label = source ? "Source " + display(id) + " : " + fullLabel(source) : "Source introuvable";
        chip.title = label;
        chip.setAttribute("aria-label", label);
        chip.addEventListener("click", () => openPopover(chip, id, source, options.openFile));
        parts.append(chip);
        last = match.index + match[0].length;
      }
      parts.append(node.nodeValue.slice(last));
      node.replaceWith(parts);
    }

    const blocks = [];
    const listOf = (ids, numbered) => {
      const list = make("ol", numbered ? "src-items src-numbered" : "src-items");
      for (const id of ids) {
        const source = sources.get(id);
        const item = make("li");
        const button = make("button", "src-ref");
        button.type = "button";
        button.setAttribute("aria-haspopup", "dialog");
        button.setAttribute("aria-expanded", "false");
        if (numbered) button.append(make("span", "src-n", display(id)));
        button.append(fullLabel(source));
        button.addEventListener("click", () => openPopover(button, id, source, options.openFile));
        item.append(button);
        list.append(item);
      }
      return list;
    };
    if (cited.length > 0) {
      const details = make("details", "src-list");
      details.append(make("summary", "", cited.length === 1 ? "1 source" : cited.length + " sources"), listOf(cited, true));
      blocks.push(details);
      if (missing.length > 0)
        blocks.push(
          make(
            "p",
            "src-warning",
            (missing.length > 1 ? missing.length + " citations ne correspondent" : "Une citation ne correspond") +
              " à aucun passage consulté.",
          ),
        );
    } else {
      const consulted = (options.consulted || []).filter((id) => sources.has(id));
      if (consulted.length > 0) {
        const details = make("details", "src-list src-consulted");
        details.append(
          make("summary", "", "Passages consultés (" + consulted.length + ") — non cités dans la réponse"),
          listOf(consulted, false),
        );
        blocks.push(details);
      }
      if (missing.length > 0)
        blocks.push(make("p", "src-warning", "Les citations de cette réponse ne correspondent à aucun passage consulté."));
    }
    const actions = [...bubble.children].find((child) => child.classList.contains("msg-actions"));
    for (const block of blocks) bubble.insertBefore(block, actions || null);
    return { cited, missing };
  }

  return Object.freeze({
    PLACEHOLDER,
    nextId,
    number,
    annotateDocument,
    collect,
    idsIn,
    citationOrder,
    plainText,
    shortLabel,
    decorate,
    closePopover,
  });
});
