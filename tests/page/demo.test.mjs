// The demonstration of scripts/run --demo: the page against the fake platform with its
// demonstration model, from sign-in to one answer that lists and reads the project folder, cites
// the file it read and shows a table; the device key remembered in the demonstration's own
// Secret Service (scripts/keyring-session), so that signing in again asks no passphrase; the
// privacy view showing what the platform holds, dated by the platform's real clock.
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

// The times the page shows, "dd/mm/yyyy hh:mm" in the computer's time zone, as Date values.
function shownTimes(text, before) {
  const pattern = new RegExp(before + "(\\d\\d)/(\\d\\d)/(\\d{4}) (\\d\\d):(\\d\\d)", "g");
  return [...text.matchAll(pattern)].map(([, day, month, year, hour, minute]) => new Date(year, month - 1, day, hour, minute));
}

let chromium;
let started;
let platform;
let host;
let folder;
before(async () => {
  started = Date.now();
  chromium = await launchBrowser();
  platform = await startFakePlatform({ demo: true });
  host = await startPageHost({ env: platform.env, keyring: true });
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
      // "Se souvenir sur ce poste" as the card offers it, ticked.
      await signInWithVault(page, "une phrase assez longue", { remember: true });
      await createFolderProject(page, host, folder, "Démonstration");

      await page.fill("#chat-input", "Que contient le dossier ?");
      const turnStarted = Date.now();
      await page.press("#chat-input", "Enter");
      const last = "#chat-log > .msg:last-child";
      await page.waitForSelector(last + ".msg-assistant table", { timeout: 30000 });
      // The turn's path is timed by the platform's stamps: no longer than the turn took here.
      const took = Math.ceil((Date.now() - turnStarted) / 1000);
      const path = await page.textContent(last + " .action-log > summary");
      const timed = / · (?:(\d+) min )?(\d+) s$/.exec(path);
      if (timed) assert.ok(Number(timed[1] || 0) * 60 + Number(timed[2]) <= took, `« ${path} » for a turn of ${took} s`);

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

      // The privacy view lists what the platform holds: the project with its conversation, the
      // key; and, on this computer, the key in the system's keyring.
      await page.click("#open-transparency-button");
      await page.click(".tr-tab:text-is('Ce qui est conservé, et où')");
      await page.waitForSelector(".tr-platform .tr-project");
      const projects = await page.$$eval(".tr-platform .tr-project", (trs) =>
        trs.map((tr) => [...tr.querySelectorAll("td")].slice(0, 3).map((td) => td.textContent)),
      );
      assert.equal(projects.length, 1);
      assert.match(projects[0][0], /^Démonstration/);
      assert.deepEqual(projects[0].slice(1, 2), ["1"]);
      const facts = await page.textContent(".tr-platform .tr-facts");
      assert.match(facts, /Clé de votre compte : enveloppée par votre phrase secrète \(pbkdf2-sha256, /);
      // The account and the last message are dated now (to the minute), not by a counter.
      const dates = [
        ...shownTimes(await page.textContent(".tr-platform"), "Votre dernier message enregistré \\("),
        ...shownTimes(facts, "créé le "),
      ];
      assert.equal(dates.length, 2, "the account's and the last message's dates");
      for (const date of dates) {
        assert.ok(date >= started - 60000 && date <= Date.now(), `${date.toLocaleString("fr-FR")} is not the time of this run`);
      }
      assert.match(await page.textContent(".tr-local"), /Trousseau du système : la clé de votre compte/);
      await page.screenshot({ path: screenshotPath("demo-privacy") + ".png" });
      await page.click("#close-transparency-button");

      // Signed out and in again: the remembered key opens the vault, no passphrase asked.
      await page.click("#logout-button");
      await page.fill("#login-password", "secret");
      await page.click("#login-submit");
      await page.waitForSelector("#app-screen:not([hidden]), #vault-unlock-form:not([hidden])");
      assert.equal(await page.isVisible("#vault-unlock-form"), false, "the passphrase was asked again");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
