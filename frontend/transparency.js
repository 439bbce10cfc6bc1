// Privacy-view script: everything exchanged with the platform during this sign-in, as sent and
// received, with what the platform says it did with each request, and the inventory of where the
// user's data is kept. A classic script that defines the global `OrveTransparency`; it knows
// nothing of the page: the host passes the loaders and the texts as options.
(function (root) {
  "use strict";

  const POLL_MS = 1500;
  const BODY_PREVIEW = 6000;
  const SEALED_MARK = "orve1:";

  const ICONS = {
    chat: "🧠", embeddings: "🧮", search: "🔎", fetch: "🌐", ocr: "🖼️", message: "💾",
    messages_read: "📖", upload: "📤", file_read: "📄", file_search: "🔍", conversation_create: "💬",
    conversation_rename: "✏️", project_create: "🗂️", project_rename: "✏️", workflow_save: "▶",
    workflow_draft: "✍️", key: "🔑", bug_report: "⚠️", login: "🔓", logout: "🔒", storage: "🔁",
    encrypt: "🔒", import: "📥", local: "💻", other: "↔️",
  };

  const STORAGE_LABELS = {
    server: "🔒 sur le serveur, chiffrées",
    none: "⏳ non conservées",
    local: "💻 sur un poste",
    plain: "⚠ en clair (pas encore chiffré)",
  };

  const USAGE_LABELS = {
    chat: "Appels au modèle de langage",
    embeddings: "Vectorisations (recherche par le sens)",
    search: "Recherches web",
    fetch: "Pages web lues",
    ocr: "Pages scannées lues (OCR)",
    upload: "Fichiers téléversés",
    login: "Connexions",
  };

  const isSealedBody = (body) => typeof body === "string" && body.includes(SEALED_MARK);
  const hopsOf = (entry) => (entry.trace && Array.isArray(entry.trace.hops) ? entry.trace.hops : []);
  const storedOf = (record) => (record && Array.isArray(record.stored) ? record.stored : []);

  const FILTERS = [
    { value: "all", text: "Tous les échanges", keeps: () => true },
    { value: "outside", text: "Transmis à un prestataire (modèle, recherche…)", keeps: (e) => hopsOf(e).length > 0 },
    {
      value: "stored",
      text: "Ceux qui enregistrent quelque chose",
      keeps: (e) => Boolean(e.local) || storedOf(e.trace).length > 0,
    },
    { value: "sealed", text: "Ceux dont le contenu est chiffré", keeps: (e) => isSealedBody(e.request && e.request.body) },
  ];

  const PROVIDERS = [
    {
      where: "Scaleway Generative APIs (Paris)",
      what: "reçoit, pour chaque appel au modèle, la conversation envoyée (questions, réponses, texte lu dans les documents) et le texte des passages à vectoriser",
      form: "traité à Paris ; voir les conditions de Scaleway",
    },
    {
      where: "Linkup (recherche web)",
      what: "reçoit le texte de la requête de recherche, sans votre identité ni votre adresse IP",
      form: "serveurs aux États-Unis, dans l'UE, au Canada et en Asie-Pacifique ; durée de conservation non publiée",
    },
    {
      where: "Moteurs publics, via SearXNG (en secours)",
      what: "reçoivent le texte de la requête, depuis l'adresse de la passerelle",
      form: "selon chaque moteur",
    },
    {
      where: "Sites web lus par l'assistant",
      what: "voient une visite depuis l'adresse de la passerelle",
      form: "jamais l'adresse de votre poste",
    },
  ];

  const STYLE = `
.tr-root{--tr-text:#16181d;--tr-muted:#5d6576;--tr-border:#e2e4ea;--tr-panel:#fff;--tr-soft:#f3f5f9;--tr-code:#f6f7fa;
--tr-accent:#1457b8;--tr-ok:#1f7a3d;--tr-ok-soft:#e6f4ea;--tr-warn:#8a5a00;--tr-warn-soft:#fdf3dc;--tr-danger:#b42318;
--tr-danger-soft:#fdecea;color:var(--tr-text);background:var(--tr-panel);display:flex;flex-direction:column;height:100%;min-height:0;gap:.6rem}
@media (prefers-color-scheme:dark){.tr-root.tr-auto-dark{--tr-text:#f1f3f6;--tr-muted:#aab2bf;--tr-border:#3a3d44;--tr-panel:#262626;
--tr-soft:#30333a;--tr-code:#1f2125;--tr-accent:#7fb0ff;--tr-ok:#7fd49a;--tr-ok-soft:#1f3527;--tr-warn:#f2c66d;--tr-warn-soft:#3b3220;
--tr-danger:#ff9b8f;--tr-danger-soft:#3d2422}}
.tr-intro{color:var(--tr-muted);margin:0}
.tr-tabs{display:flex;gap:1rem;border-bottom:1px solid var(--tr-border)}
.tr-tab{background:none;border:none;border-bottom:2px solid transparent;border-radius:0;box-shadow:none;padding:.4rem 0;color:var(--tr-muted);cursor:pointer;font:inherit}
.tr-tab.tr-active{color:var(--tr-text);border-bottom-color:var(--tr-accent)}
.tr-pane{display:flex;flex-direction:column;gap:.5rem;min-height:0;flex:1;overflow:auto}
.tr-pane[hidden]{display:none}
.tr-toolbar{display:flex;align-items:center;gap:.6rem;flex-wrap:wrap}
.tr-spacer{flex:1}
.tr-count{color:var(--tr-muted);font-size:.9em}
.tr-list{list-style:none;margin:0;padding:0;display:flex;flex-direction:column;gap:.4rem}
.tr-empty{color:var(--tr-muted);padding:.6rem}
.tr-entry{border:1px solid var(--tr-border);border-radius:10px;background:var(--tr-panel)}
.tr-summary{display:grid;grid-template-columns:4.2rem 1.6rem minmax(0,1fr) auto;gap:.4rem;align-items:center;padding:.45rem .6rem;cursor:pointer;list-style:none}
.tr-summary::-webkit-details-marker{display:none}
.tr-time{color:var(--tr-muted);font-variant-numeric:tabular-nums;font-size:.85em}
.tr-route-line{font-family:monospace;font-size:.85em;color:var(--tr-muted);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.tr-details{display:flex;flex-wrap:wrap;gap:.3rem;justify-content:flex-end;font-size:.8em}
.tr-pill{border-radius:999px;padding:.05rem .5rem;background:var(--tr-soft);color:var(--tr-muted)}
.tr-pill-ok{background:var(--tr-ok-soft);color:var(--tr-ok)}
.tr-pill-warn{background:var(--tr-warn-soft);color:var(--tr-warn)}
.tr-pill-danger{background:var(--tr-danger-soft);color:var(--tr-danger)}
.tr-body{padding:.4rem .8rem .8rem;display:flex;flex-direction:column;gap:.5rem}
.tr-section h4{margin:.2rem 0;font-size:.9em}
.tr-route{display:flex;flex-wrap:wrap;align-items:center;gap:.4rem}
.tr-node{border:1px solid var(--tr-border);border-radius:8px;padding:.25rem .5rem;background:var(--tr-soft)}
.tr-node small{display:block;color:var(--tr-muted)}
.tr-code{font-family:monospace;font-size:.85em;background:var(--tr-code);border-radius:6px;padding:.5rem;white-space:pre-wrap;word-break:break-word;max-height:22rem;overflow:auto;margin:0}
.tr-card{border:1px solid var(--tr-border);border-radius:10px;padding:.6rem .8rem;overflow-wrap:break-word}
.tr-card table{border-collapse:collapse;width:100%;font-size:.9em}
.tr-card th,.tr-card td{border-bottom:1px solid var(--tr-border);padding:.25rem .4rem;text-align:left;vertical-align:top}
.tr-cards{display:flex;flex-direction:column;gap:.6rem}
.tr-muted{color:var(--tr-muted)}
.tr-mono{font-family:monospace;word-break:break-all}
@media (max-width:640px){.tr-summary{grid-template-columns:3.6rem 1.4rem minmax(0,1fr)}.tr-details{grid-column:1/-1;justify-content:flex-start}}
`;

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function describeSize(bytes) {
    const n = Number(bytes) || 0;
    if (n <= 0) return "0 o";
    if (n < 1024) return n + " o";
    if (n < 1024 * 1024) return (n / 1024).toFixed(1) + " Ko";
    return (n / (1024 * 1024)).toFixed(1) + " Mo";
  }

  const frenchNumber = (n) => Number(n || 0).toLocaleString("fr-FR");

  function formatTime(at) {
    return new Date(Number(at) || 0).toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  }

  function formatDate(seconds) {
    if (seconds === undefined || seconds === null || !Number.isFinite(Number(seconds))) return "—";
    return new Date(Number(seconds) * 1000).toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
  }

  function queryParams(path) {
    const text = typeof path === "string" ? path : "";
    const mark = text.indexOf("?");
    if (mark < 0) return [];
    return Array.from(new URLSearchParams(text.slice(mark + 1)).entries());
  }

  // The view brings its own rules, added once. The page's content security policy refuses inline
  // style elements, so they go in as a constructed style sheet where the engine has them.
  let styleAdded = false;
  function addStyle() {
    if (styleAdded || document.getElementById("tr-style")) return;
    styleAdded = true;
    if (typeof CSSStyleSheet === "function" && Array.isArray(document.adoptedStyleSheets)) {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(STYLE);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
      return;
    }
    const style = el("style");
    style.id = "tr-style";
    style.textContent = STYLE;
    document.head.append(style);
  }

  function storedList(items) {
    const list = el("ul", "tr-stored");
    if (!items || items.length === 0) {
      list.append(el("li", "tr-muted", "Rien n'est enregistré."));
      return list;
    }
    for (const item of items) {
      const line = el("li");
      line.append(el("strong", null, item.where || ""), document.createTextNode(" : " + (item.what || "")));
      if (item.form) line.append(document.createTextNode(" — "), el("em", null, item.form));
      list.append(line);
    }
    return list;
  }

  // A body shown re-indented when it is JSON; a long one as a preview until asked for whole.
  function bodyBlock(text) {
    let shown = String(text);
    try {
      shown = JSON.stringify(JSON.parse(shown), null, 2);
    } catch (_) {
      // not JSON: shown as it is
    }
    const block = el("div", "tr-body-block");
    const pre = el("pre", "tr-code");
    if (shown.length <= BODY_PREVIEW) {
      pre.textContent = shown;
      block.append(pre);
      return block;
    }
    pre.textContent = shown.slice(0, BODY_PREVIEW) + "\n…";
    const more = el("button", "tr-more", "Tout afficher (" + frenchNumber(shown.length) + " caractères)");
    more.type = "button";
    more.addEventListener("click", () => {
      pre.textContent = shown;
      more.remove();
    });
    block.append(pre, more);
    return block;
  }

  function section(title, ...content) {
    const part = el("section", "tr-section");
    part.append(el("h4", null, title), ...content);
    return part;
  }

  function routeNode(name, detail) {
    const node = el("span", "tr-node", name);
    if (detail) node.append(el("small", null, detail));
    return node;
  }

  function routeOf(entry, origin) {
    const route = el("div", "tr-route");
    if (entry.local) {
      route.append(routeNode(origin, entry.local.detail || ""));
      return route;
    }
    const named = queryParams(entry.path).filter(([key]) => key === "q" || key === "url" || key === "name");
    const sent = named.length
      ? named.map(([, value]) => "« " + value + " »").join(", ") + " dans l'adresse"
      : describeSize(entry.request && entry.request.bytes);
    route.append(routeNode(origin, "envoie " + sent + " (chiffré pendant le transport : HTTPS)"));
    route.append(el("span", "tr-arrow", "→"), routeNode("Passerelle orvel-desktopapp", "Scaleway, Paris"));
    for (const hop of hopsOf(entry)) route.append(el("span", "tr-arrow", "→"), routeNode(hop.to || "", hop.what || ""));
    return route;
  }

  function entryBody(entry, origin) {
    const body = el("div", "tr-body");
    body.append(section("Trajet", routeOf(entry, origin)));
    if (entry.local) {
      body.append(section("Conservé", storedList(storedOf(entry.local))));
      return body;
    }
    const params = queryParams(entry.path);
    if (params.length) {
      const lines = el("ul");
      for (const [key, value] of params) lines.append(el("li", "tr-mono", key + " = " + value));
      body.append(section("Dans l'adresse de la requête", lines));
    }
    const request = entry.request;
    let sent;
    if (request && typeof request.body === "string") sent = bodyBlock(request.body);
    else if (request && Number(request.bytes) > 0)
      sent = el("p", null, describeSize(request.bytes) + " de données (fichier) — contenu non affiché.");
    else sent = el("p", null, "Aucun corps de requête.");
    body.append(section("Envoyé par votre appareil", sent));
    let received;
    if (entry.response && typeof entry.response.body === "string" && entry.response.body !== "")
      received = bodyBlock(entry.response.body);
    else if (entry.error) received = el("p", null, "Échec : " + entry.error);
    else received = el("p", null, "Aucun contenu.");
    body.append(section("Reçu", received));
    body.append(section("Enregistré par la passerelle", storedList(storedOf(entry.trace))));
    if (entry.trace && entry.trace.memory) body.append(el("p", "tr-muted", entry.trace.memory));
    if (!entry.trace) body.append(el("p", "tr-muted", "La passerelle n'a pas décrit cette requête (version plus ancienne)."));
    return body;
  }

  // A request still under way is neither a failure nor a success yet: it gets a neutral pill.
  function pills(entry) {
    const details = el("span", "tr-details");
    if (entry.local) return details;
    const response = entry.response;
    if (entry.error) details.append(el("span", "tr-pill tr-pill-danger", "échec"));
    else if (response && Number(response.status) >= 400) details.append(el("span", "tr-pill tr-pill-danger", "HTTP " + response.status));
    else if (!response) details.append(el("span", "tr-pill tr-pill-pending", "en cours…"));
    const request = entry.request;
    if (isSealedBody(request && request.body)) details.append(el("span", "tr-pill tr-pill-ok", "🔒 contenu chiffré"));
    else if (request && Number(request.bytes) > 0 && hopsOf(entry).length > 0)
      details.append(el("span", "tr-pill tr-pill-warn", "texte lisible par la passerelle (en mémoire)"));
    details.append(
      el("span", "tr-pill", "↑ " + describeSize(request && request.bytes) + " · ↓ " + describeSize(response && response.bytes)),
    );
    if (response && typeof response.duration_ms === "number" && Number.isFinite(response.duration_ms))
      details.append(el("span", "tr-pill", (response.duration_ms / 1000).toFixed(1) + " s"));
    return details;
  }

  function entryNode(entry, origin) {
    const item = el("li", "tr-item");
    const block = el("details", "tr-entry");
    const summary = el("summary", "tr-summary");
    const kind = entry.local ? "local" : entry.trace && ICONS[entry.trace.kind] ? entry.trace.kind : "other";
    const title = el("span", "tr-title");
    const name = entry.local ? entry.local.title : entry.trace && entry.trace.title;
    title.append(el("strong", null, name || "Échange avec la passerelle"));
    const line = entry.local ? entry.local.where || "" : (entry.method || "") + " " + (entry.path || "");
    title.append(el("div", "tr-route-line", line));
    summary.append(el("span", "tr-time", formatTime(entry.at)), el("span", "tr-icon", ICONS[kind]), title, pills(entry));
    block.append(summary);
    let built = false;
    block.addEventListener("toggle", () => {
      if (!block.open || built) return;
      built = true;
      block.append(entryBody(entry, origin));
    });
    item.append(block);
    item.dataset.version = String(entry.version);
    return item;
  }

  // ---- the inventory ----

  function factLine(label, text) {
    const line = el("li");
    line.append(el("strong", null, label), document.createTextNode(" : " + text));
    return line;
  }

  function projectRow(project, names) {
    const row = el("tr", "tr-project");
    const nameCell = el("td");
    nameCell.append(el("div", null, names[project.id] || "(projet)"));
    nameCell.append(el("small", "tr-muted", STORAGE_LABELS[project.storage] || String(project.storage || "")));
    const messages = Number(project.messages) > 0 ? project.messages + " (" + describeSize(project.messages_bytes) + ")" : "0";
    let files = "—";
    if (Number(project.files) > 0) {
      files = project.files + " (" + describeSize(project.files_bytes) + ")";
      if (project.files_sealed_on_disk === true) files += " 🔒";
      else if (project.files_sealed_on_disk === false) files += " ⚠";
    }
    const stored = el("td");
    stored.append(el("div", "tr-mono", project.name_stored || ""));
    stored.append(el("small", "tr-muted", project.name_sealed ? "nom chiffré : la passerelle ne le connaît pas" : "nom en clair"));
    row.append(nameCell, el("td", null, project.conversations || 0), el("td", null, messages), el("td", null, files), stored);
    return row;
  }

  function table(columns, rows) {
    const node = el("table");
    const head = el("tr");
    for (const column of columns) head.append(el("th", null, column));
    node.append(head, ...rows);
    return node;
  }

  function accountFacts(server) {
    const facts = el("ul", "tr-facts");
    const account = server.account || {};
    let accountText = "identifiant " + (server.username || "");
    if (account.email) accountText += ", adresse " + account.email;
    accountText +=
      ", créé le " + formatDate(account.created_at) + " ; " + (account.active_sessions || 0) + " session(s) de connexion active(s)";
    facts.append(factLine("Compte", accountText));
    const key = server.key;
    facts.append(
      factLine(
        "Clé de votre compte",
        key
          ? "enveloppée par votre phrase secrète (" + key.kdf + ", " + frenchNumber(key.iterations) +
              " itérations) et par votre code de récupération — stockée ainsi : " + key.wrapped
          : "aucune (chiffrement pas encore activé)",
      ),
    );
    const workflows = server.workflows || {};
    facts.append(factLine("Workflows", (workflows.count || 0) + ", dont " + (workflows.sealed || 0) + " chiffré(s)"));
    const reports = Array.isArray(server.bug_reports) ? server.bug_reports : [];
    const reportText = reports
      .map((r) => "n°" + r.id + " (" + formatDate(r.created_at) + (r.has_excerpt ? ", avec extrait d'échanges" : "") + ")")
      .join(", ");
    facts.append(factLine("Signalements", reports.length ? reportText + " — en clair, lisibles par l'administrateur" : "aucun"));
    return facts;
  }

  function platformCard(inventory) {
    const card = el("div", "tr-card tr-platform");
    const server = inventory.server;
    if (!server) {
      card.append(el("p", null, inventory.error || "Inventaire indisponible."));
      return card;
    }
    card.append(
      el("h3", null, "Sur la passerelle (Scaleway, Paris)"),
      el("p", "tr-muted", "Base platform.db et dossier des fichiers téléversés, sur le serveur. Voici, table par table, tout ce qu'elle garde pour votre compte."),
    );
    const names = inventory.names || {};
    const projects = Array.isArray(server.projects) ? server.projects : [];
    let rows = projects.map((project) => projectRow(project, names));
    if (rows.length === 0) {
      const cell = el("td", null, "Aucun projet.");
      cell.colSpan = 5;
      const row = el("tr");
      row.append(cell);
      rows = [row];
    }
    card.append(table(["Projet", "Conversations", "Messages", "Fichiers", "Tel que stocké"], rows));
    const sample = server.sample;
    if (sample) {
      card.append(el("p", null, "Votre dernier message enregistré (" + formatDate(sample.created_at) + "), exactement tel que la base le contient :"));
      card.append(el("pre", "tr-code", sample.stored || ""));
      card.append(
        el(
          "p",
          "tr-muted",
          sample.sealed
            ? frenchNumber(sample.length) + " caractères chiffrés : seul votre appareil, avec votre phrase secrète, peut les lire."
            : "Message en clair (projet d'avant le chiffrement).",
        ),
      );
    }
    card.append(accountFacts(server));
    const usage = Array.isArray(server.usage) ? server.usage : [];
    if (usage.length) {
      const usageRows = usage.map((line) => {
        const row = el("tr");
        row.append(
          el("td", null, USAGE_LABELS[line.kind] || String(line.kind || "")),
          el("td", null, line.count || 0),
          el("td", null, formatDate(line.first)),
          el("td", null, formatDate(line.last)),
        );
        return row;
      });
      card.append(
        table(["Journal de consommation (usage_events)", "Nombre", "Du", "Au"], usageRows),
        el("p", "tr-muted", "Chaque ligne : date, type, modèle ou fournisseur, statut, durée, jetons, identifiants du projet et de la conversation. Jamais de texte : ni question, ni réponse, ni requête de recherche, ni adresse de page."),
      );
    }
    if (server.retention) card.append(el("p", "tr-muted", server.retention));
    return card;
  }

  function storedCard(title, items, className) {
    const card = el("div", "tr-card " + className);
    card.append(el("h3", null, title), storedList(items));
    return card;
  }

  // ---- the view ----

  function buildFilter() {
    const filter = el("select", "tr-filter");
    filter.setAttribute("aria-label", "Filtrer les échanges");
    for (const f of FILTERS) {
      const option = el("option", null, f.text);
      option.value = f.value;
      filter.append(option);
    }
    return filter;
  }

  function mount(container, options) {
    const opts = options || {};
    const origin = opts.origin || "Votre appareil";
    addStyle();
    container.replaceChildren();
    let destroyed = false;
    let timer = null;

    const rootNode = el("div", "tr-root" + (opts.autoDark ? " tr-auto-dark" : ""));
    if (opts.intro) rootNode.append(el("p", "tr-intro", opts.intro));
    const tabs = el("div", "tr-tabs");
    const exchangesTab = el("button", "tr-tab tr-active", "Échanges de cette session");
    const storedTab = el("button", "tr-tab", "Ce qui est conservé, et où");
    exchangesTab.type = "button";
    storedTab.type = "button";
    tabs.append(exchangesTab, storedTab);
    const exchangesPane = el("div", "tr-pane tr-exchanges");
    const inventoryPane = el("div", "tr-pane tr-inventory");
    inventoryPane.hidden = true;
    const toolbar = el("div", "tr-toolbar");
    const filter = buildFilter();
    const count = el("span", "tr-count");
    const clear = el("button", "tr-clear", "Vider le journal");
    clear.type = "button";
    toolbar.append(filter, count, el("span", "tr-spacer"), clear);
    const list = el("ol", "tr-list");
    exchangesPane.append(toolbar, list);
    rootNode.append(tabs, exchangesPane, inventoryPane);
    container.append(rootNode);

    // What the core has sent so far, by id, and where the next poll starts: after the first
    // answer each poll asks only for entries newer than those held or changed since.
    let entries = new Map();
    let cursor = null;
    const drawn = new Map();
    let emptyItem = null;
    let generation = 0;  // raised by "Vider le journal": an answer asked for before it is dropped

    function absorb(answer) {
      if (Array.isArray(answer)) {
        // A whole log: it replaces what was held.
        entries = new Map(answer.map((entry) => [entry.id, entry]));
        const newest = answer.reduce((max, entry) => Math.max(max, Number(entry.id) || 0), 0);
        cursor = { id: newest, version: 0 };
        return;
      }
      if (!answer || typeof answer !== "object") return;
      if (answer.reset) entries = new Map();
      for (const entry of Array.isArray(answer.entries) ? answer.entries : []) entries.set(entry.id, entry);
      cursor = { id: answer.id, version: answer.version };
    }

    function dropDrawn() {
      for (const node of drawn.values()) node.remove();
      drawn.clear();
    }

    function draw() {
      const chosen = FILTERS.find((f) => f.value === filter.value) || FILTERS[0];
      const all = Array.from(entries.values());
      const kept = all.filter(chosen.keeps).sort((a, b) => (Number(b.at) || 0) - (Number(a.at) || 0));
      count.textContent = kept.length + " échange(s) affiché(s) sur " + all.length;
      const keptIds = new Set(kept.map((entry) => entry.id));
      for (const [id, node] of drawn) {
        if (keptIds.has(id)) continue;
        node.remove();
        drawn.delete(id);
      }
      if (kept.length && emptyItem) emptyItem.remove();
      let previous = null;
      for (const entry of kept) {
        let node = drawn.get(entry.id);
        if (!node || node.dataset.version !== String(entry.version)) {
          const fresh = entryNode(entry, origin);
          if (node) node.replaceWith(fresh);
          node = fresh;
          drawn.set(entry.id, node);
        }
        const wanted = previous ? previous.nextSibling : list.firstChild;
        if (wanted !== node) list.insertBefore(node, wanted);
        previous = node;
      }
      if (kept.length === 0) {
        if (!emptyItem) emptyItem = el("li", "tr-empty", "Aucun échange pour l'instant : posez une question, l'échange apparaîtra ici.");
        list.append(emptyItem);
      }
    }

    async function refreshEntries() {
      const asked = generation;
      let answer;
      try {
        answer = await opts.loadEntries(cursor ? { after: cursor } : undefined);
      } catch (error) {
        if (!destroyed) count.textContent = String(error);
        return;
      }
      if (destroyed || asked !== generation) return;
      absorb(answer);
      draw();
    }

    // One poll at a time: the next is planned once the previous one has been drawn.
    async function poll() {
      timer = null;
      await refreshEntries();
      if (!destroyed && timer === null) timer = setTimeout(poll, POLL_MS);
    }

    filter.addEventListener("change", () => {
      dropDrawn();
      draw();
    });

    clear.addEventListener("click", async () => {
      if (opts.clearEntries) {
        try {
          await opts.clearEntries();
        } catch (error) {
          count.textContent = String(error);
        }
      }
      if (destroyed) return;
      generation += 1;
      entries = new Map();
      cursor = null;
      dropDrawn();
      draw();
    });

    async function refreshInventory() {
      inventoryPane.replaceChildren(el("p", "tr-muted", "Chargement…"));
      let inventory;
      try {
        inventory = await opts.loadInventory();
      } catch (error) {
        inventory = { server: null, error: String(error), local: [] };
      }
      if (destroyed) return;
      inventory = inventory || {};
      const column = el("div", "tr-cards");
      column.append(
        platformCard(inventory),
        storedCard(inventory.localTitle || "Sur votre appareil", Array.isArray(inventory.local) ? inventory.local : [], "tr-local"),
        storedCard("Chez les prestataires", PROVIDERS, "tr-providers"),
      );
      if (inventory.unlisted && opts.forgetUnlisted) column.children[1].append(forgetUnlistedButton());
      inventoryPane.replaceChildren(column);
    }

    // What projects deleted since (here or elsewhere) left on this computer: removable at once.
    function forgetUnlistedButton() {
      const button = el("button", "tr-clear tr-forget-unlisted", "Effacer de ce poste");
      button.type = "button";
      button.addEventListener("click", async () => {
        button.disabled = true;
        try {
          await opts.forgetUnlisted();
        } catch (error) {
          button.replaceWith(el("p", "tr-muted", String(error)));
          return;
        }
        if (!destroyed) refreshInventory();
      });
      return button;
    }

    function choose(stored) {
      exchangesTab.classList.toggle("tr-active", !stored);
      storedTab.classList.toggle("tr-active", stored);
      exchangesPane.hidden = stored;
      inventoryPane.hidden = !stored;
      if (stored) refreshInventory();
    }
    exchangesTab.addEventListener("click", () => choose(false));
    storedTab.addEventListener("click", () => choose(true));

    poll();

    return {
      destroy() {
        destroyed = true;
        if (timer !== null) clearTimeout(timer);
        timer = null;
        container.replaceChildren();
      },
      showStored() {
        choose(true);
      },
    };
  }

  root.OrveTransparency = Object.freeze({ mount, describeSize });
})(typeof self !== "undefined" ? self : this);
