// Workflows in headless Chromium through the page host, the real core and the fake platform:
// drafting by the scripted model, editing with the preview, sharing inside alice's organisation,
// deleting with the two-click confirmation, and a launch whose plan the panel follows.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  assertTextsReadable,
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
  textContrasts,
} from "./support.mjs";

const SCREENSHOTS = screenshotPath("workflows");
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

const plans = (args, delayMs = 0) => calls("update_plan", args, delayMs);

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));
const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout: 20000 });
const item = (title) => `#workflows-list > li:has-text("${title}")`;

describe("workflows on the page", () => {
  test("drafted, edited with preview, shared, deleted, launched with its plan followed", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await signInWithVault(page, PASSPHRASE);
      await page.click("#new-session-button");
      await page.click('#wizard-type-cards .type-card[data-kind="discussion"]');
      await page.fill("#wizard-name-input", "Factures");
      await page.click("#wizard-create-button");
      await page.waitForSelector("#project-wizard-overlay", { state: "hidden" });
      await page.waitForFunction(() => !document.getElementById("chat-input").disabled);

      // The dialog opens on the empty list; alice's organisation offers sharing.
      await page.click("#open-workflows-button");
      await page.waitForSelector("#workflows-overlay", { state: "visible" });
      assert.ok(await page.isVisible("#workflows-empty"));
      assert.match(await page.textContent("#workflows-org-note"), /^Tu peux partager un workflow avec les membres de « /);

      // Drafted by the model from a description; an empty description is refused first.
      await page.click("#workflow-new");
      assert.equal(await page.isChecked('#workflow-kind-options input[value="discussion"]'), true);
      await page.click("#workflow-generate");
      await waitText(page, "#workflow-describe-error", "Décris ce que l’assistant doit faire.");
      await scriptModel(platform, [says(JSON.stringify({ title: "Tri des factures", content: "## Objectif\nTrier les factures\n\n## Étapes\n1. Lister" }))]);
      await page.fill("#workflow-description", "trier les factures du mois");
      await page.click("#workflow-generate");
      await waitText(page, "#workflow-edit-heading", "Nouveau workflow — à relire");
      assert.equal(await page.inputValue("#workflow-title"), "Tri des factures");
      assert.equal(await page.inputValue("#workflow-content"), "## Objectif\nTrier les factures\n\n## Étapes\n1. Lister");

      // The preview goes through the page's Markdown renderer.
      await page.click("#workflow-tab-preview");
      assert.ok(await page.isHidden("#workflow-content"));
      assert.deepEqual(await texts(page, "#workflow-preview :is(h2, h3)"), ["Objectif", "Étapes"]);

      // Reworked by the model: the name already typed stays.
      await scriptModel(platform, [says(JSON.stringify({ title: "Autre nom", content: "## Objectif\nTrier les factures\n\n## Étapes\n1. Lister\n2. Vérifier" }))]);
      await page.fill("#workflow-instruction", "ajoute une vérification");
      await page.click("#workflow-revise");
      await waitText(page, "#workflow-edit-error", "Workflow modifié : relis-le puis enregistre.");
      assert.equal(await page.inputValue("#workflow-title"), "Tri des factures");
      assert.deepEqual(await texts(page, "#workflow-preview li"), ["Lister", "Vérifier"]);
      await page.click("#workflow-save");
      await page.waitForSelector(item("Tri des factures"));
      assert.deepEqual(await texts(page, item("Tri des factures") + " .kind-pill"), ["Discussion"]);

      // Written by hand from the template, then deleted with the two-click confirmation.
      await page.click("#workflow-new");
      await page.click("#workflow-write-myself");
      assert.match(await page.inputValue("#workflow-content"), /^## Objectif\n\n\n## Ce dont j'ai besoin/);
      await page.fill("#workflow-title", "À jeter");
      await page.click("#workflow-save");
      await page.waitForSelector(item("À jeter"));
      const remove = item("À jeter") + ' button:text-is("Supprimer")';
      await page.click(remove);
      assert.equal(await page.textContent(item("À jeter") + " button.armed"), "Confirmer ?");
      await page.click(item("À jeter") + " button.armed");
      await page.waitForSelector(item("À jeter"), { state: "detached" });

      // Shared with the organisation: the first key is made, and the badge shows.
      await page.click(item("Tri des factures") + ' button:text-is("Partager")');
      await page.click(item("Tri des factures") + " button.armed");
      await page.waitForSelector(item("Tri des factures") + ' .share-pill:text-is("Partagé")');
      assert.ok(await page.isVisible(item("Tri des factures") + ' button:text-is("Ne plus partager")'));
      await screenshotBothThemes(page, SCREENSHOTS + "-list");
      await page.click("#workflows-close");

      // Launched from the composer's menu with a note; the panel follows the plan events.
      await page.click("#workflow-button");
      await page.waitForSelector("#workflow-menu", { state: "visible" });
      await page.click('#workflow-menu [role="menuitem"]:has-text("Tri des factures")');
      await waitText(page, "#workflow-chip-title", "Tri des factures");
      const half = { goal: "Trier les factures", steps: [{ title: "Lister", status: "in_progress" }, { title: "Vérifier", status: "pending" }] };
      const all = { steps: [{ title: "Lister", status: "done" }, { title: "Vérifier", status: "done" }] };
      await scriptModel(platform, [plans(half), plans(all, 1500), says("Tout est trié.", 1500)]);
      await page.fill("#chat-input", "seulement 2024");
      await page.press("#chat-input", "Enter");
      await waitText(page, "#chat-log .workflow-launch", "▶ Workflow : Tri des factures");
      await waitText(page, "#workflow-panel-progress", "Étape 1 sur 2 · Lister");
      // "Arrêter ce workflow" waits for the end of the turn, like the rest of the composer.
      assert.equal(await page.isVisible("#chat-cancel"), true);
      assert.equal(await page.$eval("#workflow-stop", (button) => button.disabled), true);
      assert.equal(await page.textContent("#workflow-panel-goal"), "Objectif : Trier les factures");
      assert.deepEqual(await page.$$eval("#workflow-panel-bar > span", (s) => s.map((e) => e.className)), ["in_progress", "pending"]);
      await waitText(page, "#workflow-panel-progress", "✍️ Rédaction de la réponse…");
      await waitText(page, "#workflow-panel-progress", "✓ Terminé");
      assert.ok(await page.isHidden("#workflow-stop"));
      await page.waitForFunction(() => !document.getElementById("chat-input").disabled);
      assert.equal(await page.$eval("#workflow-stop", (button) => button.disabled), false);
      assert.ok(await page.isHidden("#workflow-chip"));
      assert.match(await page.getAttribute("#workflow-panel", "class"), /\bfinished\b/);
      assert.equal(await page.textContent("#chat-log .workflow-launch + .workflow-note"), "seulement 2024");
      assert.equal(await page.textContent("#chat-log .workflow-body > summary"), "Voir le workflow");
      await screenshotBothThemes(page, SCREENSHOTS + "-plan");

      // The plan opened: its finished steps, like every other text, read at 4.5:1 in both themes.
      await page.click("#workflow-panel > summary");
      await page.waitForSelector("#workflow-panel-steps > li.done");
      for (const theme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: theme });
        assertTextsReadable(await page.evaluate(textContrasts), `the finished plan, ${theme}`);
      }
      await page.emulateMedia({ colorScheme: "light" });
      await page.click("#workflow-panel > summary");

      // Launched again, the model asks a question instead of making a plan: the panel waits
      // for the plan while the turn runs, and ends with the turn.
      await page.click("#workflow-button");
      await page.click('#workflow-menu [role="menuitem"]:has-text("Tri des factures")');
      await scriptModel(platform, [says("De quel mois parles-tu ?", 1500)]);
      await page.fill("#chat-input", "");
      await page.press("#chat-input", "Enter");
      await waitText(page, "#workflow-panel-progress", "Plan en préparation…");
      assert.ok(await page.isVisible("#workflow-panel"));
      await page.waitForFunction(() => !document.getElementById("chat-input").disabled, null, { timeout: 20000 });
      assert.match(await page.textContent("#chat-log > .msg:last-child"), /^De quel mois parles-tu \?/);
      assert.ok(await page.isHidden("#workflow-panel"), "the panel outlived its turn");
      assert.equal(await page.getByText("Plan en préparation", { exact: false }).filter({ visible: true }).count(), 0);
      await screenshotBothThemes(page, SCREENSHOTS + "-no-plan");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
