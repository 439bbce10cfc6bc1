// Every screen of the page at the window's default size (800×600) and at 1280×800, in both
// themes: nothing runs past the window's edges, the project header keeps its title clear of its
// tools, and a picture of each screen is kept with the run's screenshots. Then a project as a
// real sign-in draws it, after a turn, at the window's default size: nothing cut, nothing that
// scrolls sideways, the composer's tools on one row.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ask,
  assertErrorLinesReadable,
  assertTextsReadable,
  composerToolsOffRow,
  createFolderProject,
  errorLineContrasts,
  launchBrowser,
  openPage,
  says,
  scriptModel,
  signInWithVault,
  startFakePlatform,
  startPageHost,
  screenshotPath,
  textContrasts,
  turnDone,
} from "./support.mjs";

const SIZES = [
  { width: 800, height: 600 },
  { width: 1280, height: 800 },
];
const THEMES = ["light", "dark"];
const OVERLAYS = [
  "delete-session-overlay",
  "project-files-overlay",
  "settings-overlay",
  "workflows-overlay",
  "bug-report-overlay",
  "project-wizard-overlay",
  "transparency-overlay",
  "storage-confirm-overlay",
];
// The sign-in card's vault steps, each shown alone as the page shows them, with its texts filled.
const VAULT_CARDS = ["vault-setup-form", "vault-code-card", "vault-unlock-form", "vault-recover-form", "vault-migrate-card"];

let chromium;
let host;
before(async () => {
  chromium = await launchBrowser();
  host = await startPageHost({ config: { last_username: "alice" } });
});
after(async () => {
  await host?.stop();
  await chromium?.close();
});

// Runs in the page: the application screen with a project open, as the page's code fills the
// header (kind badge, name, conversation title, documents row, storage and model choices), a
// few projects in the sidebar, and a short conversation.
function openProjectScreen() {
  const byId = (id) => document.getElementById(id);
  const show = (id) => (byId(id).hidden = false);
  byId("login-screen").hidden = true;
  show("app-screen");
  byId("empty-state").hidden = true;
  show("session-workspace");
  byId("current-user").textContent = "alice.durand@exemple.fr";
  const list = byId("session-list");
  const kinds = [["read_write", "✍️"], ["read_only", "🔍"], ["discussion", "💬"], ["unrestricted", "⚡"]];
  kinds.forEach(([kind, icon], i) => {
    const row = document.createElement("li");
    row.className = "session-item" + (i === 0 ? " active" : "");
    const badge = document.createElement("span");
    badge.className = "kind-badge-compact kind-badge-" + kind;
    badge.textContent = icon;
    const name = document.createElement("span");
    name.className = "session-item-name";
    name.textContent = "Projet " + (i + 1) + " au nom assez long pour déborder de la barre";
    row.append(badge, name);
    list.append(row);
  });
  const badge = byId("active-session-kind-badge");
  badge.className = "kind-badge kind-badge-read_write";
  badge.textContent = "✍️ Lecture/écriture";
  badge.hidden = false;
  byId("active-session-name").textContent = "Rapports annuels 2024";
  const crumb = byId("active-conversation-title");
  crumb.textContent = "› Synthèse des rapports";
  crumb.hidden = false;
  show("project-index-row");
  byId("project-index-status-text").textContent = "12 documents indexés";
  show("active-session-storage-label");
  const model = byId("active-session-model-select");
  const option = document.createElement("option");
  option.textContent = "Un modèle au libellé particulièrement long";
  model.append(option);
  show("active-session-model-label");
  show("rename-session-button");
  byId("active-session-dir").textContent = "📁 /home/alice/Documents/Rapports annuels/2024/Versions définitives";
  const user = document.createElement("div");
  user.className = "msg msg-user";
  user.textContent = "Peux-tu résumer les rapports ?";
  const answer = document.createElement("div");
  answer.className = "msg msg-assistant";
  answer.textContent = "Voici les points clés des rapports de l'année.";
  byId("chat-log").append(user, answer);
  byId("chat-input").disabled = false;
  byId("storage-confirm-message").textContent =
    "Les 12 conversation(s) de « Rapports annuels 2024 » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?";
}

function showVaultCard({ id, all }) {
  for (const hidden of ["login-form", "login-subtitle", "reconfigure-button"]) {
    const el = document.getElementById(hidden);
    if (el) el.hidden = true;
  }
  for (const card of all) document.getElementById(card).hidden = card !== id;
  document.getElementById("vault-code").textContent = "ABCD-EFGH-IJKL-MNOP-QRST-UVWX";
  document.getElementById("vault-migrate-progress").textContent = "Chiffrement des conversations… (12/40)";
  const error = document.getElementById("vault-migrate-error");
  error.textContent = "Le chiffrement de tes données a échoué : le serveur ne répond pas. Tes données non chiffrées sont intactes.";
  error.hidden = false;
  document.getElementById("vault-migrate-retry").hidden = false;
}

function openEmptyScreen() {
  document.getElementById("login-screen").hidden = true;
  document.getElementById("app-screen").hidden = false;
  document.getElementById("current-user").textContent = "alice";
}

async function pageAt({ width, height }, theme) {
  const opened = await openPage(chromium.browser, host.url);
  await opened.page.setViewportSize({ width, height });
  await opened.page.emulateMedia({ colorScheme: theme });
  await opened.page.waitForFunction(() => document.getElementById("login-username").value === "alice");
  return opened;
}

// Boxes of what must stay inside the window, and the overflows that must not exist.
function measure() {
  const rect = (el) => el.getBoundingClientRect().toJSON();
  const visible = (el) => el && el.checkVisibility();
  const sidebar = document.getElementById("sidebar");
  const menu = document.querySelector(".header-menu");
  const cards = [...document.querySelectorAll(".modal-overlay:not([hidden]) .modal-card")].map(rect);
  return {
    viewport: { width: window.innerWidth, height: window.innerHeight },
    pageScrollWidth: document.documentElement.scrollWidth,
    sidebarOverflow: visible(sidebar) ? sidebar.scrollWidth - sidebar.clientWidth : 0,
    header: visible(document.querySelector(".header-bar"))
      ? {
          badge: rect(document.getElementById("active-session-kind-badge")),
          name: rect(document.getElementById("active-session-name")),
          tools: rect(document.querySelector(".header-tools")),
          more: rect(document.querySelector(".header-more > summary")),
        }
      : null,
    menu: visible(menu) ? rect(menu) : null,
    cards,
  };
}

const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;
const inside = (box, { width, height }) => box.left >= -0.5 && box.top >= -0.5 && box.right <= width + 0.5 && box.bottom <= height + 0.5;

function checkScreen(what, m) {
  assert.ok(m.pageScrollWidth <= m.viewport.width, `${what}: the page is ${m.pageScrollWidth}px wide`);
  assert.ok(m.sidebarOverflow <= 0, `${what}: the sidebar scrolls sideways by ${m.sidebarOverflow}px`);
  if (m.header) {
    const { badge, name, tools, more } = m.header;
    assert.ok(!overlaps(badge, tools), `${what}: the kind badge is under the header's tools`);
    assert.ok(!overlaps(name, tools), `${what}: the project name is under the header's tools`);
    assert.ok(name.width >= 112 - 0.5, `${what}: the project name is ${name.width}px wide`);
    assert.ok(inside(tools, m.viewport) && inside(more, m.viewport), `${what}: the header's tools leave the window`);
  }
  if (m.menu) assert.ok(inside(m.menu, m.viewport), `${what}: the ⋯ menu runs from ${m.menu.left} to ${m.menu.right}px`);
  for (const card of m.cards) assert.ok(inside(card, m.viewport), `${what}: a dialog runs past the window`);
}

for (const size of SIZES) {
  for (const theme of THEMES) {
    const tag = `${size.width}x${size.height}-${theme}`;
    describe(`every screen at ${size.width}×${size.height}, ${theme}`, () => {
      test("sign-in card and welcome view", async () => {
        const { page, context, problems } = await pageAt(size, theme);
        try {
          await page.screenshot({ path: screenshotPath(`layout-signin-${tag}.png`) });
          checkScreen("sign-in", await page.evaluate(measure));
          assertErrorLinesReadable(await page.evaluate(errorLineContrasts), `sign-in, ${tag}`);
          assertTextsReadable(await page.evaluate(textContrasts), `sign-in, ${tag}`);
          for (const card of VAULT_CARDS) {
            await page.evaluate(showVaultCard, { id: card, all: VAULT_CARDS });
            await page.screenshot({ path: screenshotPath(`layout-${card}-${tag}.png`) });
            checkScreen(card, await page.evaluate(measure));
            assertErrorLinesReadable(await page.evaluate(errorLineContrasts), `${card}, ${tag}`);
            assertTextsReadable(await page.evaluate(textContrasts), `${card}, ${tag}`);
          }
          await page.evaluate(openEmptyScreen);
          await page.screenshot({ path: screenshotPath(`layout-welcome-${tag}.png`) });
          checkScreen("welcome", await page.evaluate(measure));
          assertTextsReadable(await page.evaluate(textContrasts), `welcome, ${tag}`);
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
        }
      });

      test("an open project, its ⋯ menu and every dialog", async () => {
        const { page, context, problems } = await pageAt(size, theme);
        try {
          await page.evaluate(openProjectScreen);
          await page.screenshot({ path: screenshotPath(`layout-project-${tag}.png`) });
          checkScreen("project", await page.evaluate(measure));
          assertErrorLinesReadable(await page.evaluate(errorLineContrasts), `project, ${tag}`);
          assertTextsReadable(await page.evaluate(textContrasts), `project, ${tag}`);

          await page.click("#header-more > summary");
          await page.waitForSelector(".header-menu", { state: "visible" });
          await page.screenshot({ path: screenshotPath(`layout-menu-${tag}.png`) });
          checkScreen("⋯ menu", await page.evaluate(measure));
          assertTextsReadable(await page.evaluate(textContrasts), `⋯ menu, ${tag}`);
          await page.click("#header-more > summary");

          for (const id of OVERLAYS) {
            await page.evaluate((overlay) => (document.getElementById(overlay).hidden = false), id);
            await page.screenshot({ path: screenshotPath(`layout-${id.replace("-overlay", "")}-${tag}.png`) });
            checkScreen(id, await page.evaluate(measure));
            assertErrorLinesReadable(await page.evaluate(errorLineContrasts), `${id}, ${tag}`);
            assertTextsReadable(await page.evaluate(textContrasts), `${id}, ${tag}`);
            await page.evaluate((overlay) => (document.getElementById(overlay).hidden = true), id);
          }
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
        }
      });
    });
  }
}

// Runs in the page: the controls whose text does not fit their box. A select's text must fit
// between its paddings (the sheet keeps the arrow in the right one); the chat box's placeholder,
// put in as its text for the measure (no input event, so the box keeps its size), must fit its
// height.
function cutControls() {
  const measure = document.createElement("canvas").getContext("2d");
  const cut = [];
  for (const select of document.querySelectorAll("select")) {
    if (!select.checkVisibility()) continue;
    const style = getComputedStyle(select);
    measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
    const text = select.options[select.selectedIndex]?.text ?? "";
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    const width = measure.measureText(text).width;
    if (width > room + 0.5) cut.push(`${select.id}: « ${text} » needs ${width.toFixed(1)}px in ${room.toFixed(1)}px`);
  }
  const input = document.getElementById("chat-input");
  if (input.checkVisibility() && input.value === "") {
    input.value = input.placeholder;
    if (input.scrollHeight > input.clientHeight) {
      cut.push(`chat-input: the placeholder needs ${input.scrollHeight}px in ${input.clientHeight}px`);
    }
    input.value = "";
  }
  return cut;
}

// Runs in the page: the scrolling regions of the sidebar whose content is wider than they are (a
// sideways scroll bar, or content cut by a hidden overflow), with by how much.
function sidewaysScrolls() {
  const regions = [document.getElementById("sidebar"), ...document.querySelectorAll("#sidebar *")];
  return regions
    .filter((el) => ["auto", "scroll"].includes(getComputedStyle(el).overflowY) && el.scrollWidth > el.clientWidth)
    .map((el) => `${el.id || el.className}: ${el.scrollWidth}px of content in ${el.clientWidth}px`);
}

// Runs in the page: what of the shown pane of « Mes données » runs past its sides: the pane's own
// sideways scroll, a region inside it that scrolls sideways, an element wider than the pane.
function inventoryOverflow() {
  const pane = [...document.querySelectorAll("#transparency-body .tr-pane")].find((el) => el.checkVisibility());
  const box = pane.getBoundingClientRect();
  const left = box.left + pane.clientLeft;
  const right = left + pane.clientWidth;
  const found = [];
  if (pane.scrollWidth > pane.clientWidth) found.push(`the pane: ${pane.scrollWidth}px of content in ${pane.clientWidth}px`);
  for (const el of pane.querySelectorAll("*")) {
    if (!el.checkVisibility()) continue;
    const name = el.tagName.toLowerCase() + (el.className ? "." + el.className : "");
    const r = el.getBoundingClientRect();
    if (r.left < left - 0.5 || r.right > right + 0.5) found.push(`${name}: from ${r.left} to ${r.right}px, the pane from ${left} to ${right}px`);
    if (["auto", "scroll"].includes(getComputedStyle(el).overflowX) && el.scrollWidth > el.clientWidth) {
      found.push(`${name}: scrolls sideways (${el.scrollWidth}px in ${el.clientWidth}px)`);
    }
  }
  return found;
}

// Runs in the page: where the settings dialog's title lies against the part of the dialog in view.
function settingsTitleInView() {
  const card = document.querySelector("#settings-overlay .modal-card");
  const title = card.querySelector("h2").getBoundingClientRect();
  const shown = card.getBoundingClientRect();
  return {
    inView: title.top >= shown.top - 0.5 && title.bottom <= shown.bottom + 0.5 && title.top >= 0 && title.bottom <= innerHeight,
    scrollTop: card.scrollTop,
    focused: document.activeElement?.id,
  };
}

// Runs in the page: where the line `selector` of the settings dialog lies against the part of the
// dialog in view.
function settingsLineInView(selector) {
  const card = document.querySelector("#settings-overlay .modal-card");
  const line = document.querySelector(selector);
  const box = line.getBoundingClientRect();
  const shown = card.getBoundingClientRect();
  const shownTop = Math.max(shown.top + card.clientTop, 0);
  const shownBottom = Math.min(shown.top + card.clientTop + card.clientHeight, innerHeight);
  return {
    inView: box.top >= shownTop - 0.5 && box.bottom <= shownBottom + 0.5,
    text: line.textContent,
    top: box.top,
    bottom: box.bottom,
    shownTop,
    shownBottom,
  };
}

// Runs in the page: how the workflow type choices lie. Each is a row of its own, its radio button
// left of its label, its "where" text under the label.
function kindChoicesLayout() {
  const box = (el) => el.getBoundingClientRect();
  return [...document.querySelectorAll(".workflow-kind-option")].map((option) => {
    const radio = box(option.querySelector("input"));
    const label = box(option.querySelector("strong"));
    const where = box(option.querySelector("small"));
    return {
      text: option.querySelector("strong").textContent,
      option: box(option).toJSON(),
      gapAfterRadio: label.left - radio.right,
      whereUnderLabel: where.top >= label.bottom - 0.5 && Math.abs(where.left - label.left) <= 0.5,
    };
  });
}

describe("a signed-in project at the window's default size", () => {
  let platform;
  let projectHost;
  let folder;
  before(async () => {
    platform = await startFakePlatform();
    projectHost = await startPageHost({ env: platform.env });
    folder = mkdtempSync(join(tmpdir(), "orvel-layout-"));
    writeFileSync(join(folder, "notes.md"), "# Notes\n");
  });
  after(async () => {
    await projectHost?.stop();
    await platform?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  test("nothing is cut, the sidebar never scrolls sideways, the composer keeps one row", async () => {
    const { page, context, problems } = await openPage(chromium.browser, projectHost.url);
    try {
      await signInWithVault(page, "une phrase assez longue");
      await createFolderProject(page, projectHost, folder, "Rapports annuels 2024 de la société");
      // The chat box has not grown with any text yet: its placeholder must fit all the same.
      await page.screenshot({ path: screenshotPath("layout-signed-in-new-800x600-light.png") });
      assert.deepEqual(await page.evaluate(cutControls), [], "a new project");
      // A turn gives the project a conversation, listed under it with its rename and delete buttons.
      await scriptModel(platform, [says("Voici le résumé.")]);
      await ask(page, "Peux-tu résumer les rapports de l'année ?");
      await turnDone(page);
      await page.waitForSelector(".conversation-entry:not(.conversation-new)");

      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const theme of THEMES) {
          await page.emulateMedia({ colorScheme: theme });
          await page.screenshot({ path: screenshotPath(`layout-signed-in-${size.width}x${size.height}-${theme}.png`) });
        }
        const what = `${size.width}×${size.height}`;
        assert.deepEqual(await page.evaluate(sidewaysScrolls), [], what);
        assert.deepEqual(await page.evaluate(cutControls), [], what);
        assert.deepEqual(await page.evaluate(composerToolsOffRow), [], what);
      }
      await page.setViewportSize(SIZES[0]);

      // Every text reads at 4.5:1 or better in both themes, « + Nouvelle conversation » too,
      // selected or not, and the texts of the settings.
      const sweepBothThemes = async (what) => {
        for (const theme of THEMES) {
          await page.emulateMedia({ colorScheme: theme });
          assertTextsReadable(await page.evaluate(textContrasts), `${what}, ${theme}`);
        }
      };
      await sweepBothThemes("a project after a turn");
      await page.click("#session-list .conversation-new");
      await page.waitForSelector("#session-list .conversation-new.active");
      await sweepBothThemes("« + Nouvelle conversation » selected");
      await page.click('#session-list .conversation-entry:not(.conversation-new)');
      await page.waitForSelector("#session-list .conversation-new:not(.active)");
      await page.click("#open-settings-button");
      await page.waitForSelector("#settings-overlay", { state: "visible" });
      for (const top of [true, false]) {
        await page.$eval("#settings-overlay .modal-card", (card, up) => (card.scrollTop = up ? 0 : card.scrollHeight), top);
        await sweepBothThemes("the settings");
      }
      await page.click("#close-settings-button");
      await page.emulateMedia({ colorScheme: "light" });

      // Hovering a conversation shows its buttons; their tooltips stay in the sidebar too.
      await page.hover(".conversation-entry:not(.conversation-new) .conversation-entry-title");
      await page.hover(".conversation-entry:not(.conversation-new) .conversation-action:last-child");
      assert.deepEqual(await page.evaluate(sidewaysScrolls), [], "a tooltip shown");
      await page.screenshot({ path: screenshotPath("layout-signed-in-tooltip-800x600-light.png") });
      // So does the field that renames it.
      await page.click(".conversation-entry:not(.conversation-new) .conversation-action");
      await page.waitForSelector(".conversation-rename");
      assert.deepEqual(await page.evaluate(sidewaysScrolls), [], "a conversation renamed");
      await page.screenshot({ path: screenshotPath("layout-signed-in-rename-800x600-light.png") });
      await page.press(".conversation-rename", "Escape");

      // While a turn runs, the stop button joins the send button on the same row.
      await scriptModel(platform, [says("Encore une réponse.", 2500)]);
      await ask(page, "Et pour l'année précédente ?");
      await page.waitForSelector("#chat-cancel", { state: "visible" });
      assert.deepEqual(await page.evaluate(composerToolsOffRow), [], "during a turn");
      await page.screenshot({ path: screenshotPath("layout-signed-in-turn-800x600-light.png") });
      await turnDone(page);

      // « Mes données »: the inventory, with the wrapped key and the sealed message, stays
      // within its pane.
      await page.click("#open-transparency-button");
      await page.click(".tr-tab:text-is('Ce qui est conservé, et où')");
      await page.waitForSelector(".tr-platform .tr-facts");
      assert.match(await page.textContent(".tr-platform .tr-facts"), /stockée ainsi : \S{40,}/);
      for (const theme of THEMES) {
        await page.emulateMedia({ colorScheme: theme });
        await page.screenshot({ path: screenshotPath(`layout-signed-in-inventory-800x600-${theme}.png`) });
      }
      await page.emulateMedia({ colorScheme: "light" });
      assert.deepEqual(await page.evaluate(inventoryOverflow), [], "the inventory");
      await page.click("#close-transparency-button");

      // The settings open at their top, title in view, the password field focused; so they do
      // again after being scrolled down and closed.
      for (const time of ["first", "again"]) {
        await page.click("#open-settings-button");
        await page.waitForSelector("#settings-overlay", { state: "visible" });
        assert.deepEqual(await page.evaluate(settingsTitleInView), { inView: true, scrollTop: 0, focused: "settings-current-password" }, time);
        await page.screenshot({ path: screenshotPath(`layout-signed-in-settings-${time}-800x600-light.png`) });
        await page.$eval("#settings-overlay .modal-card", (card) => (card.scrollTop = card.scrollHeight));
        await page.click("#close-settings-button");
      }

      // An error line that appears comes into the part of the dialog in view: a wrong current
      // password (refused by the platform), a new passphrase too short (refused by the core).
      const settingsErrors = [
        {
          line: "#settings-password-error",
          fields: [["#settings-current-password", "pas le bon"], ["#settings-new-password", "un nouveau mot"], ["#settings-confirm-password", "un nouveau mot"]],
        },
        {
          line: "#settings-passphrase-error",
          fields: [["#settings-current-passphrase", "une phrase assez longue"], ["#settings-new-passphrase", "court"], ["#settings-confirm-passphrase", "court"]],
        },
      ];
      for (const { line, fields } of settingsErrors) {
        await page.click("#open-settings-button");
        await page.waitForSelector("#settings-overlay", { state: "visible" });
        for (const [field, value] of fields) await page.fill(field, value);
        await page.$eval("#settings-overlay .modal-card", (card) => (card.scrollTop = 0));
        await page.press(fields.at(-1)[0], "Enter");
        await page.waitForSelector(line, { state: "visible" });
        const seen = await page.evaluate(settingsLineInView, line);
        assert.ok(seen.inView, `${line} « ${seen.text} » lies from ${seen.top} to ${seen.bottom}px, the dialog shows ${seen.shownTop} to ${seen.shownBottom}px`);
        await page.screenshot({ path: screenshotPath(`layout-signed-in-settings-error-${line.slice(1)}-800x600-light.png`) });
        await page.click("#close-settings-button");
      }

      // The workflow type choices: one row each, the radio button apart from its label.
      await page.click("#open-workflows-button");
      await page.click("#workflow-new");
      await page.waitForSelector("#workflow-describe-view", { state: "visible" });
      const choices = await page.evaluate(kindChoicesLayout);
      assert.deepEqual(choices.map((c) => c.text), ["Discussion", "Analyse", "Génération"]);
      for (const [i, choice] of choices.entries()) {
        assert.ok(choice.gapAfterRadio >= 4, `${choice.text}: ${choice.gapAfterRadio}px between the radio and its label`);
        assert.ok(choice.whereUnderLabel, `${choice.text}: the "where" text is not under the label`);
        if (i > 0) assert.ok(choice.option.top >= choices[i - 1].option.bottom, `${choice.text} is not on a row of its own`);
      }
      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const theme of THEMES) {
          await page.emulateMedia({ colorScheme: theme });
          await page.screenshot({ path: screenshotPath(`layout-workflow-kinds-${size.width}x${size.height}-${theme}.png`) });
        }
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
