// What the page computes about workflows, without the DOM: the kinds and where each may run, the
// launch message and its way back, the objective of a workflow text, the plan of a stored
// update_plan call, the tracked workflow of a conversation and the plan panel's lines.

export const WORKFLOW_KINDS = [
  { id: "discussion", label: "Discussion", where: "Utilisable dans tous les projets.", level: 0 },
  { id: "analysis", label: "Analyse", where: "Projets « Analyse de fichiers » ou de génération.", level: 1 },
  {
    id: "generation",
    label: "Génération",
    where: "Projets « Génération de contenu » ou « Libre / avancé » seulement.",
    level: 2,
  },
];

export const PROJECT_LEVEL = { discussion: 0, read_only: 1, uploaded_files: 1, read_write: 2, unrestricted: 2 };

export const WORKFLOW_TEMPLATE =
  "## Objectif\n\n\n## Ce dont j'ai besoin\n\n\n## Étapes\n1. \n\n## Résultat attendu\n\n\n## Points de vigilance\n";

export const PLAN_STATUSES = {
  pending: { icon: "○", label: "à faire" },
  in_progress: { icon: "▶", label: "en cours" },
  done: { icon: "✓", label: "fait" },
  blocked: { icon: "⚠", label: "bloqué" },
  skipped: { icon: "–", label: "abandonné" },
};

const MAX_GOAL = 400;
const MAX_STEP_TITLE = 200;
const MAX_STEPS = 30;

// The kind's record; a kind outside the table reads as "Discussion" (but never runs anywhere).
export function workflowKind(id) {
  return WORKFLOW_KINDS.find((kind) => kind.id === id) || WORKFLOW_KINDS[0];
}

// Whether a workflow of this kind may run in a project of this kind.
export function workflowAllowedIn(workflowKindId, projectKind) {
  const kind = WORKFLOW_KINDS.find((k) => k.id === workflowKindId);
  if (!kind || !Object.hasOwn(PROJECT_LEVEL, projectKind)) return false;
  return kind.level <= PROJECT_LEVEL[projectKind];
}

// The kind preselected for a new workflow in a project of this kind (none: "discussion").
export function defaultKindFor(projectKind) {
  const level = Object.hasOwn(PROJECT_LEVEL, projectKind ?? "") ? PROJECT_LEVEL[projectKind] : 0;
  return (WORKFLOW_KINDS.find((kind) => kind.level === level) || WORKFLOW_KINDS[0]).id;
}

// The organisation offers sharing when it exists and the key is held or not made yet.
export function sharingOffered(org) {
  return Boolean(org) && (org.has_key === true || org.version === 0 || org.version == null);
}

export function workflowMessage(workflow, note) {
  let text =
    "Exécute le workflow « " +
    workflow.title +
    " » ci-dessous, étape par étape. Si une information nécessaire manque, demande-la-moi avant de continuer.";
  if (note) text += "\n\nPrécisions : " + note;
  return text + "\n\n<workflow>\n" + (workflow.content || "") + "\n</workflow>";
}

export function workflowFromContent(content) {
  const text = String(content ?? "");
  const open = text.indexOf("<workflow>");
  if (open < 0) return "";
  const close = text.indexOf("</workflow>", open);
  if (close < 0) return "";
  let body = text.slice(open + "<workflow>".length, close);
  if (body.startsWith("\n")) body = body.slice(1);
  if (body.endsWith("\n")) body = body.slice(0, -1);
  return body;
}

const collapse = (text) => String(text).replace(/\s+/g, " ").trim();
const isLevelTwo = (line) => line.startsWith("##") && !line.startsWith("###");

export function workflowObjective(text) {
  const lines = String(text ?? "").split(/\r?\n/);
  const start = lines.findIndex((line) => isLevelTwo(line) && line.slice(2).replace(/^[ \t]*/, "").startsWith("Objectif"));
  if (start < 0) return "";
  const section = [];
  for (const line of lines.slice(start + 1)) {
    if (isLevelTwo(line) && (line[2] === " " || line[2] === "\t")) break;
    section.push(line);
  }
  return collapse(section.join(" ")).slice(0, MAX_GOAL);
}

// The plan an update_plan call asks for ({goal, steps}), or null when the call would be refused.
export function planFromArguments(args) {
  let value = args;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch (_error) {
      return null;
    }
  }
  if (!value || typeof value !== "object" || !Array.isArray(value.steps)) return null;
  if (value.steps.length === 0 || value.steps.length > MAX_STEPS) return null;
  const steps = [];
  for (const step of value.steps) {
    if (!step || typeof step !== "object") return null;
    const title = collapse(typeof step.title === "string" ? step.title : "").slice(0, MAX_STEP_TITLE);
    if (!title || !Object.hasOwn(PLAN_STATUSES, step.status)) return null;
    steps.push({ title, status: step.status });
  }
  if (steps.filter((step) => step.status === "in_progress").length > 1) return null;
  const goal = typeof value.goal === "string" ? collapse(value.goal).slice(0, MAX_GOAL) : "";
  return { goal, steps };
}

const closed = (step) => step.status === "done" || step.status === "skipped";

// The workflow tracked in a stored conversation, or null.
export function workflowState(messages) {
  let tracked = null;
  const calls = new Map();
  for (const message of Array.isArray(messages) ? messages : []) {
    if (message.role === "user") {
      if (message.workflow_stop) {
        tracked = null;
      } else if (message.workflow_title) {
        tracked = {
          title: message.workflow_title,
          goal: workflowObjective(workflowFromContent(typeof message.content === "string" ? message.content : "")),
          steps: null,
          finished: false,
        };
        calls.clear();
      } else if (tracked && tracked.finished) {
        tracked = null;
      }
      continue;
    }
    if (!tracked) continue;
    if (message.role === "assistant" && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) {
        const fn = call && call.function;
        if (call && call.id && fn && fn.name === "update_plan") calls.set(call.id, fn.arguments);
      }
    } else if (message.role === "tool" && calls.has(message.tool_call_id) && !message.is_error) {
      const plan = planFromArguments(calls.get(message.tool_call_id));
      if (!plan) continue;
      if (plan.goal) tracked.goal = plan.goal;
      tracked.steps = plan.steps;
      tracked.finished = plan.steps.every(closed);
    }
  }
  return tracked;
}

// What the plan panel shows for a tracked workflow: {shown, finished, writing, progress, steps}.
// A workflow still waiting for its plan shows only while its turn runs: a turn that ended without
// a plan leaves nothing to wait for.
export function panelSummary(tracked, turnRunning) {
  const steps = Array.isArray(tracked.steps) && tracked.steps.length > 0 ? tracked.steps : [];
  const shown = turnRunning || steps.length > 0 || Boolean(tracked.finished);
  const writing = Boolean(tracked.finished) && turnRunning;
  const finished = Boolean(tracked.finished) && !turnRunning;
  let progress;
  if (finished) progress = "✓ Terminé";
  else if (writing) progress = "✍️ Rédaction de la réponse…";
  else if (steps.length > 0) {
    let current = steps.findIndex((step) => step.status === "in_progress");
    if (current < 0) current = steps.findIndex((step) => !closed(step));
    progress =
      current >= 0
        ? "Étape " + (current + 1) + " sur " + steps.length + " · " + steps[current].title
        : steps.filter(closed).length + "/" + steps.length + " étapes";
  } else progress = "Plan en préparation…";
  return { shown, finished, writing, progress, steps };
}
