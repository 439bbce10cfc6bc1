// Where alice's data lives, in headless Chromium against the real core (page host) and the fake
// platform: her project and workflow kept in the clear from before her key vault are sealed
// through the migration card (a first attempt refused, then retried); the storage select of the
// project header moves the project's conversations; "Mes données" shows the exchange log growing
// while a turn runs, and the inventory of her data.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, says, scriptModel, startFakePlatform, startPageHost, screenshotBothThemes, screenshotPath } from "./support.mjs";

const SCREENSHOTS = screenshotPath("privacy");
const PASSPHRASE = "une phrase assez longue";

let chromium;
let platform;
let host;
let page;
let problems;
before(async () => {
  chromium = await launchBrowser();
  platform = await startFakePlatform({ extraArgs: ["--plain-data", "--encrypt-fails-once"] });
  host = await startPageHost({ env: platform.env });
  ({ page, problems } = await openPage(chromium.browser, host.url));
});
after(async () => {
  await host?.stop();
  await platform?.stop();
  await chromium?.close();
});

const waitVisible = (id) => page.waitForSelector("#" + id, { state: "visible" });
const text = (selector) => page.textContent(selector);
const sessionNames = () => page.$$eval(".session-item-name", (els) => els.map((el) => el.textContent));
const STORED_CONVERSATION = ".conversation-entry:not(.conversation-new) .conversation-entry-title";
const conversationCount = () => page.$$eval(STORED_CONVERSATION, (els) => els.length);

async function chooseStorage(mode) {
  await page.selectOption("#active-session-storage-select", mode);
}

async function settledStorage(mode) {
  await page.waitForFunction(
    (mode) => {
      const select = document.getElementById("active-session-storage-select");
      return !select.disabled && select.value === mode;
    },
    mode,
  );
}

describe("alice's data", () => {
  test("the migration card seals what was kept in the clear, and a refused run is retried", async () => {
    // Every text the progress line shows, in order.
    await page.evaluate(() => {
      window.__progress = [];
      const line = document.getElementById("vault-migrate-progress");
      new MutationObserver(() => window.__progress.push(line.textContent)).observe(line, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await waitVisible("login-form");
    await page.fill("#login-username", "alice");
    await page.fill("#login-password", "secret");
    await page.click("#login-submit");
    await waitVisible("vault-setup-form");
    await page.fill("#vault-setup-pass", PASSPHRASE);
    await page.fill("#vault-setup-confirm", PASSPHRASE);
    await page.click("#vault-setup-submit");
    await waitVisible("vault-code-card");
    await page.check("#vault-code-noted");
    await page.click("#vault-code-continue");

    // The platform refuses the first sealed project: the user stays on the card, with a retry.
    await waitVisible("vault-migrate-retry");
    assert.equal(
      await text("#vault-migrate-error"),
      "503 Service Unavailable : chiffrement indisponible — rien n'est perdu : réessaie.",
    );
    assert.equal(await text("#vault-migrate-progress"), "");
    assert.equal(await page.isVisible("#app-screen"), false);

    await page.click("#vault-migrate-retry");
    await waitVisible("app-screen");
    await screenshotBothThemes(page, SCREENSHOTS + "-migrated");
    const seen = await page.evaluate(() => window.__progress);
    for (const expected of [
      "Préparation…",
      "Chiffrement du projet « Ancien projet »… (1/2)",
      "Chiffrement de vos workflows… (2/2)",
      "Effacement de l’ancienne version non chiffrée… (2/2)",
    ])
      assert.ok(seen.includes(expected), expected + " in " + JSON.stringify(seen));
    // The sealed project opens under its new key, with its conversation.
    await page.waitForFunction(() => document.querySelectorAll(".session-item-name").length > 0);
    assert.deepEqual(await sessionNames(), ["Ancien projet"]);
    await page.click(".session-item");
    await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 1, STORED_CONVERSATION);
    assert.equal(await text(STORED_CONVERSATION), "Conversation d'avant");
  });

  test("the header's storage select moves the project's conversations, and asks before dropping them", async () => {
    await settledStorage("server");
    await chooseStorage("local");
    await settledStorage("local");
    assert.match(await text("#storage-notice"), /^💻 Conversations conservées sur ce poste seulement/);
    assert.equal(await conversationCount(), 1);
    await page.click(STORED_CONVERSATION);
    await page.waitForFunction(() => document.querySelector("#chat-log").textContent.includes("Bonjour d'avant"));

    // "none" would drop them: the question comes first, and "Non" changes nothing.
    await chooseStorage("none");
    await waitVisible("storage-confirm-overlay");
    assert.equal(
      await text("#storage-confirm-message"),
      "Les 1 conversation(s) de « Ancien projet » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?",
    );
    await page.click("#storage-confirm-no");
    await settledStorage("local");
    assert.equal(await conversationCount(), 1);

    await chooseStorage("none");
    await page.click("#storage-confirm-yes");
    await settledStorage("none");
    await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 0, STORED_CONVERSATION);
    assert.match(await text("#storage-notice"), /^⏳ Conversations non conservées/);

    // Back on the platform, with nothing to ask.
    await chooseStorage("server");
    await settledStorage("server");
    assert.equal(await page.isVisible("#storage-notice"), false);
    assert.equal(await page.isVisible("#active-session-storage-error"), false);
  });

  test("the settings keep the default storage of new projects", async () => {
    await page.click("#open-settings-button");
    await waitVisible("settings-overlay");
    await page.selectOption("#settings-default-storage", "local");
    await page.waitForFunction(() => !document.getElementById("settings-storage-status").hidden);
    assert.equal(await text("#settings-storage-status"), "Enregistré ✓ (s'applique aux nouveaux projets)");
    await page.click("#close-settings-button");
  });

  test("Mes données shows the log growing while a turn runs, then the inventory", async () => {
    await scriptModel(platform, [says("Réponse lente.", 2500)]);
    await page.fill("#chat-input", "Une question");
    await page.press("#chat-input", "Enter");

    await page.click("#open-transparency-button");
    await waitVisible("transparency-overlay");
    // The model's call shows while it is under way, then with its answer.
    const chatEntry = ".tr-item:has(.tr-route-line:text-is('POST /v1/chat/completions'))";
    await page.waitForSelector(chatEntry + " .tr-pill-pending");
    const loaded = (line) => Number(/sur (\d+)$/.exec(line)[1]);
    const before = loaded(await text(".tr-count"));
    // (Selectors are CSS strings: a backslash of the pattern is written twice.)
    await page.waitForSelector(chatEntry + " .tr-pill:text-matches('^\\\\d+\\\\.\\\\d s$')", { timeout: 15000 });
    // The answer is stored once it came: the log grows under the open view.
    await page.waitForFunction(
      (before) => Number(/sur (\d+)$/.exec(document.querySelector(".tr-count").textContent)[1]) > before,
      before,
    );
    assert.equal(await page.$$eval(chatEntry, (els) => els.length), 1);

    // Its detail is built when it is opened.
    await page.click(chatEntry + " summary");
    await page.waitForSelector(chatEntry + " .tr-section h4:text-is('Envoyé par votre appareil')");
    await screenshotBothThemes(page, SCREENSHOTS + "-exchanges");

    await page.click(".tr-tab:text-is('Ce qui est conservé, et où')");
    await page.waitForSelector(".tr-platform .tr-project");
    assert.match(await text(".tr-platform .tr-project"), /^Ancien projet/);
    assert.match(await text(".tr-local"), /^Sur ce poste/);
    assert.match(await text(".tr-local"), /Historique local : /);
    assert.match(await text(".tr-providers"), /Scaleway Generative APIs \(Paris\)/);
    await screenshotBothThemes(page, SCREENSHOTS + "-inventory");

    // Closing stops the view; opening again mounts a fresh one.
    await page.keyboard.press("Escape");
    await page.waitForSelector("#transparency-overlay", { state: "hidden" });
    assert.equal(await page.$$eval("#transparency-body > *", (els) => els.length), 0);
    await page.click("#open-transparency-button");
    await page.waitForSelector(".tr-count:text-matches('sur \\\\d+$')");
    assert.equal(await page.$$eval(".tr-root", (els) => els.length), 1);
    await page.click("#close-transparency-button");
    assert.deepEqual(problems, []);
  });
  test("the privacy view asks only for what is new, and cuts long bodies for display", async () => {
    const seen = await page.evaluate(async () => {
      const search = "/v1/search?q=m%C3%A9t%C3%A9o";
      const answers = [
        // A core that answers the whole log.
        [{ id: 1, version: 1, at: 1000, method: "GET", path: "/sessions", response: { status: 200, body: "[]", bytes: 2, duration_ms: 40 } }],
        // Then only what changed: entry 1 got a new version, entry 2 is new.
        {
          entries: [
            { id: 1, version: 2, at: 1000, method: "GET", path: "/sessions", response: { status: 500, body: "{}", bytes: 2, duration_ms: 40 } },
            { id: 2, version: 1, at: 2000, method: "POST", path: search, request: { body: "x".repeat(10000), bytes: 10000 } },
          ],
          id: 2,
          version: 5,
          reset: false,
        },
        // The log was cleared meanwhile: only these entries count.
        { entries: [{ id: 7, version: 1, at: 3000, local: { title: "Enregistré ici", where: "history.db", stored: [] } }], id: 7, version: 6, reset: true },
      ];
      const calls = [];
      const container = document.createElement("div");
      document.body.append(container);
      const view = window.OrveTransparency.mount(container, {
        loadEntries: async (args) => {
          calls.push(args === undefined ? null : args);
          return answers[Math.min(calls.length, answers.length) - 1];
        },
        loadInventory: async () => ({}),
      });
      const drawn = () => ({
        lines: [...container.querySelectorAll(".tr-route-line")].map((el) => el.textContent),
        pills: [...container.querySelectorAll(".tr-details")].map((el) => el.textContent),
        count: container.querySelector(".tr-count").textContent,
      });
      const until = async (n) => {
        while (calls.length < n) await new Promise((resolve) => setTimeout(resolve, 50));
        await new Promise((resolve) => setTimeout(resolve, 50));
      };
      const steps = [];
      for (let n = 1; n <= 3; n++) {
        await until(n);
        steps.push(drawn());
        if (n === 2) {
          const searchEntry = container.querySelectorAll(".tr-entry")[0];
          searchEntry.open = true;
          await new Promise((resolve) => setTimeout(resolve, 50));
          steps.push({
            route: searchEntry.querySelector(".tr-route").textContent,
            preview: searchEntry.querySelector(".tr-code").textContent.length,
            more: searchEntry.querySelector(".tr-more").textContent,
          });
        }
      }
      view.destroy();
      container.remove();
      return { calls, steps };
    });
    assert.deepEqual(seen.calls, [null, { after: { id: 1, version: 0 } }, { after: { id: 2, version: 5 } }]);
    const [first, second, opened, third] = seen.steps;
    assert.deepEqual(first.lines, ["GET /sessions"]);
    assert.equal(first.count, "1 échange(s) affiché(s) sur 1");
    assert.deepEqual(second.lines, ["POST /v1/search?q=m%C3%A9t%C3%A9o", "GET /sessions"]);
    assert.match(second.pills[0], /^en cours…/);
    assert.match(second.pills[1], /^HTTP 500/);
    assert.match(opened.route, /envoie « météo » dans l'adresse \(chiffré pendant le transport : HTTPS\)/);
    assert.equal(opened.preview, 6000 + "\n…".length);
    assert.match(opened.more, /^Tout afficher \(10\s000 caractères\)$/u);
    assert.deepEqual(third.lines, ["history.db"]);
    assert.equal(third.count, "1 échange(s) affiché(s) sur 1");
  });
});
