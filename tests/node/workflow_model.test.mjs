// The page's workflow rules without a browser: where a kind may run, the launch message and its
// way back, the objective, the plan of a stored call, and the tracked workflow of a conversation.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  defaultKindFor,
  panelSummary,
  planFromArguments,
  sharingOffered,
  workflowAllowedIn,
  workflowFromContent,
  workflowMessage,
  workflowObjective,
  workflowState,
} from "../../frontend/workflow_model.js";

test("a workflow runs only in projects of its level or above", () => {
  const allowed = (project) => ["discussion", "analysis", "generation", "autre"].filter((k) => workflowAllowedIn(k, project));
  assert.deepEqual(allowed("discussion"), ["discussion"]);
  assert.deepEqual(allowed("read_only"), ["discussion", "analysis"]);
  assert.deepEqual(allowed("uploaded_files"), ["discussion", "analysis"]);
  assert.deepEqual(allowed("read_write"), ["discussion", "analysis", "generation"]);
  assert.deepEqual(allowed("unrestricted"), ["discussion", "analysis", "generation"]);
  assert.deepEqual(allowed("inconnu"), []);
  assert.deepEqual(allowed("toString"), []);
  assert.deepEqual(
    [null, "discussion", "read_only", "read_write", "inconnu"].map(defaultKindFor),
    ["discussion", "discussion", "analysis", "generation", "discussion"],
  );
});

test("sharing is offered with the key held, or before any key exists", () => {
  const cases = [
    [null, false],
    [{ has_key: true, version: 3 }, true],
    [{ has_key: false, version: 0 }, true],
    [{ has_key: false }, true],
    [{ has_key: false, version: 2 }, false],
  ];
  for (const [org, offered] of cases) assert.equal(sharingOffered(org), offered, JSON.stringify(org));
});

test("the launch message carries the note and gives the workflow text back", () => {
  const workflow = { title: "Factures", content: "## Objectif\nTrier\n" };
  const message = workflowMessage(workflow, "seulement 2024");
  assert.equal(
    message,
    "Exécute le workflow « Factures » ci-dessous, étape par étape. Si une information nécessaire manque, " +
      "demande-la-moi avant de continuer.\n\nPrécisions : seulement 2024\n\n<workflow>\n## Objectif\nTrier\n\n</workflow>",
  );
  assert.equal(workflowFromContent(message), "## Objectif\nTrier\n");
  assert.ok(!workflowMessage(workflow, "").includes("Précisions"));
  assert.equal(workflowFromContent("pas de balise"), "");
});

test("the objective is the section under the first Objectif heading", () => {
  const cases = [
    ["## Objectif\nFaire  un\ttableau\r\n### Détail\nsuite\n## Étapes\n1. x", "Faire un tableau ### Détail suite"],
    ["##Objectifs du mois\nA\n##Pas un titre\nB\n## Fin\nC", "A ##Pas un titre B"],
    ["### Objectif\nnon", ""],
    ["## Objectif\n" + "x".repeat(500), "x".repeat(400)],
    ["", ""],
  ];
  for (const [text, goal] of cases) assert.equal(workflowObjective(text), goal, text);
});

test("a stored plan call is refused when the core would refuse it", () => {
  const step = (status, title = "Étape") => ({ title, status });
  assert.deepEqual(planFromArguments(JSON.stringify({ goal: "  But  ", steps: [step("done", " a  b ")] })), {
    goal: "But",
    steps: [{ title: "a b", status: "done" }],
  });
  const refused = [
    "pas du JSON",
    {},
    { steps: [] },
    { steps: Array.from({ length: 31 }, () => step("pending")) },
    { steps: [step("in_progress"), step("in_progress")] },
    { steps: [step("en cours")] },
    { steps: [step("done", "   ")] },
  ];
  for (const args of refused) assert.equal(planFromArguments(args), null, JSON.stringify(args));
});

test("the tracked workflow follows launches, accepted plans, a stop and the next message", () => {
  const launch = { role: "user", workflow_title: "Revue", content: workflowMessage({ title: "Revue", content: "## Objectif\nRelire" }, "") };
  const plan = (id, steps) => ({ role: "assistant", tool_calls: [{ id, function: { name: "update_plan", arguments: JSON.stringify({ steps }) } }] });
  const result = (id, is_error = false) => ({ role: "tool", tool_call_id: id, is_error, content: "ok" });
  const half = [{ title: "Lire", status: "done" }, { title: "Noter", status: "in_progress" }];
  const all = [{ title: "Lire", status: "done" }, { title: "Noter", status: "skipped" }];

  assert.deepEqual(workflowState([launch]), { title: "Revue", goal: "Relire", steps: null, finished: false });
  assert.deepEqual(workflowState([launch, plan("a", half), result("a")]).steps, half);
  // An error result or a refused plan changes nothing.
  assert.deepEqual(workflowState([launch, plan("a", half), result("a"), plan("b", all), result("b", true)]).steps, half);
  const finished = [launch, plan("a", all), result("a")];
  assert.equal(workflowState(finished).finished, true);
  assert.equal(workflowState([...finished, { role: "user", content: "merci" }]), null);
  assert.equal(workflowState([launch, { role: "user", workflow_stop: true, content: "Workflow « Revue » arrêté." }]), null);
  // A plain message does not end a running workflow.
  assert.notEqual(workflowState([launch, plan("a", half), result("a"), { role: "user", content: "continue" }]), null);
});

test("the panel reads writing while the turn runs and finished after it", () => {
  const steps = [{ title: "Lire", status: "done" }, { title: "Noter", status: "pending" }, { title: "Rendre", status: "pending" }];
  assert.equal(panelSummary({ steps: null }, false).progress, "Plan en préparation…");
  assert.equal(panelSummary({ steps }, true).progress, "Étape 2 sur 3 · Noter");
  const done = steps.map((s) => ({ ...s, status: "done" }));
  assert.deepEqual(
    [panelSummary({ steps: done, finished: true }, true), panelSummary({ steps: done, finished: true }, false)].map((s) => [s.progress, s.finished]),
    [["✍️ Rédaction de la réponse…", false], ["✓ Terminé", true]],
  );
  const blocked = [{ title: "A", status: "done" }, { title: "B", status: "blocked" }];
  assert.equal(panelSummary({ steps: blocked }, false).progress, "Étape 2 sur 2 · B");
});

test("a panel waiting for its plan shows only while its turn runs", () => {
  const steps = [{ title: "Lire", status: "pending" }];
  const cases = [
    [{ steps: null }, true, true],
    [{ steps: null }, false, false],
    [{ steps: [] }, false, false],
    [{ steps }, false, true],
    [{ steps: [{ title: "Lire", status: "done" }], finished: true }, false, true],
  ];
  for (const [tracked, turnRunning, shown] of cases) {
    assert.equal(panelSummary(tracked, turnRunning).shown, shown, JSON.stringify([tracked, turnRunning]));
  }
});
