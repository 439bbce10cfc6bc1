// Draws the folded action log under an answer from the model of action_log_model.js.

import { actionLogSummary, callStatus, describeAction, isDuplicateCall, iterationHead, worthLogging } from "./action_log_model.js";
import { element } from "./dom.js";
import { chatLog } from "./elements.js";
import { charCount, clip, clockTime, NUMBER_FORMAT, shorten } from "./format.js";

// A question whose answer needed no tool, approval or error gets no log.
export function closeTurn(turn) {
  if (!turn) return;
  if (!worthLogging(turn)) return;
  (turn.lastBubble || chatLog).append(buildActionLog(turn));
}

function buildActionLog(turn) {
  const log = element("details", "action-log");
  log.append(element("summary", "", actionLogSummary(turn)));
  const list = element("ol", "action-log-iterations");
  let n = 0;
  for (const iteration of turn.iterations) {
    if (iteration.kind === "error") {
      const item = element("li", "action-log-iteration action-log-error");
      item.append(
        element("div", "action-log-iteration-head", "⚠️ " + clockTime(iteration.at) + " · Erreur : " + shorten(iteration.text, 200)),
      );
      list.append(item);
    } else {
      list.append(modelIterationItem(iteration, ++n));
    }
  }
  log.append(list);
  return log;
}

function modelIterationItem(iteration, n) {
  const item = element("li", "action-log-iteration");
  item.append(element("div", "action-log-iteration-head", iterationHead(iteration, n)));
  if (iteration.reasoning) {
    const reasoning = element("details", "action-log-reasoning");
    reasoning.append(
      element("summary", "", "💭 Raisonnement du modèle (" + NUMBER_FORMAT.format(charCount(iteration.reasoning)) + " caractères)"),
      element("p", "", clip(iteration.reasoning, 8000)),
    );
    item.append(reasoning);
  }
  if (!iteration.final && iteration.text) {
    item.append(element("div", "action-log-intent", "💬 « " + shorten(iteration.text, 300) + " »"));
  }
  if (iteration.entries.length > 0) {
    const entries = element("ul", "action-log-list");
    for (const entry of iteration.entries) entries.append(entry.type === "approval" ? approvalItem(entry) : callItem(entry));
    item.append(entries);
  }
  return item;
}

function approvalItem(entry) {
  const item = element("li", entry.approved ? "action-log-ok" : "action-log-error");
  item.append(
    element("span", "action-log-time", clockTime(entry.at)),
    (entry.approved ? "✅ Autorisé" : "⛔ Refusé") + " : " + shorten(entry.text, 160),
  );
  return item;
}

function callItem(entry) {
  const duplicate = isDuplicateCall(entry);
  const item = element("li", duplicate ? "action-log-skip" : entry.isError ? "action-log-error" : "action-log-ok");
  const { icon, label, summary } = describeAction(entry.name, entry.args, entry.result ?? "");
  const status = callStatus(entry, summary);
  const details = element("details", "action-log-entry");
  details.append(
    element("summary", "", icon + " " + label + "  " + status),
    element(
      "pre",
      "",
      "Outil demandé : " + entry.name + "\nArguments : " + JSON.stringify(entry.args, null, 2) +
        "\n\nRésultat fourni au modèle :\n" + (entry.result === null ? "(aucun résultat enregistré)" : clip(entry.result, 4000)),
    ),
  );
  item.append(element("span", "action-log-time", clockTime(entry.doneAt || entry.at)), details);
  return item;
}
