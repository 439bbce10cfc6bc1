// A workflow shared inside the organisation as a colleague sees it: alice and bruno on their own
// workstations (one page host each, with its own home) against the same fake platform. Bruno's
// access to the organisation key arrives with alice's next listing; he then sees, reads and
// launches her workflow but cannot change or delete it, only copy it; once she stops sharing it,
// it is gone from his list. The later tests go on with the same two workstations, in order: an
// administrator's withdrawal, then bruno on alice's workstation once she has signed out.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import {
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

const SCREENSHOTS = screenshotPath("shared-workflows");
const TITLE = "Tri des factures";
const CONTENT = "## Objectif\nTrier les factures du mois\n\n## Étapes\n1. Lister les factures\n2. Vérifier les totaux";

let chromium;
let platform;
let aliceHost;
let brunoHost;
let alice;
let bruno;
before(async () => {
  chromium = await launchBrowser();
  platform = await startFakePlatform({ colleagues: ["bruno"] });
  [aliceHost, brunoHost] = await Promise.all([startPageHost({ env: platform.env }), startPageHost({ env: platform.env })]);
  alice = await openPage(chromium.browser, aliceHost.url);
  bruno = await openPage(chromium.browser, brunoHost.url);
});
after(async () => {
  await alice?.context.close();
  await bruno?.context.close();
  await aliceHost?.stop();
  await brunoHost?.stop();
  await platform?.stop();
  await chromium?.close();
});

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));
const waitText = (page, selector, expected) =>
  page.waitForFunction(([s, e]) => document.querySelector(s)?.textContent === e, [selector, expected], { timeout: 20000 });
const item = (title) => `#workflows-list > li:has(.wtitle:text-is("${title}"))`;
const COPY = TITLE + " (copie)";

// Closes the dialog when open and opens it again: the page reloads the list from the core.
async function reopenWorkflows(page) {
  if (await page.isVisible("#workflows-overlay")) await page.click("#workflows-close");
  await page.click("#open-workflows-button");
  await page.waitForSelector("#workflows-overlay", { state: "visible" });
  await page.waitForSelector("#workflows-list-view", { state: "visible" });
}

// A command sent straight to the core through the page's bridge: its reply or its error text.
const invoke = (page, name, args) =>
  page.evaluate(
    ([n, a]) => window.__ORVEL__.core.invoke(n, a).then((value) => ({ value }), (error) => ({ error })),
    [name, args],
  );

describe("a workflow shared with a colleague", () => {
  test("reaches him with the organisation key, read-only, launchable, and leaves when unshared", async () => {
    // Alice writes a workflow and shares it: the organisation's first key is made.
    await signInWithVault(alice.page, "la phrase d’alice, assez longue");
    await reopenWorkflows(alice.page);
    await alice.page.click("#workflow-new");
    await alice.page.click("#workflow-write-myself");
    await alice.page.fill("#workflow-title", TITLE);
    await alice.page.fill("#workflow-content", CONTENT);
    await alice.page.click("#workflow-save");
    await alice.page.click(item(TITLE) + ' button:text-is("Partager")');
    await alice.page.click(item(TITLE) + " button.armed");
    await alice.page.waitForSelector(item(TITLE) + ' .share-pill:text-is("Partagé")');

    // Bruno has never signed in: he held no key pair, so no share was made for him. His first
    // listing publishes his key pair and says that his access is on its way.
    await signInWithVault(bruno.page, "la phrase de bruno, assez longue", { username: "bruno" });
    await reopenWorkflows(bruno.page);
    assert.ok(await bruno.page.isVisible("#workflows-empty"));
    assert.equal(
      await bruno.page.textContent("#workflows-org-note"),
      "Les workflows partagés de « Atelier Lumière » apparaîtront ici dès la prochaine connexion d’un collègue (ton accès se prépare automatiquement, rien à faire).",
    );
    assert.deepEqual(await invoke(bruno.page, "workflow_sharing_status", {}), {
      value: { has_key: false, name: "Atelier Lumière", role: "member", version: 1 },
    });

    // Alice's next listing gives him his share; his next one opens her workflow in clear.
    await reopenWorkflows(alice.page);
    await reopenWorkflows(bruno.page);
    await bruno.page.waitForSelector(item(TITLE));
    assert.match(await bruno.page.textContent("#workflows-org-note"), /^Tu peux partager un workflow avec les membres de « Atelier Lumière »/);
    assert.deepEqual(await texts(bruno.page, item(TITLE) + " .wbadges > span"), ["De alice", "Discussion"]);
    // He may look and copy; changing, unsharing and deleting are the author's.
    assert.deepEqual(await texts(bruno.page, item(TITLE) + " .wactions button"), ["Voir", "Dupliquer"]);
    await screenshotBothThemes(bruno.page, SCREENSHOTS + "-colleague-list");

    await bruno.page.click(item(TITLE) + ' button:text-is("Voir")');
    await waitText(bruno.page, "#workflow-edit-heading", "Workflow partagé par alice");
    assert.deepEqual(await texts(bruno.page, "#workflow-preview li"), ["Lister les factures", "Vérifier les totaux"]);
    assert.equal(await bruno.page.inputValue("#workflow-content"), CONTENT);
    assert.equal(await bruno.page.$eval("#workflow-title", (input) => input.readOnly), true);
    assert.ok(await bruno.page.isHidden("#workflow-save"));
    assert.ok(await bruno.page.isHidden("#workflow-ai"));
    assert.ok(await bruno.page.isVisible("#workflow-duplicate"));
    // Enter in a field of the read-only form must not save it behind his back.
    const saves = [];
    const recordSave = (request) => {
      if (/\/invoke\/(update|create)_workflow$/.test(request.url())) saves.push(request.url());
    };
    bruno.page.on("request", recordSave);
    await bruno.page.press("#workflow-title", "Enter");
    await bruno.page.click("#workflow-tab-text");
    await bruno.page.press("#workflow-title", "Enter");
    await bruno.page.waitForTimeout(300);
    bruno.page.off("request", recordSave);
    assert.deepEqual(saves, []);
    assert.ok(await bruno.page.isHidden("#workflow-edit-error"));
    assert.equal(await bruno.page.textContent("#workflow-edit-heading"), "Workflow partagé par alice");
    // He adapts it in a copy of his own.
    await bruno.page.click("#workflow-duplicate");
    await waitText(bruno.page, "#workflow-edit-heading", "Modifier le workflow");
    assert.equal(await bruno.page.inputValue("#workflow-title"), COPY);
    assert.equal(await bruno.page.$eval("#workflow-title", (input) => input.readOnly), false);
    assert.ok(await bruno.page.isVisible("#workflow-save"));
    await bruno.page.click("#workflow-edit-cancel");
    assert.deepEqual(await texts(bruno.page, "#workflows-list .wtitle"), [TITLE, COPY]);
    assert.deepEqual(await texts(bruno.page, item(COPY) + " .wactions button"), ["Ouvrir", "Partager", "Supprimer"]);

    // Called straight, the core passes on the platform's refusals, and nothing changed.
    const listed = (await invoke(bruno.page, "list_workflows", {})).value.filter((w) => w.shared);
    assert.equal(listed.length, 1);
    const id = listed[0].id;
    assert.deepEqual(
      { ...listed[0], created_at: 0, updated_at: 0, key_version: 0 },
      { id, title: TITLE, kind: "discussion", content: CONTENT, created_at: 0, updated_at: 0, shared: true, mine: false,
        author: "alice", former_member: false, withdrawn: false, key_version: 0, unreadable: false },
    );
    const refusals = [
      ["update_workflow", { workflowId: id, title: "Pris", kind: "discussion", content: "vidé", shared: true },
       "403 Forbidden : seul l’auteur peut modifier ce workflow"],
      ["update_workflow", { workflowId: id, title: "Pris", kind: "discussion", content: "vidé", shared: false },
       "403 Forbidden : seul l’auteur peut modifier ce workflow"],
      ["delete_workflow", { workflowId: id }, "404 Not Found : workflow introuvable"],
      ["share_workflow", { workflowId: id, title: "Pris", content: "vidé" }, "403 Forbidden : réservé à l’auteur du workflow"],
      ["unshare_workflow", { workflowId: id, title: "Pris", content: "vidé" }, "403 Forbidden : réservé à l’auteur du workflow"],
      ["withdraw_workflow", { workflowId: id }, "403 Forbidden : réservé à l’auteur du workflow"],
    ];
    for (const [name, args, error] of refusals)
      assert.deepEqual(await invoke(bruno.page, name, args), { error }, name + " " + JSON.stringify(args));
    const after = (await invoke(bruno.page, "list_workflows", {})).value.filter((w) => w.shared);
    assert.deepEqual(after.map((w) => [w.id, w.title, w.content, w.key_version]), [[id, TITLE, CONTENT, listed[0].key_version]]);
    const alicesView = (await invoke(alice.page, "list_workflows", {})).value;
    assert.deepEqual(alicesView.map((w) => [w.title, w.content, w.shared, w.mine]), [[TITLE, CONTENT, true, true]]);

    // Bruno launches it in a project of his own: the launch carries her steps in clear.
    await bruno.page.click("#workflows-close");
    await bruno.page.click("#new-session-button");
    await bruno.page.click('#wizard-type-cards .type-card[data-kind="discussion"]');
    await bruno.page.fill("#wizard-name-input", "Compta");
    await bruno.page.click("#wizard-create-button");
    await bruno.page.waitForSelector("#project-wizard-overlay", { state: "hidden" });
    await bruno.page.waitForFunction(() => !document.getElementById("chat-input").disabled);
    await bruno.page.click("#workflow-button");
    await bruno.page.waitForSelector("#workflow-menu", { state: "visible" });
    assert.deepEqual(await texts(bruno.page, '#workflow-menu [role="menuitem"] .status-line'), [" · alice"]);
    // Hers is the item that names its author.
    await bruno.page.click(`#workflow-menu [role="menuitem"]:has(.status-line)`);
    await waitText(bruno.page, "#workflow-chip-title", TITLE);
    await scriptModel(platform, [says("Factures triées.")]);
    await bruno.page.fill("#chat-input", "seulement mars");
    await bruno.page.press("#chat-input", "Enter");
    await waitText(bruno.page, "#chat-log .workflow-launch", "▶ Workflow : " + TITLE);
    assert.deepEqual(await texts(bruno.page, "#chat-log .workflow-body li"), ["Lister les factures", "Vérifier les totaux"]);
    await bruno.page.waitForSelector('#chat-log :text("Factures triées.")');
    assert.equal(await bruno.page.textContent("#workflow-panel-goal"), "Objectif : Trier les factures du mois");

    // Alice stops sharing: after a refresh Bruno no longer has it, in the list or the menu;
    // his copy stays.
    await alice.page.click(item(TITLE) + ' button:text-is("Ne plus partager")');
    await alice.page.click(item(TITLE) + " button.armed");
    await alice.page.waitForSelector(item(TITLE) + " .share-pill", { state: "detached" });
    await reopenWorkflows(bruno.page);
    assert.deepEqual(await texts(bruno.page, "#workflows-list .wtitle"), [COPY]);
    await bruno.page.click("#workflows-close");
    await bruno.page.click("#workflow-button");
    await bruno.page.waitForSelector("#workflow-menu", { state: "visible" });
    assert.deepEqual(await texts(bruno.page, '#workflow-menu [role="menuitem"] > span:first-child'), [COPY]);
    await bruno.page.keyboard.press("Escape");

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bruno.problems, []);
  });

  test("an administrator withdraws a colleague's workflow, and its author gets it back as his own", async () => {
    // Bruno now holds the key: he shares his copy at once.
    await reopenWorkflows(bruno.page);
    await bruno.page.click(item(COPY) + ' button:text-is("Partager")');
    await bruno.page.click(item(COPY) + " button.armed");
    await bruno.page.waitForSelector(item(COPY) + ' .share-pill:text-is("Partagé")');

    // Alice administers the organisation: she may read, copy or withdraw it, not change it.
    await reopenWorkflows(alice.page);
    assert.deepEqual(await texts(alice.page, item(COPY) + " .wbadges > span"), ["De bruno", "Discussion"]);
    assert.deepEqual(await texts(alice.page, item(COPY) + " .wactions button"), ["Voir", "Dupliquer", "Retirer du partage"]);
    await alice.page.click(item(COPY) + ' button:text-is("Retirer du partage")');
    await alice.page.click(item(COPY) + " button.armed");
    await alice.page.waitForSelector(item(COPY), { state: "detached" });
    assert.deepEqual(await texts(alice.page, "#workflows-list .wtitle"), [TITLE]);

    // Bruno's next listing takes it back as a personal workflow, still readable.
    await reopenWorkflows(bruno.page);
    assert.deepEqual(await texts(bruno.page, item(COPY) + " .wbadges > span"), ["Discussion"]);
    assert.deepEqual(await texts(bruno.page, item(COPY) + " .wactions button"), ["Ouvrir", "Partager", "Supprimer"]);
    const mine = (await invoke(bruno.page, "list_workflows", {})).value;
    assert.deepEqual(mine.map((w) => [w.title, w.content, w.shared, w.withdrawn, w.mine]), [[COPY, CONTENT, false, false, true]]);

    assert.deepEqual(alice.problems, []);
    assert.deepEqual(bruno.problems, []);
  });

  test("on alice's workstation after she signs out, bruno's stored key pair opens his share", async () => {
    await alice.page.click(item(TITLE) + ' button:text-is("Partager")');
    await alice.page.click(item(TITLE) + " button.armed");
    await alice.page.waitForSelector(item(TITLE) + ' .share-pill:text-is("Partagé")');
    await alice.page.click("#workflows-close");
    await alice.page.click("#logout-button");

    // A vault of his own to unlock there, none of alice's keys left behind.
    await signInWithVault(alice.page, "la phrase de bruno, assez longue", { username: "bruno" });
    await reopenWorkflows(alice.page);
    assert.deepEqual(await texts(alice.page, "#workflows-list .wtitle"), [TITLE, COPY]);
    assert.deepEqual(await texts(alice.page, item(TITLE) + " .wbadges > span"), ["De alice", "Discussion"]);
    await alice.page.click(item(TITLE) + ' button:text-is("Voir")');
    assert.deepEqual(await texts(alice.page, "#workflow-preview li"), ["Lister les factures", "Vérifier les totaux"]);
    assert.deepEqual(await invoke(alice.page, "workflow_sharing_status", {}), {
      value: { has_key: true, name: "Atelier Lumière", role: "member", version: 1 },
    });

    assert.deepEqual(alice.problems, []);
  });
});
