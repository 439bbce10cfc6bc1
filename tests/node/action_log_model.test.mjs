// The action log as data: a stored turn folded into iterations, calls, approvals and errors, and
// the texts the log shows for them.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  actionLogSummary,
  addTurnMessage,
  callStatus,
  countFromSending,
  describeAction,
  iterationHead,
  newTurn,
  worthLogging,
} from "../../frontend/action_log_model.js";

const call = (id, name, args) => ({ id, function: { name, arguments: typeof args === "string" ? args : JSON.stringify(args) } });

function fold(messages) {
  const turn = newTurn(messages[0].created_at);
  for (const message of messages.slice(1)) addTurnMessage(turn, message);
  return turn;
}

test("a turn with calls, a refused repeat, an approval and an error is summed up and told step by step", () => {
  const turn = fold([
    { role: "user", content: "question", created_at: 1000 },
    {
      role: "assistant",
      content: "Je regarde.",
      reasoning_content: " pourquoi ",
      tool_calls: [call("c1", "read_file", { path: "a.txt" }), call("c2", "read_file", "{pas du json"), call("c3", "write_file", { path: "b.txt" })],
      created_at: 1004,
    },
    { role: "tool", tool_call_id: "c1", content: "abc😀", created_at: 1005 },
    { role: "tool", tool_call_id: "c2", content: "Cette lecture a déjà été lue à cette position dans ce tour.", is_error: true, created_at: 1006 },
    { role: "approval", approved: false, content: "Écriture de b.txt", created_at: 1010 },
    { role: "tool", tool_call_id: "c3", content: "refusé", is_error: true, created_at: 1011 },
    { role: "tool", tool_call_id: "inconnu", content: "orphelin", created_at: 1012 },
    { role: "error", content: "Erreur : délai dépassé", created_at: 1090 },
  ]);
  assert.ok(worthLogging(turn));
  assert.equal(actionLogSummary(turn), "🧭 Cheminement : 1 itération(s), 3 appel(s) d'outils, 2 erreur(s) · 1 min 30 s");

  const [model, error] = turn.iterations;
  assert.equal(model.reasoning, "pourquoi");
  assert.equal(model.thinking, 4);
  assert.deepEqual(model.entries.map((entry) => entry.type), ["call", "call", "call", "approval"]);
  assert.deepEqual(model.entries[1].args, {}, "unreadable arguments give an empty object");
  assert.equal(model.entries[3].approved, false);
  assert.match(iterationHead(model, 1), /^Itération 1 · \d\d:\d\d:\d\d · réflexion du modèle 4 s → 3 outil\(s\) demandé\(s\)$/);
  assert.equal(error.kind, "error");

  const statuses = model.entries.slice(0, 3).map((entry) => callStatus(entry, describeAction(entry.name, entry.args, entry.result ?? "").summary));
  assert.deepEqual(statuses, ["→ 4 caractères lus", "↺ déjà faite dans cette réponse : résultat précédent réutilisé", "✗ refusé"]);
});

test("a turn that ends without a result for a call, and a turn with nothing to log", () => {
  const stopped = fold([
    { role: "user", content: "q", created_at: 10 },
    { role: "assistant", content: "", tool_calls: [call("x", "list_directory", { path: "docs" })], created_at: 12 },
  ]);
  assert.equal(callStatus(stopped.iterations[0].entries[0], ""), "⏳ sans résultat (tour interrompu)");
  assert.equal(actionLogSummary(stopped), "🧭 Cheminement : 1 itération(s), 1 appel(s) d'outils · 2 s");

  const plain = fold([
    { role: "user", content: "q", created_at: 10 },
    { role: "assistant", content: "Réponse 😀", created_at: 11 },
  ]);
  assert.equal(worthLogging(plain), false);
  assert.match(iterationHead(plain.iterations[0], 1), / · réflexion du modèle 1 s → réponse finale \(9 caractères\)$/);
});

test("a turn the page has just run counts from the question's sending, never later than its stored time", () => {
  const stored = () =>
    fold([
      { role: "user", content: "q", created_at: 1000 },
      { role: "assistant", content: "", tool_calls: [call("x", "list_directory", { path: "." })], created_at: 1000.2 },
      { role: "tool", tool_call_id: "x", content: "a.txt", created_at: 1000.3 },
      { role: "assistant", content: "Fini.", created_at: 1000.4 },
    ]);
  // [seconds the page waited, the summary's duration]: a wait before the question was stored
  // counts; a wait shorter than the stored turn leaves the stored start; nothing measured, nothing changed.
  const cases = [[4.2, "4 s"], [0.1, "0 s"], [0, "0 s"], [NaN, "0 s"]];
  for (const [took, duration] of cases) {
    const turn = stored();
    countFromSending(turn, took);
    assert.equal(actionLogSummary(turn), "🧭 Cheminement : 2 itération(s), 1 appel(s) d'outils · " + duration, String(took));
    assert.equal(turn.iterations[0].thinking.toFixed(1), "0.2", "the model's thinking still counts from the stored question");
  }
});

test("an approval without a model iteration before it opens one", () => {
  const turn = fold([
    { role: "user", content: "q", created_at: 1 },
    { role: "approval", approved: true, content: "Écriture", created_at: 2 },
  ]);
  assert.equal(turn.iterations.length, 1);
  assert.deepEqual(turn.iterations[0].entries[0], { type: "approval", approved: true, text: "Écriture", at: 2 });
});

test("each tool has its icon, label and result summary", () => {
  const search = "--- rapport.pdf (page 3) — pertinence 0,91 ---\ntexte\n--- notes.md (début) ---\nsuite";
  const cases = [
    ["search_project_documents", { query: "budget" }, search, "🔎", "Recherche dans les documents : « budget »", "2 passage(s) — meilleur : rapport.pdf, page 3 (0,91)"],
    ["search_web", { query: "météo" }, "- a\n- b\nautre", "🌐", "Recherche web : « météo »", "2 résultat(s)"],
    ["read_web_page", { url: "https://ex.fr", start: 500 }, "Titre : Accueil\ncorps", "📄", "Lecture de la page https://ex.fr (à partir du caractère 500)", "« Accueil » — 21 caractères"],
    ["read_files_batch", { paths: ["a", "b"] }, "xyz", "📚", "Lecture de 2 fichier(s) : a, b", "3 caractères lus"],
    ["list_directory", {}, "a\n\nb\n", "📁", "Contenu du dossier .", "2 élément(s)"],
    ["update_plan", { steps: [{ status: "done" }, { status: "skipped" }, { status: "pending" }] }, "Plan mis à jour\nx", "📋", "Avancement du workflow : 2/3 étape(s)", "Plan mis à jour"],
    ["move_file", { source: "a", destination: "b" }, "ok", "↪️", "Déplacement de a vers b", "ok"],
    ["outil_inconnu", { a: 1 }, "r", "🔧", 'outil_inconnu {"a":1}', "r"],
  ];
  for (const [name, args, result, icon, label, summary] of cases) {
    assert.deepEqual(describeAction(name, args, result), { icon, label, summary }, name);
  }
});
