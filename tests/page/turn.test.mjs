// A whole chat turn in headless Chromium: the page, the real core behind the page host and the
// fake platform, whose scripted model answers /v1/chat/completions. The model lists the project
// folder, reads a note and answers with a citation and a formula; then it writes a file, which
// the user allows through the write-approval dialog; then a slow answer is stopped.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ask,
  assertTextsReadable,
  calls,
  composerToolsOffRow,
  createFolderProject,
  eventually,
  holdCommand,
  launchBrowser,
  openPage,
  platformPost,
  says,
  screenshotPath,
  scriptModel as scriptModelOf,
  signInWithVault,
  startFakePlatform,
  startPageHost,
  textContrasts,
  turnDone,
} from "./support.mjs";

const SCREENSHOTS = screenshotPath("turn");
const PASSPHRASE = "une phrase assez longue";

let chromium;
let platform;
let host;
let folder;
before(async () => {
  chromium = await launchBrowser();
  platform = await startFakePlatform();
  host = await startPageHost({ env: platform.env });
  folder = mkdtempSync(join(tmpdir(), "orvel-turn-"));
  writeFileSync(join(folder, "notes.txt"), "Le budget 2024 est de 12 000 euros.\n");
});
after(async () => {
  await host?.stop();
  await platform?.stop();
  await chromium?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const scriptModel = (answers) => scriptModelOf(platform, answers);

// Waits until the scripted model holds no answer that no request has taken yet.
async function untilModelTookEveryAnswer() {
  for (let tries = 0; tries < 400; tries++) {
    const reply = await platformPost(platform, "/test/model-answers", []);
    if (reply.body.pending === 0) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  assert.fail("the model never took its scripted answer");
}

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));

describe("a chat turn through the core and the scripted model", () => {
  test("reads the folder, answers with a citation and a formula, writes after approval, stops", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      // Sign-in, vault, and a read/write project on the temporary folder.
      await signInWithVault(page, PASSPHRASE);
      await createFolderProject(page, host, folder, "Budget");

      // First turn: list, read, answer. A fresh conversation numbers its first passage [S1].
      await scriptModel([
        calls("list_directory", { path: "." }),
        calls("read_text_file", { path: "notes.txt" }),
        says("Le budget est de **12 000 euros** [S1]. Et $x^2$ reste positif."),
      ]);
      await ask(page, "Quel est le budget ?");
      await turnDone(page);
      const last = "#chat-log > .msg:last-child";
      assert.match(await page.textContent("#chat-log > .msg-user"), /^Quel est le budget \?/);
      assert.equal(await page.getAttribute(last, "class"), "msg msg-assistant");
      assert.equal(await page.textContent(last + " strong"), "12 000 euros");
      assert.deepEqual(await texts(page, last + " .src-chip"), ["1"]);
      assert.equal(await page.$$eval(last + " .katex", (els) => els.length), 1);
      assert.equal(await page.textContent(last + " .katex-mathml annotation"), "x^2");
      const steps = await page.$$eval(last + " .action-log-list > li", (items) =>
        items.map((li) => [li.className, (li.querySelector("summary") || li).textContent.replace(/^\d\d:\d\d:\d\d/, "")]),
      );
      assert.deepEqual(steps, [
        ["action-log-ok", "📁 Contenu du dossier .  → 1 élément(s)"],
        ["action-log-ok", "📄 Lecture de notes.txt  → 51 caractères lus"],
      ]);
      assert.match(await page.textContent(last + " .action-log > summary"), /^🧭 Cheminement : 3 itération\(s\), 2 appel\(s\) d'outils · /);
      await page.click(last + " .src-chip");
      assert.equal(await page.textContent(".src-pop .src-text"), "Le budget 2024 est de 12 000 euros.");
      await page.keyboard.press("Escape");
      await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
      await page.screenshot({ path: SCREENSHOTS + "-read.png", fullPage: true });
      // The answer, its chips and its action log unfolded read at 4.5:1 in both themes.
      for (const theme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: theme });
        assertTextsReadable(await page.evaluate(textContrasts), `an answer with its action log, ${theme}`);
      }
      await page.emulateMedia({ colorScheme: "light" });

      // After the turn "+ Nouveau projet" keeps its title: folded, the sidebar shows only the "+",
      // whose tooltip and accessible name it is.
      assert.equal(await page.getAttribute("#new-session-button", "title"), "Nouveau projet");
      await page.click("#sidebar-toggle");
      const plus = page.getByRole("button", { name: "Nouveau projet", exact: true });
      assert.equal(await plus.isVisible(), true);
      assert.equal(await plus.getAttribute("id"), "new-session-button");
      await page.screenshot({ path: SCREENSHOTS + "-folded.png" });
      await page.click("#sidebar-toggle");

      // Second turn: a write, allowed through the approval dialog.
      await scriptModel([
        calls("write_file", { path: "resume.txt", content: "Budget : 12 000 euros.\n" }),
        says("C'est écrit dans resume.txt."),
      ]);
      await host.post("/test/dialog-answers", ["yes"]);
      await ask(page, "Écris un résumé dans resume.txt.");
      await turnDone(page);
      assert.equal(readFileSync(join(folder, "resume.txt"), "utf8"), "Budget : 12 000 euros.\n");
      assert.equal(await page.textContent(last + " p"), "C'est écrit dans resume.txt.");
      assert.deepEqual(await texts(page, "#chat-log > .msg:nth-last-child(2)"), [
        "Autorisé : Le modèle demande d’écrire le fichier « resume.txt » (23 caractères).",
      ]);
      assert.deepEqual(
        await page.$$eval(last + " .action-log-list > li", (items) => items.map((li) => li.className)),
        ["action-log-ok", "action-log-ok"],
      );

      // Third turn: a slow answer, stopped.
      await scriptModel([says("Trop tard.", 5000)]);
      await ask(page, "Et ensuite ?");
      await page.waitForSelector("#chat-cancel", { state: "visible" });
      // Stopped once the model has taken the request, so that this turn spends the slow answer.
      await untilModelTookEveryAnswer();
      await page.click("#chat-cancel");
      // The stop reads as a stop: nothing awaits a validation. At the window's default size the
      // button's longer text keeps the composer's tools on one row.
      assert.equal(await page.textContent("#chat-cancel"), "⏳ Arrêt demandé…");
      const stopLine = (await texts(page, "#chat-status > div")).at(-1);
      assert.match(stopLine, /^Arrêt en cours — Annulation demandée… \(étape/);
      assert.doesNotMatch(await page.textContent("#chat-status"), /Validation requise/);
      assert.deepEqual(await page.evaluate(composerToolsOffRow), [], "a stop asked, 800×600");
      await page.screenshot({ path: SCREENSHOTS + "-stopping.png" });
      await turnDone(page);
      assert.equal(await page.getAttribute(last, "class"), "msg msg-error");
      assert.match(await page.textContent(last), /Traitement annulé\./);
      assert.doesNotMatch(await page.textContent("#chat-log"), /Trop tard/);
      assert.equal(existsSync(join(folder, "resume.txt")), true);
      await page.screenshot({ path: SCREENSHOTS + "-done.png", fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("a turn held before its question is stored counts its duration from the sending", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    const waiting = mkdtempSync(join(tmpdir(), "orvel-turn-wait-"));
    writeFileSync(join(waiting, "a.txt"), "a\n");
    try {
      await signInWithVault(page, PASSPHRASE);
      await createFolderProject(page, host, waiting, "Attente");
      // The question waits 4 s on its way to the core, as it would while the platform is slow to
      // create the conversation: the platform stamps it only once it is stored.
      await scriptModel([calls("list_directory", { path: "." }), says("Voilà.")]);
      const held = await holdCommand(page, "send_message");
      await ask(page, "Que contient le dossier ?");
      await held.reached;
      await new Promise((resolve) => setTimeout(resolve, 4000));
      held.release();
      await turnDone(page);
      const last = "#chat-log > .msg:last-child";
      const path = await page.textContent(last + " .action-log > summary");
      const timed = / · (?:(\d+) min )?(\d+) s$/.exec(path);
      assert.ok(timed, `« ${path} » gives no duration`);
      assert.ok(Number(timed[1] || 0) * 60 + Number(timed[2]) >= 3, `« ${path} » for a turn held 4 s`);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
      rmSync(waiting, { recursive: true, force: true });
    }
  });

  test("keeps the project's conversations: follows a new one, rates, copies, opens, renames, deletes", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(host.url).origin });
    // Every command the page sends, in order, with its arguments.
    const sent = [];
    page.on("request", (request) => {
      const match = /\/invoke\/([a-z_]+)$/.exec(request.url());
      if (match) sent.push([match[1], request.postDataJSON()]);
    });
    const deleteStatuses = [];
    page.on("response", (response) => {
      if (/\/invoke\/delete_conversation$/.test(response.url())) deleteStatuses.push(response.status());
    });
    const sentTo = (name) => sent.filter(([command]) => command === name).map(([, args]) => args);
    const entries = () => texts(page, "#session-list .conversation-entry .conversation-entry-title");
    const activeEntry = "#session-list .conversation-entry.active";
    const waitActive = (title) =>
      page.waitForFunction((t) => document.querySelector("#session-list .conversation-entry.active")?.textContent.startsWith(t), title);
    const logTexts = () => page.$$eval("#chat-log > .msg", (els) => els.map((el) => el.firstChild?.textContent ?? ""));
    try {
      await signInWithVault(page, PASSPHRASE);
      await page.click("#new-session-button");
      await page.click('#wizard-type-cards .type-card[data-kind="discussion"]');
      await page.fill("#wizard-name-input", "Conversations");
      await page.click("#wizard-create-button");
      await page.waitForSelector("#project-wizard-overlay", { state: "hidden" });
      await page.waitForFunction(() => !document.getElementById("chat-input").disabled);

      // The turn of a new conversation makes the conversation it created the open one.
      await scriptModel([says("Salut.")]);
      await ask(page, "Bonjour");
      await turnDone(page);
      await waitActive("Bonjour");
      assert.deepEqual(await entries(), ["+ Nouvelle conversation", "Bonjour"]);
      assert.equal(await page.textContent("#active-conversation-title"), "› Bonjour");

      // Rating through the core and the platform: "up", "up" again removes it, then "down"; the
      // platform keeps it and the stored conversation brings it back (checked when reopening).
      const thumbs = "#chat-log > .msg-assistant .msg-feedback-button";
      const pressed = () => page.$$eval(thumbs, (els) => els.map((el) => el.getAttribute("aria-pressed")));
      const settled = () => page.waitForFunction((s) => [...document.querySelectorAll(s)].every((el) => !el.disabled), thumbs);
      assert.deepEqual(await pressed(), ["false", "false"]);
      for (const [nth, expected] of [
        [0, ["true", "false"]],
        [0, ["false", "false"]],
        [1, ["false", "true"]],
      ]) {
        await page.click(thumbs + " >> nth=" + nth);
        await page.waitForFunction(([s, e]) => [...document.querySelectorAll(s)].map((el) => el.getAttribute("aria-pressed")).join() === e.join(), [thumbs, expected]);
        await settled();
      }
      const ratings = sentTo("rate_message");
      assert.deepEqual(ratings.map((args) => args.rating), ["up", null, "down"]);
      assert.ok(ratings.every((args) => Number.isInteger(args.messageId) && typeof args.sessionId === "string" && args.sessionId));
      // A refusal leaves the buttons as they were and says why.
      await page.route(/\/invoke\/rate_message$/, (route) =>
        route.fulfill({ status: 422, contentType: "application/json", body: JSON.stringify({ error: "enregistrement de l’avis : refusé" }) }),
      );
      await page.click(thumbs + " >> nth=0");
      await page.waitForSelector("#chat-log > .msg-error");
      await settled();
      assert.match(await page.textContent("#chat-log > .msg-error .msg-error-text"), /refusé/);
      assert.deepEqual(await pressed(), ["false", "true"]);
      await page.unroute(/\/invoke\/rate_message$/);

      // Copy puts the answer on the clipboard and says so for a moment.
      const copy = "#chat-log > .msg-assistant .msg-actions button >> nth=0";
      await page.click(copy);
      await page.waitForFunction(() => document.querySelector("#chat-log > .msg-assistant .msg-actions button").textContent === "Copié !");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Salut.");
      await page.waitForFunction(() => document.querySelector("#chat-log > .msg-assistant .msg-actions button").textContent === "Copier");

      // A new conversation starts empty; its first turn puts it first in the list.
      await page.click("#session-list .conversation-new");
      await page.waitForFunction(() => document.querySelectorAll("#chat-log > .msg").length === 0);
      assert.equal(await page.textContent(activeEntry), "+ Nouvelle conversation");
      assert.equal(await page.textContent("#active-conversation-title"), "› Nouvelle conversation");
      await scriptModel([says("Deuxième réponse.")]);
      await ask(page, "Autre question");
      await turnDone(page);
      await waitActive("Autre question");
      assert.deepEqual(await entries(), ["+ Nouvelle conversation", "Autre question", "Bonjour"]);

      // Opening the older one draws its stored messages.
      await page.click('#session-list .conversation-entry:has-text("Bonjour")');
      await waitActive("Bonjour");
      await page.waitForFunction(() => document.querySelector("#chat-log > .msg-user")?.firstChild?.textContent === "Bonjour");
      assert.deepEqual(await logTexts(), ["Bonjour", "Salut."]);
      assert.deepEqual(await pressed(), ["false", "true"]);
      assert.equal(await page.textContent("#active-conversation-title"), "› Bonjour");

      // Renaming: an empty or unchanged title and Escape send nothing; Enter saves.
      const renameButton = activeEntry + " .conversation-action >> nth=0";
      const renameInput = "#session-list .conversation-rename";
      await page.click(renameButton);
      assert.equal(await page.inputValue(renameInput), "Bonjour");
      assert.equal(await page.getAttribute(renameInput, "maxlength"), "200");
      assert.equal(await page.evaluate(() => document.activeElement?.className), "conversation-rename");
      await page.fill(renameInput, "   ");
      await page.press(renameInput, "Enter");
      await page.waitForSelector(renameInput, { state: "detached" });
      await page.click(renameButton);
      await page.press(renameInput, "Enter");
      await page.waitForSelector(renameInput, { state: "detached" });
      await page.click(renameButton);
      await page.fill(renameInput, "Salutations");
      await page.press(renameInput, "Escape");
      await page.waitForSelector(renameInput, { state: "detached" });
      assert.deepEqual(sentTo("rename_conversation"), []);
      assert.deepEqual(await entries(), ["+ Nouvelle conversation", "Autre question", "Bonjour"]);
      await page.click(renameButton);
      await page.fill(renameInput, "  Salutations ");
      await page.press(renameInput, "Enter");
      await waitActive("Salutations");
      assert.equal(sentTo("rename_conversation").length, 1);
      assert.equal(sentTo("rename_conversation")[0].title, "Salutations");
      assert.equal(await page.textContent("#active-conversation-title"), "› Salutations");

      // Deleting takes two clicks; deleting the open one opens the most recent one left, and
      // deleting the last one leaves an empty new conversation.
      const deleteButton = activeEntry + " .conversation-action >> nth=1";
      await page.click(deleteButton);
      assert.equal(await page.textContent(deleteButton), "Supprimer ?");
      assert.equal(await page.$eval(activeEntry + " .conversation-action.armed", (el) => el.dataset.armed !== undefined), true);
      assert.deepEqual(sentTo("delete_conversation"), []);
      await page.click(deleteButton);
      await waitActive("Autre question");
      assert.deepEqual(await entries(), ["+ Nouvelle conversation", "Autre question"]);
      await page.waitForFunction(() => document.querySelector("#chat-log > .msg-user")?.firstChild?.textContent === "Autre question");
      // A double click on the armed button deletes once, and shows no error for a second try.
      await page.click(deleteButton);
      await page.dblclick(deleteButton);
      await waitActive("+ Nouvelle conversation");
      await eventually(() => deleteStatuses.length === sentTo("delete_conversation").length, { what: "the deletions' answers" });
      assert.equal(sentTo("delete_conversation").length, 2);
      assert.deepEqual(deleteStatuses, [200, 200]);
      assert.deepEqual(await texts(page, "#chat-log > .msg-error"), []);
      assert.deepEqual(await entries(), ["+ Nouvelle conversation"]);
      await page.waitForFunction(() => document.querySelectorAll("#chat-log > .msg").length === 0);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "chat-input");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
