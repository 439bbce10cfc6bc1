// The key-vault cards and the projects (sidebar, wizard, header, conversation list) in headless
// Chromium against the real core (page host) and the fake platform, which keeps alice's key
// envelope, projects and conversations while it runs.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { holdCommand, launchBrowser, openPage, startFakePlatform, startPageHost, screenshotPath } from "./support.mjs";

const SCREENSHOTS = screenshotPath("vault-projects");
const PASSPHRASE = "une phrase assez longue";
const RECOVERY_CODE = /^[A-Z0-9]{4}(-[A-Z0-9]{4}){5}$/;

let chromium;
before(async () => {
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
});

const visible = (page, id) => page.isVisible("#" + id);
const text = (page, id) => page.textContent("#" + id);
const waitVisible = (page, id) => page.waitForSelector("#" + id, { state: "visible" });
const waitHidden = (page, id) => page.waitForSelector("#" + id, { state: "hidden" });
const waitText = (page, id, expected) =>
  page.waitForFunction(([id, expected]) => document.getElementById(id).textContent === expected, [id, expected]);

// Whether each control of the unlock card (passphrase, remember, submit, forgotten) is disabled.
const unlockControlsDisabled = (page) =>
  page.$$eval("#vault-unlock-form input, #vault-unlock-form button", (els) => els.map((el) => el.disabled));

// The vault card shown alone on the sign-in card, or null.
const shownVaultCard = (page) =>
  page.evaluate(() => {
    const shown = [...document.querySelectorAll(".vault-card")].filter((card) => !card.hidden);
    return shown.length === 1 ? shown[0].id : shown.length === 0 ? null : "several";
  });

async function signIn(page) {
  await waitVisible(page, "login-form");
  await page.fill("#login-username", "alice");
  await page.fill("#login-password", "secret");
  await page.click("#login-submit");
}

async function signOut(page) {
  await page.click("#logout-button");
  await waitVisible(page, "login-form");
}

// Notes the code on the code card and finishes; gives the code.
async function finishWithCode(page) {
  await waitVisible(page, "vault-code-card");
  const code = await text(page, "vault-code");
  await page.check("#vault-code-noted");
  await page.click("#vault-code-continue");
  await waitVisible(page, "app-screen");
  return code;
}

async function setUpVault(page, { remember }) {
  await waitVisible(page, "vault-setup-form");
  await page.fill("#vault-setup-pass", PASSPHRASE);
  await page.fill("#vault-setup-confirm", PASSPHRASE);
  await page.setChecked("#vault-setup-remember", remember);
  await page.click("#vault-setup-submit");
  return finishWithCode(page);
}

describe("the key vault", () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform();
    host = await startPageHost({ env: platform.env });
  });
  after(async () => {
    await host?.stop();
    await platform?.stop();
  });

  test("is set up, unlocked, recovered and forgotten through its cards", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await signIn(page);
      await waitVisible(page, "vault-setup-form");
      assert.equal(await shownVaultCard(page), "vault-setup-form");
      for (const id of ["login-form", "portal-login", "login-subtitle", "reconfigure-button", "forget-device", "app-screen"]) {
        assert.equal(await visible(page, id), false, id);
      }
      assert.equal(await page.isChecked("#vault-setup-remember"), true);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "vault-setup-pass");
      await page.screenshot({ path: SCREENSHOTS + "-setup.png" });

      // The core's refusals, unchanged, with the fields as typed.
      await page.fill("#vault-setup-pass", "court");
      await page.fill("#vault-setup-confirm", "court");
      await page.click("#vault-setup-submit");
      await waitText(page, "vault-setup-error", "La phrase secrète doit faire au moins 10 caractères (une courte phrase facile à retenir).");
      assert.equal(await page.inputValue("#vault-setup-pass"), "court");
      assert.equal(await page.isEnabled("#vault-setup-submit"), true);
      await page.fill("#vault-setup-pass", PASSPHRASE);
      await page.fill("#vault-setup-confirm", PASSPHRASE + "!");
      await page.click("#vault-setup-submit");
      await waitText(page, "vault-setup-error", "Les deux phrases ne sont pas identiques.");

      // A code of 29 characters; "Terminer" follows the "noted" box.
      await page.fill("#vault-setup-confirm", PASSPHRASE);
      await page.uncheck("#vault-setup-remember");
      await page.click("#vault-setup-submit");
      await waitVisible(page, "vault-code-card");
      const code = await text(page, "vault-code");
      assert.equal(code.length, 29);
      assert.match(code, RECOVERY_CODE);
      assert.equal(await page.isEnabled("#vault-code-continue"), false);
      await page.check("#vault-code-noted");
      assert.equal(await page.isEnabled("#vault-code-continue"), true);
      await page.uncheck("#vault-code-noted");
      assert.equal(await page.isEnabled("#vault-code-continue"), false);
      await page.screenshot({ path: SCREENSHOTS + "-code.png" });
      await page.check("#vault-code-noted");
      await page.click("#vault-code-continue");
      await waitVisible(page, "app-screen");
      assert.equal(await shownVaultCard(page), null);
      assert.equal(await text(page, "vault-code"), "");

      // Not remembered: the next sign-in asks for the passphrase.
      await signOut(page);
      assert.equal(await visible(page, "forget-device"), false);
      await signIn(page);
      await waitVisible(page, "vault-unlock-form");
      assert.equal(await shownVaultCard(page), "vault-unlock-form");
      assert.equal(await page.isChecked("#vault-unlock-remember"), true);
      await page.fill("#vault-unlock-pass", "pas la bonne phrase");
      await page.click("#vault-unlock-submit");
      await waitText(page, "vault-unlock-error", "Phrase secrète incorrecte.");
      assert.equal(await visible(page, "vault-unlock-error"), true);
      assert.equal(await page.inputValue("#vault-unlock-pass"), "pas la bonne phrase");
      assert.deepEqual(await unlockControlsDisabled(page), [false, false, false, false]);
      assert.equal(await visible(page, "vault-unlock-progress"), false);

      // From "Déverrouiller" until the application shows (the key opened and stored, then the
      // vault asked again), the card takes no typing and says what it does.
      await page.uncheck("#vault-unlock-remember");
      await page.fill("#vault-unlock-pass", PASSPHRASE);
      const unlock = await holdCommand(page, "vault_unlock");
      await page.click("#vault-unlock-submit");
      await unlock.reached;
      const running = [true, true, true, true];
      assert.deepEqual(await unlockControlsDisabled(page), running);
      assert.equal(await visible(page, "vault-unlock-progress"), true);
      assert.equal(await text(page, "vault-unlock-progress"), "Déverrouillage en cours…");
      assert.equal(await visible(page, "vault-unlock-error"), false);
      const status = await holdCommand(page, "vault_status");
      unlock.release();
      await status.reached;
      assert.equal(await shownVaultCard(page), "vault-unlock-form");
      assert.deepEqual(await unlockControlsDisabled(page), running);
      assert.equal(await visible(page, "vault-unlock-progress"), true);
      await page.screenshot({ path: SCREENSHOTS + "-unlocking.png" });
      status.release();
      await waitVisible(page, "app-screen");

      // Recovery with the code; "Retour" keeps the unlock card as it was.
      await signOut(page);
      await signIn(page);
      await waitVisible(page, "vault-unlock-form");
      await page.fill("#vault-unlock-pass", "brouillon");
      await page.click("#vault-forgot");
      assert.equal(await shownVaultCard(page), "vault-recover-form");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "vault-recover-code");
      await page.click("#vault-recover-back");
      assert.equal(await shownVaultCard(page), "vault-unlock-form");
      assert.equal(await page.inputValue("#vault-unlock-pass"), "brouillon");
      await page.click("#vault-forgot");
      await page.fill("#vault-recover-code", "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF");
      await page.fill("#vault-recover-pass", "une nouvelle phrase");
      await page.fill("#vault-recover-confirm", "une nouvelle phrase");
      await page.click("#vault-recover-submit");
      await waitVisible(page, "vault-recover-error");
      assert.equal(await page.inputValue("#vault-recover-code"), "AAAA-BBBB-CCCC-DDDD-EEEE-FFFF");
      await page.fill("#vault-recover-code", code);
      await page.click("#vault-recover-submit");
      const newCode = await finishWithCode(page);
      assert.match(newCode, RECOVERY_CODE);
      assert.notEqual(newCode, code);

      // Remembered by the recovery: the line offers to forget it and the vault opens by itself.
      await signOut(page);
      await waitVisible(page, "forget-device");
      await signIn(page);
      await waitVisible(page, "app-screen");
      await signOut(page);
      await page.click("#forget-device-button");
      await waitVisible(page, "forget-device-done");
      assert.equal(await visible(page, "forget-device-ask"), false);
      await signIn(page);
      await waitVisible(page, "vault-unlock-form");
      await page.fill("#vault-unlock-pass", PASSPHRASE);
      await page.click("#vault-unlock-submit");
      await waitText(page, "vault-unlock-error", "Phrase secrète incorrecte.");
      await page.fill("#vault-unlock-pass", "une nouvelle phrase");
      await page.click("#vault-unlock-submit");
      await waitVisible(page, "app-screen");

      // The settings change the passphrase and hand out a new code.
      await page.click("#open-settings-button");
      await page.fill("#settings-current-passphrase", "une nouvelle phrase");
      await page.fill("#settings-new-passphrase", PASSPHRASE);
      await page.fill("#settings-confirm-passphrase", PASSPHRASE);
      await page.click('#settings-passphrase-form button[type="submit"]');
      await waitVisible(page, "settings-new-code");
      assert.match(await text(page, "settings-new-code"), RECOVERY_CODE);
      assert.equal(
        await text(page, "settings-passphrase-status"),
        "Phrase secrète changée ✓ Voici ton nouveau code de récupération (l'ancien ne fonctionne plus) : note-le en lieu sûr.",
      );
      assert.equal(await page.inputValue("#settings-current-passphrase"), "");
      await page.click("#settings-forget-device");
      await waitVisible(page, "settings-forget-status");
      assert.equal(
        await text(page, "settings-forget-status"),
        "Fait ✓ La clé reste utilisable jusqu'à la déconnexion ; ta phrase secrète sera ensuite redemandée sur ce poste.",
      );
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("projects", () => {
  let platform;
  let host;
  let folders;
  before(async () => {
    platform = await startFakePlatform();
    host = await startPageHost({ env: platform.env });
    folders = mkdtempSync(join(tmpdir(), "orvel-projects-"));
    mkdirSync(join(folders, "Rapports 2024"));
  });
  after(async () => {
    await host?.stop();
    await platform?.stop();
    if (folders) rmSync(folders, { recursive: true, force: true });
  });

  const rowNames = (page) => page.$$eval("#session-list .session-item-name", (names) => names.map((n) => n.textContent));
  const activeRowName = (page) => page.textContent("#session-list .session-item.active .session-item-name");

  test("are created through the wizard, renamed, switched and deleted", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await signIn(page);
      await setUpVault(page, { remember: false });
      assert.equal(await visible(page, "empty-state"), true);
      assert.equal(await page.$$eval("#empty-state-type-cards .type-card", (cards) => cards.length), 4);

      // A folder project: type, folder (answered by the dialog queue), name.
      await page.click("#new-session-button");
      await waitVisible(page, "project-wizard-overlay");
      assert.equal(await visible(page, "wizard-step-type"), true);
      const labels = await page.$$eval("#wizard-type-cards .type-card-label", (spans) => spans.map((s) => s.textContent));
      assert.deepEqual(labels, ["Discussion", "Analyse de fichiers", "Génération de contenu", "Libre / avancé"]);
      await page.click('#wizard-type-cards .type-card[data-kind="read_write"]');
      assert.equal(await visible(page, "wizard-step-folder"), true);
      assert.match(await text(page, "wizard-folder-explanation"), /^Choisis le dossier de travail\./);
      assert.equal(await page.isEnabled("#wizard-folder-next"), false);
      const folder = join(folders, "Rapports 2024");
      await host.post("/test/dialog-answers", [folder]);
      await page.click("#wizard-pick-folder-button");
      await waitText(page, "wizard-folder-chosen", "Dossier choisi : " + folder);
      assert.equal(await page.isEnabled("#wizard-folder-next"), true);
      await page.click("#wizard-folder-next");
      assert.equal(await visible(page, "wizard-step-name"), true);
      assert.equal(await page.inputValue("#wizard-name-input"), "Rapports 2024");
      await page.waitForFunction(() => !document.getElementById("wizard-model-select").disabled);
      assert.equal(await page.inputValue("#wizard-model-select"), "deepseek-v4.1-flash");
      assert.equal(await page.inputValue("#wizard-storage-select"), "server");
      await page.fill("#wizard-name-input", "   ");
      await page.click("#wizard-create-button");
      assert.equal(await text(page, "wizard-name-error"), "Indique un nom pour ce projet.");
      await page.fill("#wizard-name-input", "  Rapports  ");
      await page.selectOption("#wizard-model-select", "modele-raisonnement");
      await page.click("#wizard-create-button");
      await waitHidden(page, "project-wizard-overlay");
      assert.deepEqual(await rowNames(page), ["Rapports"]);
      assert.equal(await activeRowName(page), "Rapports");
      assert.equal(await visible(page, "session-workspace"), true);
      assert.equal(await text(page, "active-session-name"), "Rapports");
      assert.equal(await text(page, "active-session-kind-badge"), "✍️ Lecture/écriture");
      assert.equal(await text(page, "active-conversation-title"), "› Nouvelle conversation");
      await page.waitForFunction(() => document.getElementById("active-session-model-select").value === "modele-raisonnement");
      assert.equal(await page.isChecked("#auto-approve-writes"), false);
      assert.equal(await visible(page, "auto-approve-label"), true);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "chat-input");
      assert.equal(
        await page.$eval("#session-list .conversation-entry.active", (el) => el.textContent),
        "+ Nouvelle conversation",
      );

      // Renaming through the ⋯ menu.
      await page.click("#header-more > summary");
      assert.equal(await text(page, "active-session-dir"), "📂 " + folder);
      await page.click("#rename-session-button");
      assert.equal(await visible(page, "rename-session-form"), true);
      assert.equal(await visible(page, "active-session-name"), false);
      assert.equal(await page.inputValue("#rename-session-input"), "Rapports");
      await page.fill("#rename-session-input", "Rapports annuels");
      await page.click("#rename-session-submit");
      await waitText(page, "active-session-name", "Rapports annuels");
      assert.equal(await visible(page, "rename-session-form"), false);
      assert.deepEqual(await rowNames(page), ["Rapports annuels"]);

      // A discussion goes straight from the kind to the name.
      await page.click("#new-session-button");
      await page.click('#wizard-type-cards .type-card[data-kind="discussion"]');
      assert.equal(await visible(page, "wizard-step-name"), true);
      assert.equal(await page.inputValue("#wizard-name-input"), "");
      await page.fill("#wizard-name-input", "Questions");
      await page.click("#wizard-create-button");
      await waitHidden(page, "project-wizard-overlay");
      assert.deepEqual(await rowNames(page), ["Questions", "Rapports annuels"]);
      assert.equal(await activeRowName(page), "Questions");
      assert.equal(await text(page, "active-session-kind-badge"), "💬 Discussion");
      assert.equal(await text(page, "active-session-dir"), "Aucun dossier associé (discussion)");
      assert.equal(await visible(page, "auto-approve-label"), false);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.screenshot({ path: SCREENSHOTS + "-projects.png" });

      // Opening the other project.
      await page.click("#session-list .session-item:not(.active)");
      await waitText(page, "active-session-name", "Rapports annuels");
      assert.equal(await activeRowName(page), "Rapports annuels");
      assert.equal(await visible(page, "auto-approve-label"), true);

      // Deleting the project that is not open keeps the header; "Non" and the overlay keep it all.
      const otherRow = "#session-list .session-item:not(.active)";
      const deleteButton = otherRow + " .session-delete";
      await page.hover(otherRow);
      await page.click(deleteButton);
      await waitVisible(page, "delete-session-overlay");
      assert.equal(
        await text(page, "delete-session-message"),
        "Le projet « Questions » et tout son historique seront supprimés définitivement.",
      );
      assert.equal(await page.evaluate(() => document.activeElement?.id), "delete-session-cancel");
      await page.click("#delete-session-cancel");
      await waitHidden(page, "delete-session-overlay");
      assert.equal(await activeRowName(page), "Rapports annuels", "the row's button does not open the project");
      await page.hover(otherRow);
      await page.click(deleteButton);
      await page.click("#delete-session-confirm-button");
      await waitHidden(page, "delete-session-overlay");
      assert.deepEqual(await rowNames(page), ["Rapports annuels"]);
      assert.equal(await text(page, "active-session-name"), "Rapports annuels");

      // The projects come back from the platform after a new sign-in, none of them open: until
      // they arrive, the sidebar shows nothing of the project and conversation open before.
      const highlighted = () =>
        page.$$eval("#session-list .session-item.active, #session-list .conversation-entry", (els) => els.length);
      await signOut(page);
      await signIn(page);
      await waitVisible(page, "vault-unlock-form");
      const list = await holdCommand(page, "list_work_sessions");
      await page.fill("#vault-unlock-pass", PASSPHRASE);
      await page.click("#vault-unlock-submit");
      await list.reached;
      await waitVisible(page, "app-screen");
      assert.equal(await visible(page, "empty-state"), true);
      assert.equal(await highlighted(), 0);
      list.release();
      await page.waitForSelector("#session-list .session-item");
      assert.deepEqual(await rowNames(page), ["Rapports annuels"]);
      assert.equal(await visible(page, "empty-state"), true);
      assert.equal(await highlighted(), 0);
      await page.click("#session-list .session-item");
      await waitText(page, "active-session-name", "Rapports annuels");
      assert.equal(await activeRowName(page), "Rapports annuels");
      await page.waitForSelector("#session-list .conversation-entry.active");

      // Deleting the open project brings back the welcome view.
      await page.click("#session-list .session-item.active .session-delete");
      assert.equal(
        await text(page, "delete-session-message"),
        "Le projet « Rapports annuels » et tout son historique seront supprimés définitivement. Les fichiers du dossier ne seront pas supprimés.",
      );
      await page.click("#delete-session-confirm-button");
      await waitHidden(page, "delete-session-overlay");
      assert.deepEqual(await rowNames(page), []);
      assert.equal(await visible(page, "empty-state"), true);
      assert.equal(await visible(page, "session-workspace"), false);
      assert.equal(await page.isDisabled("#chat-input"), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  // Signs in and unlocks the vault when the core asks for it.
  async function enter(page) {
    await signIn(page);
    await page.waitForSelector("#vault-unlock-form:not([hidden]), #app-screen:not([hidden])");
    if (await visible(page, "vault-unlock-form")) {
      await page.fill("#vault-unlock-pass", PASSPHRASE);
      await page.click("#vault-unlock-submit");
    }
    await waitVisible(page, "app-screen");
  }

  test("the sidebar's collapsed state survives a reload", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      // Ctrl+B does nothing on the sign-in card.
      await page.keyboard.press("Control+b");
      assert.equal(await page.evaluate(() => localStorage.getItem("sidebarCollapsed")), null);
      await enter(page);
      const collapsed = () => page.$eval("#app-screen", (el) => el.classList.contains("sidebar-collapsed"));
      assert.equal(await collapsed(), false);
      await page.click("#sidebar-toggle");
      assert.equal(await collapsed(), true);
      assert.equal(await page.evaluate(() => localStorage.getItem("sidebarCollapsed")), "1");
      assert.equal(await page.getAttribute("#sidebar-toggle", "title"), "Déplier la barre latérale (Ctrl+B)");
      await page.screenshot({ path: SCREENSHOTS + "-collapsed.png" });

      await page.reload();
      await waitVisible(page, "login-form");
      assert.equal(await collapsed(), true);
      assert.equal(await page.getAttribute("#sidebar-toggle", "aria-label"), "Déplier la barre latérale (Ctrl+B)");
      await page.keyboard.press("Control+b");
      assert.equal(await collapsed(), true, "the sign-in card ignores Ctrl+B");
      await enter(page);
      await page.keyboard.press("Control+b");
      assert.equal(await collapsed(), false);
      assert.equal(await page.evaluate(() => localStorage.getItem("sidebarCollapsed")), "0");
      assert.equal(await page.getAttribute("#sidebar-toggle", "title"), "Replier la barre latérale (Ctrl+B)");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
