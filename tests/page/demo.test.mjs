// The demonstration of scripts/run --demo: the page against the fake platform with its
// demonstration model, from sign-in to one answer that lists and reads the project folder, cites
// the file it read and shows a table.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  createFolderProject,
  launchBrowser,
  openPage,
  signInWithVault,
  startFakePlatform,
  startPageHost,
  screenshotPath,
} from "./support.mjs";

let chromium;
let platform;
let host;
let folder;
before(async () => {
  chromium = await launchBrowser();
  platform = await startFakePlatform({ demo: true });
  host = await startPageHost({ env: platform.env });
  folder = mkdtempSync(join(tmpdir(), "orvel-demo-"));
  writeFileSync(join(folder, "notes.md"), "# Réunion de lancement\n\nBudget prévu : 12 000 euros.\n");
  writeFileSync(join(folder, "photo.png"), "pas une image");
});
after(async () => {
  await host?.stop();
  await platform?.stop();
  await chromium?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

describe("the demonstration", () => {
  test("signs in, opens a project on a folder and gets an answer that reads it", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await signInWithVault(page, "une phrase assez longue");
      await createFolderProject(page, host, folder, "Démonstration");

      await page.fill("#chat-input", "Que contient le dossier ?");
      await page.press("#chat-input", "Enter");
      const last = "#chat-log > .msg:last-child";
      await page.waitForSelector(last + ".msg-assistant table", { timeout: 30000 });

      assert.equal(await page.textContent(last + " strong"), "notes.md");
      assert.deepEqual(await page.$$eval(last + " .src-chip", (els) => els.map((el) => el.textContent)), ["1"]);
      const rows = await page.$$eval(last + " table tbody tr", (trs) =>
        trs.map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent)),
      );
      assert.deepEqual(rows, [
        ["Fichiers dans le dossier", "2"],
        ["Sous-dossiers", "0"],
        ["Lignes de notes.md", "3"],
        ["Mots", "10"],
        ["Début du fichier", "Réunion de lancement"],
      ]);
      await page.click(last + " .src-chip");
      assert.match(await page.textContent(".src-pop .src-text"), /Budget prévu : 12 000 euros\./);
      await page.keyboard.press("Escape");
      await page.screenshot({ path: screenshotPath("demo") + ".png", fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
