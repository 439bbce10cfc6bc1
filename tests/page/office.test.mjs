// Office documents in a chat turn, in headless Chromium: the page, the real core behind the page
// host, the real Python worker (Debian's python3 with python-docx and openpyxl) and the fake
// platform's scripted model. The model reads a Word file and a workbook of the project and cites
// them; then it writes a Word file, refused once and allowed once through the approval dialog.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import {
  ask,
  calls,
  createFolderProject,
  launchBrowser,
  openPage,
  says,
  screenshotBothThemes,
  screenshotPath,
  scriptModel,
  signInWithVault,
  startFakePlatform,
  startPageHost,
  turnDone,
} from "./support.mjs";

const SCREENSHOTS = screenshotPath("office");
const PYTHON = "/usr/bin/python3";

// Runs a Python snippet with Debian's interpreter; `args` become sys.argv[1:]. Gives its output.
const python = (code, ...args) => execFileSync(PYTHON, ["-c", code, ...args], { encoding: "utf8" });

// The project's documents, made by the libraries the worker itself reads them with. The workbook
// has a hidden sheet, which a reader leaves out (the count of characters read would show it).
const MAKE_FIXTURES = `
import sys, docx, openpyxl
folder = sys.argv[1]
document = docx.Document()
document.add_paragraph("Rapport annuel 2024")
document.add_paragraph("Les ventes ont progressé de 8 % sur l’année.")
document.save(folder + "/rapport.docx")
workbook = openpyxl.Workbook()
sheet = workbook.active
sheet.title = "Budget"
sheet.append(["Poste", "Montant"])
sheet.append(["Salaires", 12000])
sheet.append(["Loyer", 3500.5])
hidden = workbook.create_sheet("Brouillon")
hidden["A1"] = "à ne pas lire"
hidden.sheet_state = "hidden"
workbook.save(folder + "/budget.xlsx")
`;

const PARAGRAPHS_OF = `
import sys, json, docx
print(json.dumps([p.text for p in docx.Document(sys.argv[1]).paragraphs], ensure_ascii=False))
`;

let chromium;
let platform;
let host;
let folder;
before(async () => {
  folder = mkdtempSync(join(tmpdir(), "orvel-office-"));
  python(MAKE_FIXTURES, folder);
  chromium = await launchBrowser();
  platform = await startFakePlatform();
  host = await startPageHost({ env: platform.env });
});
after(async () => {
  await host?.stop();
  await platform?.stop();
  await chromium?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((el) => el.textContent));
const last = "#chat-log > .msg:last-child";
const logSteps = (page) =>
  page.$$eval(last + " .action-log-list > li", (items) =>
    items.map((li) => [li.className, (li.querySelector("summary") || li).textContent.replace(/^\d\d:\d\d:\d\d/, "")]),
  );

// The title and passage of the pop-up a citation chip opens.
async function sourceOf(page, chip) {
  await page.click(chip);
  const shown = [await page.textContent("#src-pop-title"), await page.textContent(".src-pop .src-text")];
  await page.keyboard.press("Escape");
  await page.waitForSelector(".src-pop", { state: "detached" });
  return shown;
}

describe("office documents through the agent's tools", () => {
  test("reads a Word file and a workbook with citations, writes a Word file only once allowed", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await signInWithVault(page, "une phrase assez longue");
      await createFolderProject(page, host, folder, "Bureautique");

      // Reading: one passage per file, and the workbook's sheet as its location.
      await scriptModel(platform, [
        calls("read_office_file", { path: "rapport.docx" }),
        calls("read_office_file", { path: "budget.xlsx" }),
        says("Les ventes progressent de **8 %** [S1] et les salaires coûtent 12 000 euros [S2]."),
      ]);
      await ask(page, "Que disent le rapport et le budget ?");
      await turnDone(page);
      assert.equal(await page.getAttribute(last, "class"), "msg msg-assistant");
      assert.equal(await page.textContent(last + " strong"), "8 %");
      assert.deepEqual(await texts(page, last + " .src-chip"), ["1", "2"]);
      assert.deepEqual(await texts(page, last + " .src-list .src-ref"), ["1rapport.docx", "2budget.xlsx — feuille Budget"]);
      assert.deepEqual(await sourceOf(page, last + " .src-chip >> nth=0"), [
        "rapport.docx",
        "Rapport annuel 2024\nLes ventes ont progressé de 8 % sur l’année.",
      ]);
      assert.deepEqual(await sourceOf(page, last + " .src-chip >> nth=1"), [
        "budget.xlsx — feuille Budget",
        "Feuille « Budget » :\nPoste | Montant\nSalaires | 12000\nLoyer | 3500.5",
      ]);
      assert.deepEqual(await logSteps(page), [
        ["action-log-ok", "📄 Lecture de rapport.docx  → 82 caractères lus"],
        ["action-log-ok", "📄 Lecture de budget.xlsx  → 102 caractères lus"],
      ]);
      await page.evaluate(() => document.querySelectorAll("details").forEach((d) => (d.open = true)));
      await screenshotBothThemes(page, SCREENSHOTS + "-read", { fullPage: true });

      // Writing: a refused request leaves no file; an allowed one is written by the worker and
      // opens with python-docx.
      const write = (path) =>
        calls("write_office_file", { path, operation: "write_docx", paragraphs: ["Synthèse", "Ventes : +8 %", "Salaires : 12 000 €"] });
      await scriptModel(platform, [write("brouillon.docx"), write("synthese.docx"), says("C’est écrit dans synthese.docx.")]);
      await host.post("/test/dialog-answers", ["no", "yes"]);
      await ask(page, "Écris une synthèse en Word.");
      await turnDone(page);
      const approval = (name) => "Le modèle demande de créer ou remplacer le document bureautique « " + name + " ».";
      const dialogs = JSON.parse((await host.get("/test/dialogs")).text).filter((d) => d.kind === "yes_no");
      assert.deepEqual(
        dialogs.map((d) => d.message),
        [approval("brouillon.docx"), approval("synthese.docx")],
      );
      const decisions = (await texts(page, "#chat-log > .msg")).filter((text) => /^(Autorisé|Refusé) : /.test(text));
      assert.deepEqual(decisions, ["Refusé : " + approval("brouillon.docx"), "Autorisé : " + approval("synthese.docx")]);
      assert.equal(await page.textContent(last + " p"), "C’est écrit dans synthese.docx.");
      const written = join(folder, "synthese.docx");
      assert.equal(existsSync(join(folder, "brouillon.docx")), false);
      assert.deepEqual(JSON.parse(python(PARAGRAPHS_OF, written)), ["Synthèse", "Ventes : +8 %", "Salaires : 12 000 €"]);
      assert.deepEqual(await logSteps(page), [
        ["action-log-ok", "✏️ Écriture de brouillon.docx  → Action refusée par l'utilisateur."],
        ["action-log-error", "⛔ Refusé : " + approval("brouillon.docx")],
        ["action-log-ok", "✏️ Écriture de synthese.docx  → Écrit : " + written + " (3 paragraphe(s))"],
        ["action-log-ok", "✅ Autorisé : " + approval("synthese.docx")],
      ]);
      await screenshotBothThemes(page, SCREENSHOTS + "-write", { fullPage: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
