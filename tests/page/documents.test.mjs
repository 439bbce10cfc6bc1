// The project's documents in headless Chromium, through the real core, the office worker and the
// fake platform (its embeddings route and its scripted model): the automatic indexing of a new
// project followed live, the documents dialog with its states and an exclusion that is kept, an
// update indexing of a new file, and a turn that searches the documents and cites a passage.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  calls,
  launchBrowser,
  openPage,
  says,
  screenshotBothThemes,
  screenshotPath,
  scriptModel,
  signInWithVault,
  startFakePlatform,
  startPageHost,
} from "./support.mjs";

const SCREENSHOTS = screenshotPath("documents");
const PASSPHRASE = "une phrase assez longue";
const CONTRACT = "Le préavis de résiliation est de trois mois.";

let chromium;
let platform;
let host;
let folder;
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
  if (folder) rmSync(folder, { recursive: true, force: true });
});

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
