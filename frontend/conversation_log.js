// The conversation log: the stored conversation drawn message by message, with the action log
// of each question and the citation chips of each answer. The core's reply to a turn is always
// the whole conversation.

import { closeTurn } from "./action_log.js";
import { addTurnMessage, countFromSending, newTurn } from "./action_log_model.js";
import { ADVICE_MARKER, invoke } from "./bridge.js";
import { ERROR_PREFIX, fillErrorBubble } from "./bug_report.js";
import { actionButton, element } from "./dom.js";
import { chatLog } from "./elements.js";
import { textOf } from "./format.js";
import { handleAuthError, provide } from "./hooks.js";
import { imageStrip } from "./images.js";
import { renderMarkdown } from "./markdown.js";
import { state } from "./state.js";
import { appendWorkflowLaunch, appendWorkflowStopLine, refreshWorkflowPanel, workflowFromContent } from "./workflows.js";

const COPIED_LABEL_MS = 1500;

provide({ appendMessage, renderConversation });

// When the questions sent from this page left it, in the times of the stored messages, by stored
// message (its id and time): a conversation drawn again keeps counting its turns from there.
const sendingStarts = new Map();
const questionKey = (message) => (message.id == null ? null : String(message.id) + "@" + String(message.created_at));

// `took`: for the reply of a turn the page has just run, how long it waited for it, in seconds.
export function renderConversation(messages, { took = 0 } = {}) {
  state.conversationMessages = Array.isArray(messages) ? messages : [];
  refreshWorkflowPanel();
  const passages = []; // successful tool results of the conversation so far
  let turnPassages = [];
  let turn = null;
  let question = null;
  for (const message of state.conversationMessages) {
    const role = message.role;
    if (role === "user") {
      closeTurn(turn);
      turn = newTurn(message.created_at);
      question = message;
      const sent = sendingStarts.get(questionKey(message));
      if (sent !== undefined) turn.startedAt = Math.min(turn.startedAt || sent, sent);
      turnPassages = [];
    } else {
      if (!turn) turn = newTurn(message.created_at);
      addTurnMessage(turn, message);
    }
    if (role === "tool" && !message.is_error) {
      passages.push(textOf(message.content));
      turnPassages.push(textOf(message.content));
    }
    const bubble = appendStoredMessage(message, passages, turnPassages);
    if (role !== "user" && role !== "tool" && bubble) turn.lastBubble = bubble;
  }
  if (turn && question && took > 0) {
    countFromSending(turn, took);
    if (questionKey(question) !== null) sendingStarts.set(questionKey(question), turn.startedAt);
  }
  closeTurn(turn);
}

// Draws one stored message, or nothing; returns the bubble drawn.
function appendStoredMessage(message, passages, turnPassages) {
  const content = textOf(message.content);
  const images = Array.isArray(message.images) ? message.images : [];
  if (message.role === "approval") {
    return appendMessage("assistant", (message.approved ? "Autorisé" : "Refusé") + " : " + content);
  }
  if (message.role === "tool") return null;
  if (message.role === "user" && message.workflow_stop) return appendWorkflowStopLine(message);
  if (message.role === "user" && message.workflow_title) {
    const launch = appendWorkflowLaunch(message.workflow_title, message.workflow_note || "", workflowFromContent(content));
    return images.length ? appendMessage("user", "", { images }) : launch;
  }
  if (!content && !(message.role === "user" && images.length)) return null;
  const options = { messageId: message.id ?? null, feedback: message.feedback ?? null, images };
  if (message.role === "assistant") {
    options.sources = OrveSources.collect(passages);
    const final = !Array.isArray(message.tool_calls) || message.tool_calls.length === 0;
    if (final) options.consulted = OrveSources.idsIn(turnPassages);
  }
  return appendMessage(message.role, content, options);
}

// Draws one bubble at the end of the log and returns it. Options: messageId, feedback, images,
// source (of the report button), sources (passages by number), consulted (numbers of the turn).
export function appendMessage(role, text, options = {}) {
  const content = String(text ?? "");
  let drawing = role === "assistant" || role === "user" ? role : "error";
  if (drawing === "error" && content.includes(ADVICE_MARKER)) drawing = "advice";
  const bubble = element("div", "msg msg-" + drawing);
  let copyText = content;
  if (drawing === "assistant") {
    bubble.innerHTML = renderMarkdown(content);
    if (options.sources) {
      OrveSources.decorate(bubble, options.sources, { consulted: options.consulted || [], openFile: openProjectFile });
      copyText = OrveSources.plainText(content, options.sources);
    }
  } else if (drawing === "advice") {
    bubble.append(
      element("div", "msg-error-title", "💡 Demande trop vaste pour une seule réponse"),
      element("div", "msg-error-text", content.replace(ERROR_PREFIX, "")),
    );
  } else if (drawing === "error") {
    fillErrorBubble(bubble, content, { source: options.source, messageId: options.messageId ?? null });
  } else {
    if (options.images && options.images.length) bubble.append(imageStrip(options.images));
    if (content) bubble.append(content);
  }
  if ((drawing === "user" || drawing === "assistant") && options.messageId != null) {
    appendMessageActions(bubble, drawing, copyText, options);
  }
  chatLog.append(bubble);
  chatLog.scrollTop = chatLog.scrollHeight;
  return bubble;
}

// The platform keeps the messages a rating refers to only in these modes.
export function feedbackAvailable() {
  return state.activeSession !== null && (state.activeSession.storage === "server" || state.activeSession.storage === "plain");
}

function appendMessageActions(bubble, drawing, copyText, { messageId, feedback }) {
  const bar = element("div", "msg-actions");
  const copy = actionButton("Copier");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(copyText);
      copy.textContent = "Copié !";
      setTimeout(() => (copy.textContent = "Copier"), COPIED_LABEL_MS);
    } catch (error) {
      console.warn("copie :", String(error));
    }
  });
  bar.append(copy);
  if (drawing === "assistant" && feedbackAvailable()) bar.append(...ratingButtons(messageId, feedback));
  bubble.append(bar);
}

// "👍" and "👎": clicking the rating already given removes it.
function ratingButtons(messageId, feedback) {
  let rating = feedback === "up" || feedback === "down" ? feedback : null;
  const up = actionButton("👍", "msg-action-button msg-feedback-button");
  up.setAttribute("aria-label", "Réponse utile");
  const down = actionButton("👎", "msg-action-button msg-feedback-button");
  down.setAttribute("aria-label", "Réponse pas utile");
  const sync = () => {
    up.setAttribute("aria-pressed", String(rating === "up"));
    down.setAttribute("aria-pressed", String(rating === "down"));
  };
  const rate = async (value) => {
    if (state.activeSession === null) return;
    const next = rating === value ? null : value;
    up.disabled = down.disabled = true;
    try {
      await invoke("rate_message", { sessionId: state.activeSession.id, messageId, rating: next });
      rating = next;
      sync();
    } catch (error) {
      if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    } finally {
      up.disabled = down.disabled = false;
    }
  };
  up.addEventListener("click", () => rate("up"));
  down.addEventListener("click", () => rate("down"));
  sync();
  return [up, down];
}

async function openProjectFile(path) {
  try {
    await invoke("open_project_file", { path });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
  }
}
