// Error bubbles and the problem report dialog.

import { invoke } from "./bridge.js";
import { actionButton, element, hide, setInlineError, show } from "./dom.js";
import { bugReportCancel, bugReportComment, bugReportError, bugReportFeedback, bugReportForm, bugReportOverlay, bugReportShare, bugReportShareLabel, bugReportSubmit } from "./elements.js";
import { textOf } from "./format.js";
import { handleAuthError } from "./hooks.js";
import { state } from "./state.js";

// The "Erreur : " in front of a failure shown in a bubble, which the bubble leaves out.
export const ERROR_PREFIX = /^Erreur\s*:\s*/;

const BUG_EXCERPT_MESSAGES = 40;

const INDEX_FAILURE_LINES = 10;

let pendingBugReport = null;

export function fillErrorBubble(bubble, text, { source, messageId } = {}) {
  const shown = String(text).replace(ERROR_PREFIX, "");
  const actions = element("div", "msg-actions");
  actions.append(createReportBugButton(shown, { source: source || "chat", messageId: messageId ?? null }));
  bubble.append(element("div", "msg-error-title", "⚠️ Un problème est survenu"), element("div", "msg-error-text", shown), actions);
}

function createReportBugButton(errorText, { source = "chat", messageId = null, details = null } = {}) {
  const button = actionButton("🐞 Signaler ce problème", "msg-action-button report-bug-button");
  button.setAttribute("aria-label", "Signaler ce problème à l'administrateur");
  button.addEventListener("click", () => openBugReport({ errorText, source, messageId, details, button }));
  return button;
}

export function setReportableInlineError(el, message, source, details = null) {
  setInlineError(el, message);
  if (message) el.append(" ", createReportBugButton(message, { source, details }));
}

function openBugReport(report) {
  pendingBugReport = report;
  bugReportError.textContent = report.errorText;
  bugReportComment.value = "";
  bugReportComment.disabled = false;
  hide(bugReportFeedback);
  bugReportFeedback.className = "error-line";
  show(bugReportSubmit);
  bugReportSubmit.disabled = false;
  bugReportCancel.textContent = "Annuler";
  bugReportShare.checked = false;
  bugReportShareLabel.hidden = state.conversationMessages.length === 0;
  show(bugReportOverlay);
  bugReportComment.focus();
}

function closeBugReport() {
  pendingBugReport = null;
  hide(bugReportOverlay);
}

// The last messages as the administrator may read them: no images, no reasoning.
function bugExcerpt() {
  return state.conversationMessages.slice(-BUG_EXCERPT_MESSAGES).map((message) => {
    const item = { role: message.role, content: message.content == null ? "" : textOf(message.content) };
    for (const key of ["name", "tool_call_id", "is_error", "approved", "created_at"]) {
      if (message[key] !== undefined) item[key] = message[key];
    }
    if (Array.isArray(message.tool_calls)) {
      item.tool_calls = message.tool_calls.map((call) => ({
        name: call && call.function ? call.function.name : undefined,
        arguments: call && call.function ? call.function.arguments : undefined,
      }));
    }
    return item;
  });
}

async function sendBugReport() {
  const report = pendingBugReport;
  if (!report) return;
  bugReportSubmit.disabled = true;
  bugReportComment.disabled = true;
  hide(bugReportFeedback);
  const comment = bugReportComment.value.trim();
  try {
    const number = await invoke("report_bug", {
      error: report.errorText,
      comment: comment || null,
      source: report.source,
      messageId: report.messageId,
      details: report.details,
      excerpt: bugReportShare.checked ? bugExcerpt() : null,
    });
    bugReportFeedback.className = "bug-report-success";
    bugReportFeedback.textContent = "Merci ! Signalement n°" + number + " envoyé à l'administrateur.";
    show(bugReportFeedback);
    hide(bugReportSubmit);
    bugReportCancel.textContent = "Fermer";
    if (report.button) {
      report.button.textContent = "✓ Signalé (n°" + number + ")";
      report.button.disabled = true;
    }
  } catch (error) {
    if (handleAuthError(error)) {
      closeBugReport();
      return;
    }
    bugReportFeedback.className = "error-line";
    setInlineError(bugReportFeedback, "Le signalement n'a pas pu être envoyé : " + String(error));
    bugReportSubmit.disabled = false;
    bugReportComment.disabled = false;
  }
}

// The details of an indexing report: no file name leaves the workstation, only extensions.
export function indexFailureDetails(failures) {
  if (!Array.isArray(failures) || failures.length === 0) return null;
  const lines = failures.slice(0, INDEX_FAILURE_LINES).map((failure) => {
    const text = String(failure);
    const cut = text.indexOf(" : ");
    const path = cut < 0 ? "" : text.slice(0, cut);
    let reason = cut < 0 ? text : text.slice(cut + 3);
    const name = path.split(/[\\/]/).pop();
    for (const secret of [path, name]) if (secret) reason = reason.split(secret).join("<fichier>");
    const dot = name.lastIndexOf(".");
    const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "(sans extension)";
    return extension + " — " + reason.slice(0, 300);
  });
  if (failures.length > INDEX_FAILURE_LINES) lines.push("… et " + (failures.length - INDEX_FAILURE_LINES) + " autre(s)");
  return { index_failures: lines.join(" ; ") };
}

export function initBugReport() {
  bugReportForm.addEventListener("submit", (event) => {
    event.preventDefault();
    sendBugReport();
  });

  bugReportCancel.addEventListener("click", closeBugReport);

  bugReportOverlay.addEventListener("click", (event) => {
    if (event.target === bugReportOverlay) closeBugReport();
  });

  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !bugReportOverlay.hidden) closeBugReport();
  });
}
