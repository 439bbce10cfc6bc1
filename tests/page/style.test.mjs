// The page's style sheet in headless Chromium: the application screen filled with sample
// components (as the page's code draws them), in both themes and at several window widths.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startPageHost, screenshotPath } from "./support.mjs";

const SCREENSHOTS = screenshotPath("style");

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

// Runs in the page: fills the application screen with a project header, a conversation, the
// composer's controls and `projects` rows in the sidebar.
function fillAppScreen({ projects = 3, name = "Rapports 2024" } = {}) {
  const byId = (id) => document.getElementById(id);
  byId("login-screen").hidden = true;
  byId("app-screen").hidden = false;
  byId("empty-state").hidden = true;
  byId("session-workspace").hidden = false;
  byId("current-user").textContent = "alice";
  const kinds = ["discussion", "read_only", "read_write", "unrestricted"];
  const list = byId("session-list");
  for (let i = 0; i < projects; i++) {
    const row = document.createElement("li");
    row.className = "session-item" + (i === 0 ? " active" : "");
    row.innerHTML =
      `<span class="kind-badge-compact kind-badge-${kinds[i % 4]}">💬</span>` +
      `<span class="session-item-name">Projet ${i + 1} au nom assez long pour déborder de la barre</span>` +
      `<span class="session-item-cost">0,12 €</span><button class="session-delete">Supprimer</button>`;
    list.append(row);
  }
  byId("main-header").innerHTML = `
    <div class="header-bar">
      <div class="header-title">
        <span id="active-session-kind-badge" class="kind-badge kind-badge-read_write">✍️ Lecture/écriture</span>
        <h2 id="active-session-name"></h2>
        <span id="active-conversation-title" class="conversation-crumb">› Une conversation au titre lui aussi fort long</span>
      </div>
      <div class="header-tools">
        <div id="project-index-row" class="project-index-row">
          <button id="index-project-button" class="header-pill" data-tooltip="Voir les documents du dossier">📚 Documents</button>
          <span id="project-index-status-text" class="status-line">12 indexés</span>
          <button id="stop-index-button" class="indexing-stop" hidden>⏹ Arrêter</button>
        </div>
        <label id="active-session-storage-label"><select id="active-session-storage-select"><option>🔒 Serveur (chiffrées)</option></select></label>
        <label id="active-session-model-label"><span class="visually-hidden">Modèle</span>
          <select id="active-session-model-select"><option>Un modèle au libellé particulièrement long</option></select></label>
        <details id="header-more" class="header-more"><summary class="icon-button">⋯</summary>
          <div class="header-menu"><button class="menu-item">Renommer le projet</button></div></details>
      </div>
    </div>
    <p id="storage-notice" class="privacy-notice">⏳ Conversations non conservées.</p>`;
  byId("active-session-name").textContent = name;
  // Drawn bubbles hold no white space between their elements (they keep their text's own).
  byId("chat-log").innerHTML = [
    '<div class="msg msg-user">Peux-tu résumer les rapports ?</div>',
    '<div class="msg msg-assistant"><h2>Résumé</h2><p>Les points <strong>clés</strong>, du <code>code</code> ',
    'et une source <button class="src-chip">1</button>.</p><li class="numbered" data-n="12">douzième</li>',
    '<pre><code>let x = 1;</code></pre><table><thead><tr><th>A</th></tr></thead><tbody><tr><td>1</td></tr></tbody></table>',
    '<div class="msg-actions"><button class="msg-action-button">📋 Copier</button></div></div>',
    '<div class="msg msg-error"><div class="msg-error-title">⚠️ Un problème est survenu</div>',
    "<div class=\"msg-error-text\">La plateforme n'a pas répondu.</div></div>",
    '<div class="msg msg-advice"><div class="msg-error-title">💡 Demande trop vaste pour une seule réponse</div></div>',
    "<div class=\"msg msg-info\">⏳ L'assistant n'a pas fini de répondre.</div>",
  ].join("");
  byId("chat-status").hidden = false;
  byId("chat-status").innerHTML = "<div>Le modèle réfléchit — Démarrage</div><div>Résultat reçu — lecture</div>";
  byId("workflow-menu").hidden = false;
  byId("workflow-menu").innerHTML = `<button role="menuitem">Factures <span class="kind-pill analysis">Analyse</span></button>`;
  byId("chat-input").disabled = false;
}

async function appPage({ width = 1280, height = 800, dark = false, fill = {} } = {}) {
  const opened = await openPage(chromium.browser, host.url);
  await opened.page.setViewportSize({ width, height });
  if (dark) await opened.page.emulateMedia({ colorScheme: "dark" });
  await opened.page.waitForFunction(() => document.getElementById("login-username").value === "alice");
  await opened.page.evaluate(fillAppScreen, fill);
  return opened;
}

const box = (page, selector) => page.$eval(selector, (el) => el.getBoundingClientRect().toJSON());

describe("the style sheet", () => {
  test("the hidden attribute wins over every display rule", async () => {
    const { page, context, problems } = await appPage();
    try {
      const displays = await page.evaluate(() => {
        const samples = ["#login-form", "#portal-login", ".modal-overlay", ".session-item", ".chat-form", "#workflow-menu",
          ".header-bar", ".msg-actions", "#indexing-indicator", ".sidebar-nav-button"];
        return samples.map((selector) => {
          const el = document.querySelector(selector);
          el.hidden = true;
          const display = getComputedStyle(el).display;
          el.hidden = false;
          return [selector, display, getComputedStyle(el).display !== "none"];
        });
      });
      for (const [selector, hiddenDisplay, shownVisible] of displays) {
        assert.equal(hiddenDisplay, "none", selector);
        assert.equal(shownVisible, true, selector);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("lays out the sidebar, the reading column and the composer", async () => {
    const { page, context, problems } = await appPage({ width: 1600 });
    try {
      const sidebar = await box(page, "#sidebar");
      assert.equal(sidebar.width, 248);
      const log = await box(page, "#chat-log");
      const user = await box(page, ".msg-user");
      const assistant = await box(page, ".msg-assistant");
      // The messages stay in a centred 820px column; the user's bubble sits on its right.
      assert.equal(assistant.width, 820);
      assert.ok(Math.abs(assistant.left - log.left - (log.width - 820) / 2) <= 1);
      assert.ok(Math.abs(user.right - assistant.right) <= 1);
      const form = await box(page, "#chat-form");
      assert.equal(form.width, 820);
      // Wider than 1440px, the header shows the documents status text.
      assert.equal(await page.isVisible("#project-index-status-text"), true);
      // A numbered item keeps the model's own number.
      const number = await page.$eval("li.numbered", (el) => getComputedStyle(el, "::before").content);
      assert.equal(number, '"12."');

      // Folded into a rail of icons.
      await page.evaluate(() => document.getElementById("app-screen").classList.add("sidebar-collapsed"));
      await page.waitForFunction(() => document.getElementById("sidebar").getBoundingClientRect().width === 56);
      for (const selector of [".app-name", ".nav-label", ".sidebar-label", ".session-item-name", "#sidebar-header"]) {
        assert.equal(await page.isVisible(selector), false, selector);
      }
      const row = await box(page, ".session-item");
      assert.equal(row.width, 40);
      await page.screenshot({ path: SCREENSHOTS + "-collapsed.png" });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a long project name never pushes the header tools out of the window", async () => {
    const { page, context, problems } = await appPage({ width: 1280 });
    try {
      // Up to 1440px the documents status text is left to the button's tooltip.
      assert.equal(await page.isVisible("#project-index-status-text"), false);
      const truncated = (id) => page.$eval("#" + id, (el) => el.scrollWidth > Math.ceil(el.clientWidth));
      // The conversation title takes the room there is: whole, the tools on the row below, also
      // while the project indexes (the documents row then has its stop button).
      for (const indexing of [false, true]) {
        await page.evaluate((shown) => (document.getElementById("stop-index-button").hidden = !shown), indexing);
        assert.equal(await truncated("active-session-name"), false, "a short name is shown whole");
        assert.equal(await truncated("active-conversation-title"), false, indexing ? "while indexing" : "idle");
      }

      await page.evaluate(() => {
        // Longer than a whole row of the header.
        document.getElementById("active-session-name").textContent =
          "Un nom de projet vraiment très long qui ne tiendrait jamais dans l'en-tête de la fenêtre, même sur une ligne à lui seul";
      });
      const tools = await box(page, ".header-tools");
      const name = await box(page, "#active-session-name");
      const crumb = await box(page, "#active-conversation-title");
      assert.ok(tools.right <= 1280 - 16 + 0.5, `tools end at ${tools.right}`);
      assert.ok(name.width >= 112 - 0.5, `name is ${name.width}px wide`);
      assert.equal(crumb.width, 0, "the conversation title gave way first");
      assert.equal(await page.$eval("#active-session-name", (el) => getComputedStyle(el).textOverflow), "ellipsis");

      // The header's tooltips open below it, where the window does not cut them.
      await page.hover("#index-project-button");
      const tooltip = await page.$eval("#index-project-button", (el) => {
        const after = getComputedStyle(el, "::after");
        return { top: after.top, bottom: after.bottom, content: after.content };
      });
      assert.equal(tooltip.content, '"Voir les documents du dossier"');
      assert.notEqual(tooltip.top, "auto");
      await page.screenshot({ path: SCREENSHOTS + "-narrow.png" });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a long project list scrolls inside the sidebar", async () => {
    const { page, context, problems } = await appPage({ fill: { projects: 40 } });
    try {
      const heights = await page.$$eval(".session-item", (rows) => rows.map((row) => row.getBoundingClientRect().height));
      assert.equal(new Set(heights.map(Math.round)).size, 2, "an active row may wrap, the others keep one height");
      const list = await page.$eval("#session-list", (el) => ({ scroll: el.scrollHeight, client: el.clientHeight }));
      assert.ok(list.scroll > list.client, "the list scrolls");
      // The footer stays in the window.
      const footer = await box(page, "#sidebar-footer");
      assert.ok(footer.bottom <= 800 + 0.5, `footer ends at ${footer.bottom}`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("in dark mode every panel, field, menu and bubble turns dark", async () => {
    const { page, context, problems } = await appPage({ dark: true });
    try {
      await page.evaluate(() => {
        document.getElementById("settings-overlay").hidden = false;
        document.getElementById("header-more").open = true;
      });
      const report = await page.evaluate(() => {
        const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
        const luminance = ([r, g, b]) => (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
        // The colour an element's background shows: its own, or the nearest painted ancestor's.
        const paintedBackground = (el) => {
          for (let node = el; node; node = node.parentElement) {
            const [r, g, b, a = 1] = rgb(getComputedStyle(node).backgroundColor);
            if (a > 0.5) return [r, g, b];
          }
          return rgb(getComputedStyle(document.documentElement).backgroundColor);
        };
        const panels = [".login-card", ".sidebar", ".modal-card", ".header-menu", "#workflow-menu", ".chat-form",
          ".msg-user", ".msg-error", ".msg-info", ".msg-advice", ".privacy-notice"];
        const light = panels.filter((s) => luminance(paintedBackground(document.querySelector(s))) > 0.35);
        const unreadable = [];
        for (const field of document.querySelectorAll("input, select, textarea, button")) {
          if (!field.checkVisibility() || field.type === "checkbox") continue;
          const text = luminance(rgb(getComputedStyle(field).color));
          const back = luminance(paintedBackground(field));
          if (Math.abs(text - back) < 0.35) unreadable.push(field.id || field.className || field.textContent.trim());
        }
        return { light, unreadable };
      });
      assert.deepEqual(report.light, []);
      assert.deepEqual(report.unreadable, []);
      await page.screenshot({ path: SCREENSHOTS + "-dark.png" });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
