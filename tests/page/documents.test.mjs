// The project's documents in headless Chromium, through the real core, the office worker and the
// fake platform (its embeddings route and its scripted model): the automatic indexing of a new
// project followed live, the documents dialog with its states and an exclusion that is kept, an
// update indexing of a new file, and a turn that searches the documents and cites a passage;
// then runs held in the middle (the fake platform's gate on embeddings answers): one stopped from
// the page, and runs that a page loaded again finds, follows and stops.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ask,
  calls,
  createFolderProject,
  eventually,
  launchBrowser,
  openPage,
  platformPost,
  says,
  screenshotBothThemes,
  screenshotPath,
  scriptModel,
  signInWithVault,
  startFakePlatform,
  startPageHost,
  turnDone,
} from "./support.mjs";

const SCREENSHOTS = screenshotPath("documents");
const PASSPHRASE = "une phrase assez longue";
const CONTRACT = "Le préavis de résiliation est de trois mois.";

let chromium;
let platform;
let host;
let folder;
const folders = [];
before(async () => {
  chromium = await launchBrowser();
  platform = await startFakePlatform();
  host = await startPageHost({ env: platform.env });
  folder = mkdtempSync(join(tmpdir(), "orvel-documents-"));
  writeFileSync(join(folder, "contrat.txt"), CONTRACT + "\n");
  mkdirSync(join(folder, "notes"));
  writeFileSync(join(folder, "notes", "budget.txt"), "Le budget 2024 est de 12 000 euros.\n");
  writeFileSync(join(folder, "brouillon.txt"), "Un brouillon sans intérêt.\n");
});
after(async () => {
  await host?.stop();
  await platform?.stop();
  await chromium?.close();
  for (const made of [folder, ...folders]) if (made) rmSync(made, { recursive: true, force: true });
});

// A project folder holding `files` ({name: text}).
function projectFolder(files) {
  const made = mkdtempSync(join(tmpdir(), "orvel-documents-"));
  folders.push(made);
  for (const [name, text] of Object.entries(files)) writeFileSync(join(made, name), text + "\n");
  return made;
}

// The fake platform's gate on embeddings answers: {open: false} holds every answer, {step: true}
// lets the waiting ones go, {open: true} frees them all. Gives the embeddings requests received.
async function gate(body = {}) {
  const reply = await platformPost(platform, "/test/embeddings-gate", body);
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  return reply.body.requests;
}
const embeddingRequestsReach = (count) =>
  eventually(async () => (await gate()) >= count, { timeout: 30000, what: count + " embeddings requests" });

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));
const indexingOver = (page) =>
  page.waitForFunction(() => document.getElementById("indexing-indicator").hidden, null, { timeout: 60000 });

describe("the project's documents", () => {
  test("indexes a new project live, keeps an exclusion, updates, and cites a searched passage", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await signInWithVault(page, PASSPHRASE);
      await page.click("#new-session-button");
      await page.click('#wizard-type-cards .type-card[data-kind="read_write"]');
      await host.post("/test/dialog-answers", [folder]);
      await page.click("#wizard-pick-folder-button");
      await page.waitForFunction(() => !document.getElementById("wizard-folder-next").disabled);
      await page.click("#wizard-folder-next");
      await page.fill("#wizard-name-input", "Contrats");
      // Every text the indicator shows, to see the progress that goes by.
      await page.evaluate(() => {
        window.__indicatorTexts = [];
        const text = document.getElementById("indexing-indicator-text");
        new MutationObserver(() => window.__indicatorTexts.push(text.textContent)).observe(text, {
          childList: true,
          characterData: true,
          subtree: true,
        });
      });
      await page.click("#wizard-create-button");

      // The creation starts the indexing by itself; the sidebar follows it file by file.
      await page.waitForSelector("#indexing-indicator", { state: "visible" });
      await indexingOver(page);
      const seen = await page.evaluate(() => window.__indicatorTexts);
      assert.ok(seen.some((text) => /^📚 Indexation de « Contrats » : [0-2]\/3$/.test(text)), JSON.stringify(seen));
      await page.waitForFunction(() => document.getElementById("project-index-status-text").textContent === "3 sur 3 indexé(s)");
      assert.equal(await page.isVisible("#update-index-button"), false);

      // The dialog lists every file with its state; unticking one excludes it for good.
      await page.click("#index-project-button");
      await page.waitForSelector("#project-files-overlay", { state: "visible" });
      await page.waitForFunction(() => document.querySelectorAll("#project-files-list .project-file").length === 3);
      assert.deepEqual(await texts(page, "#project-files-list .project-file-name"), [
        "brouillon.txt",
        "contrat.txt",
        "notes/budget.txt",
      ]);
      assert.deepEqual(await texts(page, "#project-files-list .status-chip"), ["✓ Indexé", "✓ Indexé", "✓ Indexé"]);
      assert.equal(await page.textContent("#project-files-list .project-file-folder"), "notes/");
      assert.deepEqual(await texts(page, "#project-files-summary .status-chip"), ["3 indexé"]);
      assert.equal(await page.textContent("#project-files-index-button"), "Tout est à jour");
      await page.uncheck('#project-files-list input[aria-label="Consultable par l\'assistant : brouillon.txt"]');
      await page.waitForFunction(() => document.querySelector("#project-files-list .project-file-excluded"));
      await page.click("#close-project-files-button");
      await page.click("#index-project-button");
      await page.waitForFunction(() => document.querySelectorAll("#project-files-list .project-file").length === 3);
      assert.deepEqual(await texts(page, "#project-files-list .project-file-excluded .project-file-name"), ["brouillon.txt"]);
      assert.equal(await page.textContent("#project-index-status-text"), "2 sur 2 indexé(s) · 1 exclu(s)");

      // A new file waits to be indexed; the dialog's button indexes it and says how it went.
      writeFileSync(join(folder, "annexe.txt"), "Annexe : calendrier des paiements.\n");
      await page.fill("#project-files-filter", "annexe");
      await page.click("#close-project-files-button");
      await page.click("#index-project-button");
      await page.waitForFunction(() => document.getElementById("project-files-index-button").textContent === "Indexer 1 document(s)");
      assert.equal(await page.textContent("#update-index-button"), "↻ 1 à indexer");
      await page.fill("#project-files-filter", "zzz");
      assert.equal(await page.$$eval("#project-files-list .project-file", (rows) => rows.length), 0);
      assert.equal(await page.isVisible("#project-files-empty"), false);
      assert.equal(await page.isDisabled("#project-files-check-all"), true);
      await page.fill("#project-files-filter", "");
      await page.click("#project-files-index-button");
      await page.waitForFunction(() =>
        document.getElementById("project-files-progress").textContent.startsWith("Terminé"),
        null,
        { timeout: 60000 },
      );
      assert.equal(await page.textContent("#project-files-progress"), "Terminé : 1 indexé(s), 2 déjà à jour, 1 exclu(s).");
      await screenshotBothThemes(page, SCREENSHOTS + "-dialog", { fullPage: true });
      await page.click("#close-project-files-button");

      // The model searches the documents and cites the passage it found.
      await scriptModel(platform, [
        calls("search_project_documents", { query: "préavis de résiliation" }),
        says("Le préavis est de trois mois [S1]."),
      ]);
      await page.fill("#chat-input", "Quel est le préavis ?");
      await page.press("#chat-input", "Enter");
      await page.waitForFunction(() => !document.getElementById("chat-input").disabled, null, { timeout: 30000 });
      const last = "#chat-log > .msg:last-child";
      assert.deepEqual(await texts(page, last + " .src-chip"), ["1"]);
      await page.click(last + " .src-chip");
      assert.equal(await page.textContent(".src-pop .src-text"), CONTRACT);
      assert.match(await page.textContent(".src-pop"), /contrat\.txt — lignes 1-1/);
      await page.keyboard.press("Escape");
      await screenshotBothThemes(page, SCREENSHOTS + "-citation", { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

const showsText = (page, id, text, timeout = 30000) =>
  page.waitForFunction(([id, text]) => document.getElementById(id).textContent === text, [id, text], { timeout });
const INDICATOR = "indexing-indicator-text";
const STOPPING = "📚 Arrêt de l'indexation demandé…";

// Opens the project of that name from the sidebar.
async function openProjectNamed(page, name) {
  await page.click(`.session-item:has(.session-item-name:text-is("${name}"))`);
  await page.waitForFunction((name) => document.getElementById("active-session-name").textContent === name, name);
}

// Signs in again on a page loaded again while a run is held at its first file.
async function reloadDuringRun(page) {
  await page.reload();
  await signInWithVault(page, PASSPHRASE);
}

describe("an indexing held in the middle", () => {
  test("a stop ends the run as interrupted, and the next run indexes only the files left", async () => {
    const files = projectFolder({ "a.txt": "Premier texte.", "b.txt": "Deuxième texte.", "c.txt": "Troisième texte." });
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    const start = await gate({ open: false });
    try {
      await signInWithVault(page, PASSPHRASE);
      await createFolderProject(page, host, files, "Arrêtable");
      // The automatic indexing waits for the first file's vectors: stop it there.
      await embeddingRequestsReach(start + 1);
      await showsText(page, INDICATOR, "📚 Indexation de « Arrêtable » : 0/3");
      assert.match(await page.textContent("#project-index-status-text"), /^Indexation en cours : 0\/3 document\(s\)/);
      await page.click("#stop-index-button");
      await showsText(page, INDICATOR, STOPPING);
      assert.equal(await page.isDisabled("#stop-index-button"), true);
      assert.equal(await page.isDisabled("#indexing-indicator-stop"), true);
      assert.equal((await host.post("/invoke/indexing_status", {})).body, null);

      // The file under way is finished and kept; no file after it is started.
      await gate({ open: true });
      await showsText(page, "project-files-progress", "Interrompu : 0 indexé(s).");
      await showsText(page, "project-index-status-text", "1 sur 3 indexé(s)");
      assert.equal(await page.isVisible("#indexing-indicator"), false);
      assert.equal(await page.isVisible("#stop-index-button"), false);
      assert.equal(await page.isDisabled("#indexing-indicator-stop"), false);
      assert.equal(await page.textContent("#update-index-button"), "↻ 2 à indexer");
      assert.equal(await gate(), start + 1);
      await page.click("#index-project-button");
      await page.waitForFunction(() => document.querySelectorAll("#project-files-list .project-file").length === 3);
      assert.deepEqual(await texts(page, "#project-files-summary .status-chip"), ["1 indexé", "2 à indexer"]);
      assert.equal(await page.textContent("#project-files-index-button"), "Indexer 2 document(s)");
      assert.equal(await page.isDisabled("#project-files-index-button"), false);
      assert.equal(await page.isDisabled("#project-files-list input"), false);

      // The next run indexes the two files left and passes over the one kept. A stop clicked
      // during it reaches the core only once the run is over, and must leave nothing stopped.
      await gate({ open: false });
      await page.click("#project-files-index-button");
      await page.keyboard.press("Escape");
      await embeddingRequestsReach(start + 2);
      let letCancelGo;
      const cancelHeld = new Promise((resolve) => (letCancelGo = resolve));
      await page.route("**/invoke/cancel_indexing", async (route) => {
        await cancelHeld;
        await route.continue();
      });
      const cancelAnswered = page.waitForResponse((response) => response.url().endsWith("/invoke/cancel_indexing"));
      await page.click("#stop-index-button");
      await gate({ open: true });
      await showsText(page, "project-files-progress", "Terminé : 2 indexé(s), 1 déjà à jour.");
      await showsText(page, "project-index-status-text", "3 sur 3 indexé(s)");
      assert.equal(await gate(), start + 3);
      letCancelGo();
      await cancelAnswered;

      // A later run is followed and can be stopped as usual.
      writeFileSync(join(files, "d.txt"), "Quatrième texte.\n");
      await gate({ open: false });
      await page.click("#index-project-button");
      await showsText(page, "project-files-index-button", "Indexer 1 document(s)");
      await page.click("#project-files-index-button");
      await embeddingRequestsReach(start + 4);
      await page.waitForFunction(
        (id) => /^📚 Indexation de « Arrêtable » : [0-3]\/4$/.test(document.getElementById(id).textContent),
        INDICATOR,
      );
      assert.equal(await page.isDisabled("#stop-index-button"), false);
      assert.equal(await page.isDisabled("#indexing-indicator-stop"), false);
      await gate({ open: true });
      await showsText(page, "project-files-progress", "Terminé : 1 indexé(s), 3 déjà à jour.");
      await showsText(page, "project-index-status-text", "4 sur 4 indexé(s)");
      assert.deepEqual(await texts(page, "#project-files-summary .status-chip"), ["4 indexé"]);
      assert.deepEqual(problems, []);
    } finally {
      await gate({ open: true });
      await context.close();
    }
  });

  test("a page loaded again finds the run, follows its progress and sees its end", async () => {
    const files = projectFolder({ "annexe.txt": "Annexe des tarifs.", "rapport.txt": "Rapport annuel." });
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    const start = await gate({ open: false });
    try {
      await signInWithVault(page, PASSPHRASE);
      await createFolderProject(page, host, files, "Rapports");
      await embeddingRequestsReach(start + 1);
      await reloadDuringRun(page);

      // The project list's refresh asks the core for the run: its project, count and file.
      await showsText(page, INDICATOR, "📚 Indexation de « Rapports » : 0/2");
      assert.ok(
        ["annexe.txt", "rapport.txt"].includes(await page.getAttribute("#indexing-indicator", "data-tooltip")),
        await page.getAttribute("#indexing-indicator", "data-tooltip"),
      );
      await openProjectNamed(page, "Rapports");
      await page.waitForFunction(() =>
        document.getElementById("project-index-status-text").textContent.startsWith("Indexation en cours : 0/2 document(s)"),
      );
      assert.equal(await page.isVisible("#stop-index-button"), true);
      assert.equal(await page.isVisible("#update-index-button"), false);

      // Its events reach the new page: the second file starts, then the run ends.
      await gate({ step: true });
      await showsText(page, INDICATOR, "📚 Indexation de « Rapports » : 1/2");
      await page.click("#index-project-button");
      assert.equal(await page.textContent("#project-files-index-button"), "Indexation en cours…");
      assert.equal(await page.isDisabled("#project-files-index-button"), true);
      await gate({ open: true });
      await page.waitForSelector("#indexing-indicator", { state: "hidden" });
      await showsText(page, "project-index-status-text", "2 sur 2 indexé(s)");
      await showsText(page, "project-files-index-button", "Tout est à jour");
      assert.equal(await page.isVisible("#stop-index-button"), false);
      assert.equal(await gate(), start + 2);
      assert.deepEqual(problems, []);
    } finally {
      await gate({ open: true });
      await context.close();
    }
  });

  test("a stop asked from a page loaded again holds until the run ends, across a refresh of the project list", async () => {
    const files = projectFolder({ "devis.txt": "Devis signé.", "facture.txt": "Facture réglée." });
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    const start = await gate({ open: false });
    try {
      await signInWithVault(page, PASSPHRASE);
      await createFolderProject(page, host, files, "Suivi");
      await embeddingRequestsReach(start + 1);
      await reloadDuringRun(page);
      await openProjectNamed(page, "Suivi");
      await showsText(page, INDICATOR, "📚 Indexation de « Suivi » : 0/2");
      await page.click("#indexing-indicator-stop");
      await showsText(page, INDICATOR, STOPPING);

      // A finished turn refreshes the project list; the core already says no run goes on, but
      // the stopped one has not ended yet.
      await scriptModel(platform, [says("D'accord.")]);
      const asked = page.waitForResponse((response) => response.url().endsWith("/invoke/indexing_status"));
      await ask(page, "On continue ?");
      await turnDone(page);
      assert.equal((await (await asked).json()), null);
      assert.equal(await page.isVisible("#indexing-indicator"), true);
      assert.equal(await page.textContent("#" + INDICATOR), STOPPING);
      assert.equal(await page.isDisabled("#indexing-indicator-stop"), true);

      await gate({ open: true });
      await page.waitForSelector("#indexing-indicator", { state: "hidden" });
      await showsText(page, "project-index-status-text", "1 sur 2 indexé(s)", 10000);
      assert.equal(await page.textContent("#update-index-button"), "↻ 1 à indexer");
      assert.equal(await page.isDisabled("#indexing-indicator-stop"), false);
      assert.equal(await page.isDisabled("#stop-index-button"), false);
      assert.equal(await gate(), start + 1);
      assert.deepEqual(problems, []);
    } finally {
      await gate({ open: true });
      await context.close();
    }
  });
});
