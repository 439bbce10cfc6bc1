// The action log of one question as data: the stored messages of a turn folded into model
// iterations, tool calls with their results, approvals and errors, and the texts that describe
// them. Pure: the drawing is in action_log.js.

import { DUPLICATE_CALL_MARKERS } from "./bridge.js";
import { charCount, clockTime, formatDuration, NUMBER_FORMAT, shorten, textOf } from "./format.js";

export const isDuplicateCall = (entry) =>
  entry.isError && DUPLICATE_CALL_MARKERS.some((marker) => String(entry.result ?? "").includes(marker));

export function newTurn(at) {
  const time = at || 0;
  return { startedAt: time, endedAt: time, lastAt: time, iterations: [], byCallId: new Map(), lastBubble: null };
}

// A turn the page has just run counts from the moment its question left the page: the stored
// question is stamped only once stored, after whatever came first (the conversation created, its
// history read). `tookSeconds` is how long the page waited for the reply, measured on the page's
// own clock and laid back from the turn's last stored time, so that the platform's clock and the
// computer's never have to agree.
export function countFromSending(turn, tookSeconds) {
  if (!(tookSeconds > 0) || !turn.endedAt) return;
  turn.startedAt = Math.min(turn.startedAt || turn.endedAt, turn.endedAt - tookSeconds);
}

export function parseArguments(raw) {
  if (raw && typeof raw === "object") return raw;
  try {
    const parsed = JSON.parse(raw);
    return parsed && typeof parsed === "object" ? parsed : {};
  } catch (_error) {
    return {};
  }
}

export function addModelIteration(turn, message) {
  const at = message.created_at || 0;
  const calls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
  const iteration = {
    kind: "model",
    at,
    thinking: at - (turn.lastAt || 0),
    text: textOf(message.content).trim(),
    reasoning: String(message.reasoning_content ?? "").trim(),
    final: calls.length === 0,
    entries: [],
  };
  for (const call of calls) {
    const fn = (call && call.function) || {};
    const entry = { type: "call", name: fn.name || "outil", args: parseArguments(fn.arguments), at, result: null, isError: false, doneAt: 0 };
    if (call && call.id) turn.byCallId.set(call.id, entry);
    iteration.entries.push(entry);
  }
  turn.iterations.push(iteration);
  if (message.created_at) turn.lastAt = message.created_at;
}

export function addToolResult(turn, message) {
  const entry = turn.byCallId.get(message.tool_call_id);
  if (entry) {
    entry.result = textOf(message.content);
    entry.isError = message.is_error === true;
    entry.doneAt = message.created_at || 0;
  }
  if (message.created_at) turn.lastAt = message.created_at;
}

export function addApproval(turn, message) {
  const approval = { type: "approval", approved: message.approved === true, text: textOf(message.content), at: message.created_at || 0 };
  const last = turn.iterations[turn.iterations.length - 1];
  if (last && last.kind === "model") {
    last.entries.push(approval);
    return;
  }
  turn.iterations.push({ kind: "model", at: approval.at, thinking: 0, text: "", reasoning: "", final: false, entries: [approval] });
}

export function addErrorIteration(turn, message) {
  turn.iterations.push({ kind: "error", at: message.created_at || 0, text: textOf(message.content) });
  if (message.created_at) turn.lastAt = message.created_at;
}

// Folds one stored message that follows a question into its turn: an answer (with the tool calls
// it asks for), a tool result, an approval decision, or an error.
export function addTurnMessage(turn, message) {
  if (message.created_at) turn.endedAt = message.created_at;
  if (message.role === "assistant") addModelIteration(turn, message);
  else if (message.role === "tool") addToolResult(turn, message);
  else if (message.role === "approval") addApproval(turn, message);
  else addErrorIteration(turn, message);
}

export const PASSAGE_LINE = /^--- (.+) \((.+)\)(?: — pertinence (.+))? ---$/;

export function documentSearchSummary(result) {
  const lines = result.split("\n").map((line) => PASSAGE_LINE.exec(line)).filter(Boolean);
  if (lines.length === 0) return shorten(result, 80);
  const [, name, location, score] = lines[0];
  return lines.length + " passage(s) — meilleur : " + name + ", " + location + (score ? " (" + score + ")" : "");
}

export function webPageSummary(result) {
  const title = /^Titre : (.*)$/m.exec(result);
  if (!title) return shorten(result, 80);
  return "« " + shorten(title[1], 70) + " » — " + NUMBER_FORMAT.format(charCount(result)) + " caractères";
}

// Icon, label and summary of one tool call in the log.
export function describeAction(name, args, result) {
  const path = String(args.path ?? args.source ?? "");
  const str = (value) => String(value ?? "");
  const charsRead = NUMBER_FORMAT.format(charCount(result)) + " caractères lus";
  const paths = Array.isArray(args.paths) ? args.paths : [];
  switch (name) {
    case "search_project_documents":
      return { icon: "🔎", label: "Recherche dans les documents : « " + shorten(args.query, 70) + " »", summary: documentSearchSummary(result) };
    case "update_plan": {
      const steps = Array.isArray(args.steps) ? args.steps : [];
      const closed = steps.filter((step) => step && (step.status === "done" || step.status === "skipped")).length;
      return {
        icon: "📋",
        label: "Avancement du workflow : " + closed + "/" + steps.length + " étape(s)",
        summary: shorten(result.split("\n")[0], 80),
      };
    }
    case "search_web": {
      const hits = result.split("\n").filter((line) => line.startsWith("- ")).length;
      return { icon: "🌐", label: "Recherche web : « " + shorten(args.query, 70) + " »", summary: hits ? hits + " résultat(s)" : shorten(result, 80) };
    }
    case "read_web_page":
      return {
        icon: "📄",
        label: "Lecture de la page " + shorten(args.url, 70) + (args.start != null ? " (à partir du caractère " + args.start + ")" : ""),
        summary: webPageSummary(result),
      };
    case "read_files_batch":
      return { icon: "📚", label: "Lecture de " + paths.length + " fichier(s) : " + shorten(paths.join(", "), 80), summary: charsRead };
    case "read_office_file":
    case "read_text_file":
    case "read_file":
      return { icon: "📄", label: "Lecture de " + path, summary: charsRead };
    case "read_multiple_files":
      return { icon: "📚", label: "Lecture de " + paths.length + " fichier(s)", summary: charsRead };
    case "list_directory":
    case "list_directory_with_sizes":
    case "directory_tree":
      return {
        icon: "📁",
        label: "Contenu du dossier " + (path || "."),
        summary: result.split("\n").filter((line) => line.trim()).length + " élément(s)",
      };
    case "search_files":
      return { icon: "🔍", label: "Recherche de fichiers « " + shorten(args.pattern, 50) + " » dans " + (path || "."), summary: shorten(result, 80) };
    case "get_file_info":
      return { icon: "ℹ️", label: "Informations sur " + path, summary: "" };
    case "write_office_file":
    case "write_file":
      return { icon: "✏️", label: "Écriture de " + path, summary: shorten(result, 80) };
    case "edit_file":
      return { icon: "✏️", label: "Modification de " + path, summary: shorten(result, 80) };
    case "create_directory":
      return { icon: "📁", label: "Création du dossier " + path, summary: shorten(result, 80) };
    case "move_file":
      return { icon: "↪️", label: "Déplacement de " + str(args.source) + " vers " + str(args.destination), summary: shorten(result, 80) };
    default:
      return { icon: "🔧", label: name + " " + shorten(JSON.stringify(args), 70), summary: shorten(result, 80) };
  }
}

// A question whose answer needed no tool, approval or error gets no log.
export function worthLogging(turn) {
  return turn.iterations.some((it) => it.kind === "error" || it.entries.length > 0);
}

// The folded log's one-line summary: iterations, tool calls, real errors and the turn's duration.
export function actionLogSummary(turn) {
  const models = turn.iterations.filter((it) => it.kind === "model");
  const calls = models.flatMap((it) => it.entries.filter((entry) => entry.type === "call"));
  const errors =
    calls.filter((entry) => entry.isError && !isDuplicateCall(entry)).length +
    turn.iterations.filter((it) => it.kind === "error").length;
  let summary = "🧭 Cheminement : " + models.length + " itération(s), " + calls.length + " appel(s) d'outils";
  if (errors > 0) summary += ", " + errors + " erreur(s)";
  const duration = formatDuration(turn.endedAt - turn.startedAt);
  if (duration) summary += " · " + duration;
  return summary;
}

export function iterationHead(iteration, n) {
  const calls = iteration.entries.filter((entry) => entry.type === "call");
  let head = "Itération " + n + " · " + clockTime(iteration.at);
  const thinking = formatDuration(iteration.thinking);
  if (thinking) head += " · réflexion du modèle " + thinking;
  head += iteration.final
    ? " → réponse finale (" + NUMBER_FORMAT.format(charCount(iteration.text)) + " caractères)"
    : " → " + calls.length + " outil(s) demandé(s)";
  return head;
}

// What became of one tool call: no result (the turn stopped), a refused repeat, an error, or
// the result's summary.
export function callStatus(entry, summary) {
  if (entry.result === null) return "⏳ sans résultat (tour interrompu)";
  if (isDuplicateCall(entry)) return "↺ déjà faite dans cette réponse : résultat précédent réutilisé";
  if (entry.isError) return "✗ " + shorten(entry.result, 120);
  return summary ? "→ " + summary : "✓";
}
