// Every screen of the page at the window's default size (800×600) and at 1280×800, in both
// themes: nothing runs past the window's edges, the project header keeps its title clear of its
// tools, and a picture of each screen is kept with the run's screenshots.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startPageHost, screenshotPath } from "./support.mjs";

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
          for (const card of VAULT_CARDS) {
            await page.evaluate(showVaultCard, { id: card, all: VAULT_CARDS });
            await page.screenshot({ path: screenshotPath(`layout-${card}-${tag}.png`) });
            checkScreen(card, await page.evaluate(measure));
          }
          await page.evaluate(openEmptyScreen);
          await page.screenshot({ path: screenshotPath(`layout-welcome-${tag}.png`) });
          checkScreen("welcome", await page.evaluate(measure));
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

          await page.click("#header-more > summary");
          await page.waitForSelector(".header-menu", { state: "visible" });
          await page.screenshot({ path: screenshotPath(`layout-menu-${tag}.png`) });
          checkScreen("⋯ menu", await page.evaluate(measure));
          await page.click("#header-more > summary");

          for (const id of OVERLAYS) {
            await page.evaluate((overlay) => (document.getElementById(overlay).hidden = false), id);
            await page.screenshot({ path: screenshotPath(`layout-${id.replace("-overlay", "")}-${tag}.png`) });
            checkScreen(id, await page.evaluate(measure));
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
