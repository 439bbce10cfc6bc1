// The chat turn in headless Chromium against the real core (page host) and the fake platform:
// composer, live progress fed by core events, the stored conversation with its action log and
// citations, error and advice bubbles with the problem report, images attached to a question.
// The model's turn itself is not run here: the reply of `send_message` is held or answered by
// the test, everything else goes to the core.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, signInWithVault, startFakePlatform, startPageHost, screenshotPath } from "./support.mjs";

const SCREENSHOTS = screenshotPath("chat");
const PASSPHRASE = "une phrase assez longue";

let chromium;
let platform;
let host;
before(async () => {
  chromium = await launchBrowser();
  platform = await startFakePlatform();
  host = await startPageHost({ env: platform.env });
});
after(async () => {
  await host?.stop();
  await platform?.stop();
  await chromium?.close();
});

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));
const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected]);

// Signs alice in (setting up her vault the first time) and opens a new discussion project.
async function openProject(page, name) {
  await signInWithVault(page, PASSPHRASE, { remember: true });
  await page.click("#new-session-button");
  await page.click('#wizard-type-cards .type-card[data-kind="discussion"]');
  await page.fill("#wizard-name-input", name);
  await page.click("#wizard-create-button");
  await page.waitForSelector("#project-wizard-overlay", { state: "hidden" });
  await page.waitForFunction(() => !document.getElementById("chat-input").disabled);
}

// With one project open, creates a second discussion project named `name`, which opens; the ids
// of both.
async function openSecondProject(page, name) {
  const activeId = () => page.getAttribute("#session-list .session-item.active", "data-session-id");
  const first = await activeId();
  await page.click("#new-session-button");
  await page.click('#wizard-type-cards .type-card[data-kind="discussion"]');
  await page.fill("#wizard-name-input", name);
  await page.click("#wizard-create-button");
  await page.waitForSelector("#project-wizard-overlay", { state: "hidden" });
  await page.waitForFunction((id) => document.querySelector("#session-list .session-item.active")?.dataset.sessionId !== id, first);
  return { first, second: await activeId() };
}

// Holds `send_message` until `answer` is called with {status, body}; records its arguments.
async function holdSendMessage(page) {
  const held = { args: null };
  let release;
  const answered = new Promise((resolve) => (release = resolve));
  held.answer = (reply) => release(reply);
  await page.route(/\/invoke\/send_message$/, async (route) => {
    held.args = route.request().postDataJSON();
    const { status = 200, body } = await answered;
    await route.fulfill({ status, contentType: "application/json", body: JSON.stringify(body) });
  });
  return held;
}

const T0 = 1767225600; // some day at a round hour, in seconds

const WEB_RESULT = "[S1] https://www.exemple.fr/meteo — pertinence 0.9\nIl fera beau.\n- un\n- deux";
const STORED_TURN = [
  { role: "user", content: "Quel temps ?", created_at: T0, id: 1 },
  {
    role: "assistant",
    content: "Je cherche.",
    created_at: T0 + 5,
    reasoning_content: "r".repeat(10000),
    tool_calls: [
      { id: "c1", function: { name: "search_web", arguments: '{"query":"météo   Paris"}' } },
      { id: "c2", function: { name: "read_web_page", arguments: "pas du JSON" } },
      { id: "c3", function: { name: "search_web", arguments: '{"query":"météo Paris"}' } },
      { id: "c4", function: { name: "read_file", arguments: '{"path":"notes.txt"}' } },
    ],
  },
  { role: "tool", tool_call_id: "c1", content: WEB_RESULT, created_at: T0 + 6 },
  { role: "tool", tool_call_id: "c3", content: "Cette recherche a déjà été effectuée dans ce tour.", is_error: true, created_at: T0 + 7 },
  { role: "tool", tool_call_id: "c4", content: "fichier introuvable", is_error: true, created_at: T0 + 8 },
  { role: "approval", approved: false, content: "Écriture de rapport.docx", created_at: T0 + 9 },
  { role: "assistant", content: "## Météo\nSelon [S1], il fera **beau** `[S1]` et [S7].", created_at: T0 + 75, id: 2, feedback: "up" },
];

describe("the chat turn", () => {
  test("shows live progress, then draws the stored conversation with its log and citations", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await openProject(page, "Météo");
      const held = await holdSendMessage(page);

      // Enter with spaces only sends nothing; Shift+Enter goes to the line.
      await page.fill("#chat-input", "   ");
      await page.press("#chat-input", "Enter");
      assert.equal(await page.$$eval("#chat-log .msg", (els) => els.length), 0);
      await page.fill("#chat-input", "Quel");
      await page.press("#chat-input", "Shift+Enter");
      await page.type("#chat-input", "temps ?");
      assert.equal(await page.inputValue("#chat-input"), "Quel\ntemps ?");
      await page.press("#chat-input", "Enter");

      await waitText(page, "#chat-log .msg-user", "Quel\ntemps ?");
      assert.equal(await page.inputValue("#chat-input"), "");
      assert.equal(await page.isDisabled("#chat-input"), true);
      assert.equal(await page.isDisabled("#image-button"), true);
      assert.equal(await page.isVisible("#chat-cancel"), true);
      assert.equal(await page.textContent("#chat-cancel"), "⏹ Arrêter");
      assert.equal(await page.evaluate(() => document.body.classList.contains("app-busy")), true);
      assert.deepEqual(await texts(page, "#chat-status > div"), ["Le modèle réfléchit — Démarrage (étape 0s, total 0s)"]);

      // Core events: a repeat of the last line is merged, the same event after another is new.
      const emit = (stage, detail) => host.post("/test/emit", { event: "agent-progress", payload: { stage, detail } });
      await emit("tool", "search_web");
      await emit("tool", "search_web");
      await emit("result", "search_web");
      await emit("tool", "search_web");
      await emit("plan", "pas du JSON");
      await emit("inconnu", "x");
      await page.waitForFunction(() => document.querySelectorAll("#chat-status > div").length === 5);
      const lines = await texts(page, "#chat-status > div");
      assert.deepEqual(lines.slice(0, 4), [
        "Le modèle réfléchit — Démarrage",
        "Traitement d’un outil — search_web",
        "Résultat reçu — search_web",
        "Traitement d’un outil — search_web",
      ]);
      assert.match(lines[4], /^Traitement en cours — x \(étape \ds, total \ds\)$/);
      await page.click("#chat-status");
      assert.equal(await page.evaluate(() => document.getElementById("chat-status").classList.contains("expanded")), true);

      // Stop: the core is asked, the progress says so, the button waits for the reply.
      await page.click("#chat-cancel");
      assert.equal(await page.textContent("#chat-cancel"), "⏳ Arrêt demandé…");
      assert.equal(await page.isDisabled("#chat-cancel"), true);
      // A line of its own: nothing awaits a validation.
      assert.match((await texts(page, "#chat-status > div")).at(-1), /^Arrêt en cours — Annulation demandée… \(étape/);
      assert.doesNotMatch(await page.textContent("#chat-status"), /Validation requise/);
      assert.deepEqual(held.args, { content: "Quel\ntemps ?", workflowId: null, workflowTitle: null, workflowNote: null, images: [] });

      held.answer({ body: STORED_TURN });
      await page.waitForSelector("#chat-status", { state: "hidden" });
      await page.waitForFunction(() => !document.getElementById("chat-input").disabled);
      assert.equal(await page.isVisible("#chat-cancel"), false);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "chat-input");
      assert.equal(await page.evaluate(() => document.body.classList.contains("app-busy")), false);

      // Bubbles: the question, the intent "Je cherche.", the refusal, the answer.
      assert.deepEqual(await page.$$eval("#chat-log > .msg", (els) => els.map((el) => el.className)), [
        "msg msg-user",
        "msg msg-assistant",
        "msg msg-assistant",
        "msg msg-assistant",
      ]);
      const answer = "#chat-log > .msg:last-child";
      assert.equal(await page.textContent(answer + " > h3"), "Météo");
      assert.equal(await page.textContent(answer + " strong"), "beau");
      // Citations: [S1] is a chip numbered 1, [S7] matches no passage, the one in code stays text.
      assert.deepEqual(await texts(page, answer + " .src-chip"), ["1", "?"]);
      assert.equal(await page.textContent(answer + " code"), "[S1]");
      assert.equal(await page.textContent(answer + " .src-list > summary"), "1 source");
      assert.equal(await page.textContent(answer + " .src-warning"), "Une citation ne correspond à aucun passage consulté.");
      await page.click(answer + " .src-chip >> nth=0");
      assert.equal(await page.textContent(".src-pop .src-text"), "Il fera beau.\n- un\n- deux");
      assert.equal(await page.getAttribute(".src-pop a", "target"), "_blank");
      await page.keyboard.press("Escape");
      assert.equal(await page.$(".src-pop"), null);
      // The action bar: copy and the rating already given.
      assert.deepEqual(await texts(page, answer + " .msg-actions button"), ["Copier", "👍", "👎"]);
      assert.deepEqual(await page.$$eval(answer + " .msg-feedback-button", (els) => els.map((el) => el.getAttribute("aria-pressed"))), ["true", "false"]);
      assert.deepEqual(await texts(page, "#chat-log > .msg-user .msg-actions button"), ["Copier"]);

      // The action log sits in the last bubble of the question, after its action bar.
      assert.equal(await page.evaluate((s) => document.querySelector(s).lastElementChild.className, answer), "action-log");
      assert.equal(
        await page.textContent(answer + " .action-log > summary"),
        "🧭 Cheminement : 2 itération(s), 4 appel(s) d'outils, 1 erreur(s) · 1 min 15 s",
      );
      const heads = await texts(page, answer + " .action-log-iteration-head");
      assert.match(heads[0], /^Itération 1 · \d\d:\d\d:05 · réflexion du modèle 5 s → 4 outil\(s\) demandé\(s\)$/);
      assert.match(heads[1], /^Itération 2 · \d\d:\d\d:15 · réflexion du modèle 1 min 07 s → réponse finale \(53 caractères\)$/);
      assert.equal(await page.textContent(answer + " .action-log-reasoning > summary"), "💭 Raisonnement du modèle (10\u202f000 caractères)");
      assert.match(await page.textContent(answer + " .action-log-reasoning > p"), /^r{8000}\n… \(2\u202f000 caractères de plus\)$/);
      assert.equal(await page.textContent(answer + " .action-log-intent"), "💬 « Je cherche. »");
      const entries = await page.$$eval(answer + " .action-log-list > li", (items) =>
        items.map((li) => [li.className, (li.querySelector("summary") || li).textContent.replace(/^\d\d:\d\d:\d\d/, "")]),
      );
      assert.deepEqual(entries, [
        ["action-log-ok", "🌐 Recherche web : « météo Paris »  → 2 résultat(s)"],
        ["action-log-ok", "📄 Lecture de la page   ⏳ sans résultat (tour interrompu)"],
        ["action-log-skip", "🌐 Recherche web : « météo Paris »  ↺ déjà faite dans cette réponse : résultat précédent réutilisé"],
        ["action-log-error", "📄 Lecture de notes.txt  ✗ fichier introuvable"],
        ["action-log-error", "⛔ Refusé : Écriture de rapport.docx"],
      ]);
      assert.equal(
        await page.textContent(answer + " .action-log-list > li:nth-child(2) pre"),
        "Outil demandé : read_web_page\nArguments : {}\n\nRésultat fourni au modèle :\n(aucun résultat enregistré)",
      );
      await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
      await page.screenshot({ path: SCREENSHOTS + "-turn.png", fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("labels every kind of tool call in the action log", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await openProject(page, "Journal");
      const held = await holdSendMessage(page);
      await page.fill("#chat-input", "Range le dossier");
      await page.press("#chat-input", "Enter");
      const page2000 = "Titre : Une   page\n" + "x".repeat(1981);
      // [tool, arguments, result, the entry's summary line]
      const table = [
        ["search_project_documents", { query: "budget   annuel" }, "--- rapport (1).pdf (page 3) — pertinence 0.82 ---\ntexte\n--- notes.txt (ligne 4) ---\nautre",
          "🔎 Recherche dans les documents : « budget annuel »  → 2 passage(s) — meilleur : rapport (1).pdf, page 3 (0.82)"],
        ["search_project_documents", { query: "x" }, "[S4] notes.txt, ligne 2\nLe budget",
          "🔎 Recherche dans les documents : « x »  → [S4] notes.txt, ligne 2 Le budget"],
        ["update_plan", { steps: [{ status: "done" }, { status: "skipped" }, { status: "pending" }] }, "Plan mis à jour.\nÉtape 3",
          "📋 Avancement du workflow : 2/3 étape(s)  → Plan mis à jour."],
        ["search_web", { query: "q" }, "aucun résultat", "🌐 Recherche web : « q »  → aucun résultat"],
        ["read_web_page", { url: "https://exemple.fr/page", start: 5000 }, page2000,
          "📄 Lecture de la page https://exemple.fr/page (à partir du caractère 5000)  → « Une page » — 2\u202f000 caractères"],
        ["read_files_batch", { paths: ["a.txt", "b.txt"] }, "a😀c", "📚 Lecture de 2 fichier(s) : a.txt, b.txt  → 3 caractères lus"],
        ["read_office_file", { source: "d.docx" }, "abc", "📄 Lecture de d.docx  → 3 caractères lus"],
        ["read_multiple_files", { paths: ["a", "b", "c"] }, "", "📚 Lecture de 3 fichier(s)  → 0 caractères lus"],
        ["list_directory", {}, "a\n\n  \nb\n", "📁 Contenu du dossier .  → 2 élément(s)"],
        ["directory_tree", { path: "docs" }, "a", "📁 Contenu du dossier docs  → 1 élément(s)"],
        ["search_files", { pattern: "*.pdf", path: "docs" }, "docs/a.pdf", "🔍 Recherche de fichiers « *.pdf » dans docs  → docs/a.pdf"],
        ["get_file_info", { path: "a.txt" }, "taille : 3", "ℹ️ Informations sur a.txt  ✓"],
        ["write_office_file", { path: "r.xlsx" }, "Écrit.", "✏️ Écriture de r.xlsx  → Écrit."],
        ["edit_file", { path: "c.txt" }, "😀".repeat(100), "✏️ Modification de c.txt  → " + "😀".repeat(79) + "…"],
        ["create_directory", { path: "neuf" }, "Créé.", "📁 Création du dossier neuf  → Créé."],
        ["move_file", { source: "a.txt", destination: "b.txt" }, "Déplacé.", "↪️ Déplacement de a.txt vers b.txt  → Déplacé."],
        ["mon_outil", { x: 1 }, "", '🔧 mon_outil {"x":1}  ✓'],
      ];
      const calls = table.map(([name, args], i) => ({ id: "k" + i, function: { name, arguments: JSON.stringify(args) } }));
      held.answer({
        body: [
          { role: "user", content: "Range le dossier", created_at: T0 },
          // An approval before any answer of the model is an iteration of its own.
          { role: "approval", approved: true, content: "Écriture de r.xlsx", created_at: T0 + 2 },
          { role: "assistant", content: "", created_at: T0 + 119.6, tool_calls: calls },
          ...table.map(([, , result], i) => ({ role: "tool", tool_call_id: "k" + i, content: result, created_at: T0 + 120 })),
          { role: "tool", tool_call_id: "inconnu", content: "orphelin", created_at: T0 + 120 },
          { role: "assistant", content: "Fini 😀.", created_at: T0 + 200, id: 3 },
        ],
      });
      await page.waitForSelector("#chat-log .action-log");
      const log = "#chat-log > .msg-assistant .action-log";
      assert.equal(
        await page.textContent(log + " > summary"),
        "🧭 Cheminement : 3 itération(s), " + table.length + " appel(s) d'outils · 3 min 20 s",
      );
      const heads = await texts(page, log + " .action-log-iteration-head");
      assert.match(heads[0], /^Itération 1 · \d\d:\d\d:02 → 0 outil\(s\) demandé\(s\)$/);
      assert.match(heads[1], /^Itération 2 · \d\d:\d\d:59 · réflexion du modèle 2 min 00 s → 17 outil\(s\) demandé\(s\)$/);
      assert.match(heads[2], /^Itération 3 · \d\d:\d\d:20 · réflexion du modèle 1 min 20 s → réponse finale \(7 caractères\)$/);
      const lines = await page.$$eval(log + " .action-log-list > li", (items) =>
        items.map((li) => (li.querySelector("summary") || li).textContent.replace(/^\d\d:\d\d:\d\d/, "")),
      );
      assert.deepEqual(lines, ["✅ Autorisé : Écriture de r.xlsx", ...table.map((row) => row[3])]);
      assert.equal(await page.$$eval(log + " .action-log-list > li.action-log-ok", (els) => els.length), table.length + 1);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("tells what the core could not settle of a project, at its opening or once settled", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await openProject(page, "Déplacement");
      const { first: sessionId } = await openSecondProject(page, "Autre");
      const opening = "Le déplacement des conversations de ce projet n'a pas pu se terminer : panne.";
      await page.route(/\/invoke\/switch_work_session$/, (route) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          body: JSON.stringify({ conversations: [], conversation_id: null, messages: [], notice: opening }),
        }),
      );
      await page.click(`#session-list .session-item[data-session-id="${sessionId}"]`);
      await page.waitForSelector("#chat-log .msg-info.history-notice");
      assert.deepEqual(await texts(page, "#chat-log .history-notice"), [opening]);

      // Settled later: the list is read again, and a failure is told; another project's word is not.
      let relist;
      const relisted = new Promise((resolve) => (relist = resolve));
      await page.route(/\/invoke\/list_conversations$/, (route) => {
        relist();
        return route.fulfill({ status: 200, contentType: "application/json", body: "[]" });
      });
      const later = "Le déplacement des conversations de ce projet n'a pas pu se terminer : toujours en panne.";
      await host.post("/test/emit", { event: "history-settled", payload: { session_id: "autre", notice: "x" } });
      await host.post("/test/emit", { event: "history-settled", payload: { session_id: sessionId, notice: later } });
      await page.waitForFunction(() => document.querySelectorAll("#chat-log .history-notice").length === 2);
      assert.deepEqual(await texts(page, "#chat-log .history-notice"), [opening, later]);
      await relisted;
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("says nothing of an opening the core answers as overtaken by a later one", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await openProject(page, "Premier");
      const { first, second } = await openSecondProject(page, "Second");

      // The first project's opening waits (as for history.db's check at start-up) and the core then
      // answers it as overtaken: the second project stays open and nothing is said.
      let release;
      const released = new Promise((resolve) => (release = resolve));
      let answered;
      const answeredFirst = new Promise((resolve) => (answered = resolve));
      await page.route(/\/invoke\/switch_work_session$/, async (route) => {
        if (route.request().postDataJSON().sessionId !== first) return route.continue();
        await released;
        await route.fulfill({
          status: 422,
          contentType: "application/json",
          body: JSON.stringify({ error: "Ouverture du projet remplacée par une ouverture plus récente." }),
        });
        answered();
      });
      await page.evaluate(() => document.getElementById("chat-log").replaceChildren());
      await page.click(`#session-list .session-item[data-session-id="${first}"]`);
      release();
      await answeredFirst;
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)));
      assert.equal(await page.getAttribute("#session-list .session-item.active", "data-session-id"), second);
      assert.deepEqual(await texts(page, "#chat-log .msg-error"), []);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("shows errors with a problem report and advice without one", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await openProject(page, "Erreurs");
      let held = await holdSendMessage(page);
      await page.fill("#chat-input", "Résume tout");
      await page.press("#chat-input", "Enter");
      held.answer({ status: 422, body: { error: "le modèle ne répond pas.\nRéessaie." } });
      await page.waitForSelector("#chat-log .msg-error");
      assert.equal(await page.textContent(".msg-error .msg-error-title"), "⚠️ Un problème est survenu");
      assert.equal(await page.textContent(".msg-error .msg-error-text"), "le modèle ne répond pas.\nRéessaie.");
      // The question stays on screen.
      assert.equal(await page.textContent("#chat-log .msg-user"), "Résume tout");

      await page.click(".msg-error .report-bug-button");
      await page.waitForSelector("#bug-report-overlay", { state: "visible" });
      assert.equal(await page.textContent("#bug-report-error"), "le modèle ne répond pas.\nRéessaie.");
      assert.equal(await page.isVisible("#bug-report-share-label"), false, "nothing stored to share yet");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "bug-report-comment");
      // Escape closes the dialog.
      await page.keyboard.press("Escape");
      assert.equal(await page.isVisible("#bug-report-overlay"), false);

      // A failed report keeps the dialog and the comment, ready to send again.
      await page.click(".msg-error .report-bug-button");
      let sent = null;
      await page.route(/\/invoke\/report_bug$/, (route) =>
        route.fulfill({ status: 422, contentType: "application/json", body: JSON.stringify({ error: "plateforme injoignable" }) }),
      );
      await page.fill("#bug-report-comment", "   ");
      await page.click("#bug-report-submit");
      await waitText(page, "#bug-report-feedback", "Le signalement n'a pas pu être envoyé : plateforme injoignable");
      assert.equal(await page.getAttribute("#bug-report-feedback", "class"), "error-line");
      assert.equal(await page.isEnabled("#bug-report-submit"), true);
      assert.equal(await page.isEnabled("#bug-report-comment"), true);
      await page.unroute(/\/invoke\/report_bug$/);

      // Through the core to the platform: a comment of spaces goes as null.
      page.on("request", (request) => {
        if (/\/invoke\/report_bug$/.test(request.url())) sent = request.postDataJSON();
      });
      await page.click("#bug-report-submit");
      await waitText(page, "#bug-report-feedback", "Merci ! Signalement n°41 envoyé à l'administrateur.");
      assert.deepEqual(sent, {
        error: "le modèle ne répond pas.\nRéessaie.",
        comment: null,
        source: "chat",
        messageId: null,
        details: null,
        excerpt: null,
      });
      assert.equal(await page.getAttribute("#bug-report-feedback", "class"), "bug-report-success");
      assert.equal(await page.isVisible("#bug-report-submit"), false);
      assert.equal(await page.textContent("#bug-report-cancel"), "Fermer");
      await page.click("#bug-report-cancel");
      assert.equal(await page.textContent(".msg-error .report-bug-button"), "✓ Signalé (n°41)");
      assert.equal(await page.isDisabled(".msg-error .report-bug-button"), true);
      await page.screenshot({ path: SCREENSHOTS + "-error.png" });

      // Advice: no report button, whether live or from a stored conversation.
      await page.unroute(/\/invoke\/send_message$/);
      held = await holdSendMessage(page);
      await page.fill("#chat-input", "Analyse les 400 fichiers");
      await page.press("#chat-input", "Enter");
      const advice = "la demande a utilisé tout le temps de réponse disponible. Découpe-la.";
      held.answer({ status: 422, body: { error: advice } });
      await page.waitForSelector("#chat-log .msg-advice");
      assert.equal(await page.textContent(".msg-advice .msg-error-title"), "💡 Demande trop vaste pour une seule réponse");
      assert.equal(
        await page.textContent(".msg-advice .msg-error-text"),
        "la demande a utilisé tout le temps de réponse disponible. Découpe-la.",
      );
      assert.equal(await page.$(".msg-advice .report-bug-button"), null);

      // A stored error gets its report button and an error log; the share line shows.
      await page.unroute(/\/invoke\/send_message$/);
      held = await holdSendMessage(page);
      await page.fill("#chat-input", "Encore");
      await page.press("#chat-input", "Enter");
      held.answer({
        body: [
          { role: "user", content: "Encore", created_at: T0 },
          { role: "error", content: "Erreur : délai dépassé", created_at: T0 + 3, id: 9 },
          { role: "user", content: "Et là ?", created_at: T0 + 10 },
          { role: "error", content: "Erreur : " + advice, created_at: T0 + 12 },
        ],
      });
      await page.waitForFunction(() => document.querySelectorAll("#chat-log > .msg").length === 4);
      assert.equal(await page.$$eval("#chat-log .report-bug-button", (els) => els.length), 1);
      assert.equal(await page.$$eval("#chat-log .msg-advice .report-bug-button", (els) => els.length), 0);
      assert.equal(
        await page.textContent("#chat-log > .msg-error .action-log > summary"),
        "🧭 Cheminement : 0 itération(s), 0 appel(s) d'outils, 1 erreur(s) · 3 s",
      );
      assert.match(await page.textContent("#chat-log > .msg-error .action-log-iteration-head"), /^⚠️ \d\d:\d\d:03 · Erreur : Erreur : délai dépassé$/);
      await page.click("#chat-log > .msg-error .report-bug-button");
      assert.equal(await page.isVisible("#bug-report-share-label"), true);
      await page.check("#bug-report-share");
      await page.click("#bug-report-submit");
      await waitText(page, "#bug-report-feedback", "Merci ! Signalement n°42 envoyé à l'administrateur.");
      assert.equal(sent.messageId, 9);
      assert.deepEqual(sent.excerpt[1], { role: "error", content: "Erreur : délai dépassé", created_at: T0 + 3 });
      assert.equal(sent.excerpt.length, 4);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("attaches at most four shrunk images and sends them with the question", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await openProject(page, "Images");
      // Pictures made in the page: a small opaque one and a wide transparent one.
      const [small, wide] = await page.evaluate(() =>
        [
          [40, 30, "#c00"],
          [2400, 100, null],
        ].map(([w, h, colour]) => {
          const canvas = document.createElement("canvas");
          canvas.width = w;
          canvas.height = h;
          if (colour) {
            const context = canvas.getContext("2d");
            context.fillStyle = colour;
            context.fillRect(0, 0, w, h);
          }
          return canvas.toDataURL("image/png").split(",")[1];
        }),
      );
      const png = (name, data) => ({ name, mimeType: "image/png", buffer: Buffer.from(data, "base64") });

      await page.setInputFiles("#image-input", [png("a.png", small), png("b.png", small), { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") }]);
      await page.waitForFunction(() => document.querySelectorAll("#image-tray .image-thumb img").length === 2);
      assert.equal(await page.inputValue("#image-input"), "", "the same file can be chosen again");
      assert.equal(await page.$$eval("#chat-log .msg", (els) => els.length), 0, "a file that is not an image is ignored");

      // The second choice is put together in the page: a 30-MB file is cheaper made there.
      await page.evaluate(
        ([small, wide]) => {
          const decoded = (data) => Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
          const transfer = new DataTransfer();
          for (const [name, bytes] of [
            ["c.png", decoded(wide)],
            ["casse.png", new TextEncoder().encode("pas une image")],
            ["lourde.png", new Uint8Array(30 * 1024 * 1024 + 1)],
            ["d.png", decoded(small)],
            ["e.png", decoded(small)],
            ["f.png", decoded(small)],
          ]) {
            transfer.items.add(new File([bytes], name, { type: "image/png" }));
          }
          const input = document.getElementById("image-input");
          input.files = transfer.files;
          input.dispatchEvent(new Event("change"));
        },
        [small, wide],
      );
      await page.waitForFunction(() => document.querySelectorAll("#chat-log .msg-error").length === 3);
      assert.deepEqual(await texts(page, "#chat-log .msg-error .msg-error-text"), [
        "« casse.png » : format d’image non lu. Enregistre-la en JPG ou PNG puis réessaie.",
        "« lourde.png » est trop lourde (plus de 30 Mo).",
        "4 images au plus par message : envoie les suivantes dans un autre message.",
      ]);
      assert.deepEqual(await page.$$eval("#image-tray img", (imgs) => imgs.map((img) => img.title)), ["a.png", "b.png", "c.png", "d.png"]);

      // The wide transparent picture: 1600 pixels wide at most, on white.
      const shrunk = await page.evaluate(async () => {
        const img = document.querySelector('#image-tray img[title="c.png"]');
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext("2d");
        context.drawImage(img, 0, 0);
        return { src: img.src.slice(0, 23), width: img.naturalWidth, height: img.naturalHeight, pixel: [...context.getImageData(5, 5, 1, 1).data] };
      });
      assert.equal(shrunk.src, "data:image/jpeg;base64,");
      assert.deepEqual([shrunk.width, shrunk.height], [1600, 67]);
      assert.ok(shrunk.pixel.slice(0, 3).every((v) => v > 245), "transparent parts come out white: " + shrunk.pixel);

      await page.click('#image-tray .image-remove[aria-label="Retirer b.png"]');
      assert.deepEqual(await page.$$eval("#image-tray img", (imgs) => imgs.map((img) => img.title)), ["a.png", "c.png", "d.png"]);

      // A pasted picture, when the clipboard holds no text, is attached as "Image collée".
      await page.evaluate(async (data) => {
        const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
        const transfer = new DataTransfer();
        transfer.items.add(new File([bytes], "image.png", { type: "image/png" }));
        const event = new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true });
        document.getElementById("chat-input").dispatchEvent(event);
      }, small);
      await page.waitForFunction(() => document.querySelectorAll("#image-tray .image-thumb img").length === 4);
      assert.equal(await page.getAttribute("#image-tray .image-thumb:last-child img", "alt"), "Image collée");

      // A file dropped on the log is attached; anywhere else the drop is refused and nothing happens.
      await page.click('#image-tray .image-remove[aria-label="Retirer Image collée"]');
      const drop = (selector, data) =>
        page.evaluate(
          ([selector, data]) => {
            const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
            const transfer = new DataTransfer();
            transfer.items.add(new File([bytes], "glissee.png", { type: "image/png" }));
            const target = document.querySelector(selector);
            const over = new DragEvent("dragover", { dataTransfer: transfer, bubbles: true, cancelable: true });
            target.dispatchEvent(over);
            const result = { over: document.getElementById("chat-form").classList.contains("image-over") };
            const dropped = new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true });
            target.dispatchEvent(dropped);
            return { ...result, prevented: dropped.defaultPrevented, after: document.getElementById("chat-form").classList.contains("image-over") };
          },
          [selector, data],
        );
      assert.deepEqual(await drop("#main-header", small), { over: false, prevented: true, after: false });
      assert.deepEqual(await page.$$eval("#image-tray img", (imgs) => imgs.map((img) => img.title)), ["a.png", "c.png", "d.png"]);
      assert.deepEqual(await drop("#chat-log", small), { over: true, prevented: true, after: false });
      await page.waitForFunction(() => document.querySelectorAll("#image-tray .image-thumb img").length === 4);
      assert.equal(await page.getAttribute("#image-tray .image-thumb:last-child img", "alt"), "glissee.png");

      // A question made of images alone.
      const held = await holdSendMessage(page);
      await page.click("#chat-form button[type=submit]");
      await page.waitForFunction(() => document.querySelectorAll("#chat-log .msg-user .msg-images img").length === 4);
      assert.equal(await page.isVisible("#image-tray"), false);
      assert.equal(held.args.content, "");
      assert.equal(held.args.images.length, 4);
      assert.ok(held.args.images.every((url) => url.startsWith("data:image/jpeg;base64,") && url.length <= 900000));
      held.answer({ body: [{ role: "user", content: "", images: held.args.images.slice(0, 2), created_at: T0 }] });
      await page.waitForFunction(() => document.querySelectorAll("#chat-log > .msg").length === 1);
      assert.equal(await page.textContent("#chat-log > .msg-user"), "");
      const strip = "#chat-log > .msg-user .msg-images img";
      assert.deepEqual(await page.$$eval(strip, (imgs) => imgs.map((img) => [img.alt, img.title])), [
        ["Image jointe", "Cliquer pour agrandir"],
        ["Image jointe", "Cliquer pour agrandir"],
      ]);
      await page.click(strip + " >> nth=0");
      assert.equal(await page.getAttribute(strip + " >> nth=0", "class"), "zoomed");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
