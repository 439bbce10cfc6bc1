// One chat turn: the composer, sending and stopping, and the live progress line.

import { invoke } from "./bridge.js";
import { setBusyUi } from "./busy.js";
import { appendMessage, renderConversation } from "./conversation_log.js";
import { refreshConversations } from "./conversations.js";
import { element, hide, show } from "./dom.js";
import { chatCancel, chatForm, chatInput, chatLog, chatStatus, chatSubmit, imageButton, workflowButton } from "./elements.js";
import { handleAuthError } from "./hooks.js";
import { clearPendingImages } from "./images.js";
import { refreshSessions } from "./projects.js";
import { state } from "./state.js";
import { appendWorkflowLaunch, closeWorkflowMenu, onPlanEvent, redrawWorkflowPanel, setPendingWorkflow, setWorkflowStopEnabled, startWorkflowPlan, workflowMessage } from "./workflows.js";

function setChatInput(value) {
  chatInput.value = value;
  autoGrowTextarea(chatInput);
}

function autoGrowTextarea(textarea) {
  textarea.style.height = "auto";
  textarea.style.height = textarea.scrollHeight + (textarea.offsetHeight - textarea.clientHeight) + "px";
}

function setTurnControlsEnabled(enabled) {
  for (const el of [chatInput, imageButton, chatSubmit, workflowButton]) el.disabled = !enabled;
  setWorkflowStopEnabled(enabled);
}

async function sendTurn() {
  const note = chatInput.value.trim();
  const workflow = state.pendingWorkflow;
  if ((!note && !workflow && state.pendingImages.length === 0) || state.activeSession === null || state.turnRunning) return;
  if (state.pendingImages.some((entry) => entry.preparing)) return;
  const images = state.pendingImages.map((entry) => entry.url);
  const content = workflow ? workflowMessage(workflow, note) : note;

  if (workflow) {
    appendWorkflowLaunch(workflow.title, note, workflow.content || "");
    if (images.length) appendMessage("user", "", { images });
  } else {
    appendMessage("user", note, { images });
  }
  setChatInput("");
  setPendingWorkflow(null);
  clearPendingImages();
  setTurnControlsEnabled(false);
  closeWorkflowMenu();
  chatCancel.textContent = "⏹ Arrêter";
  chatCancel.disabled = false;
  show(chatCancel);
  state.turnRunning = true;
  // Drawn once the turn runs: a panel waiting for its plan shows only during its turn.
  if (workflow) startWorkflowPlan(workflow);
  setBusyUi();
  startProgress();
  const sentAt = performance.now();
  try {
    const reply = await invoke("send_message", {
      content,
      workflowId: workflow ? workflow.id ?? null : null,
      workflowTitle: workflow ? workflow.title ?? null : null,
      workflowNote: workflow ? note : null,
      images,
    });
    state.turnRunning = false;
    setBusyUi();
    chatLog.replaceChildren();
    renderConversation(Array.isArray(reply) ? reply : [], { took: (performance.now() - sentAt) / 1000 });
  } catch (error) {
    if (handleAuthError(error)) chatStatus.replaceChildren();
    else appendMessage("error", "Erreur : " + String(error));
  } finally {
    state.turnRunning = false;
    setBusyUi();
    redrawWorkflowPanel();
    stopProgress();
    hide(chatCancel);
    // A sign-in that expired during the turn leaves no project open: the composer stays off.
    setTurnControlsEnabled(state.activeSession !== null);
    chatInput.focus();
    refreshSessions();
    refreshConversations({ followLatest: true });
  }
}

const PROGRESS_LABELS = {
  model: "Le modèle réfléchit",
  "model-response": "Réponse du modèle",
  tool: "Traitement d’un outil",
  approval: "Validation requise",
  result: "Résultat reçu",
  // The page's own line after a click on the stop button: the core reports no stage for it.
  stop: "Arrêt en cours",
};

const PROGRESS_REDRAW_MS = 1000;

let progressStartedAt = 0;

let progressEntries = [];

let lastProgressKey = "";

let progressTimer = null;

function startProgress() {
  chatStatus.classList.remove("expanded");
  progressStartedAt = Date.now();
  progressEntries = [];
  lastProgressKey = "";
  renderProgress("model", "Démarrage");
  clearInterval(progressTimer);
  progressTimer = setInterval(drawProgress, PROGRESS_REDRAW_MS);
}

function stopProgress() {
  clearInterval(progressTimer);
  progressTimer = null;
  hide(chatStatus);
}

// Adds a line unless it repeats the very last one, then redraws.
function renderProgress(stage, detail) {
  const text = detail == null ? "" : String(detail);
  const key = stage + ":" + text;
  if (key !== lastProgressKey) {
    // An event outside a turn counts its total from its own first line.
    if (progressEntries.length === 0 && !progressStartedAt) progressStartedAt = Date.now();
    progressEntries.push({ stage, detail: text, startedAt: Date.now() });
    lastProgressKey = key;
  }
  drawProgress();
}

function drawProgress() {
  const now = Date.now();
  const seconds = (since) => Math.max(0, Math.floor((now - since) / 1000));
  const lines = progressEntries.map((entry, index) => {
    let text = (PROGRESS_LABELS[entry.stage] || "Traitement en cours") + (entry.detail ? " — " + entry.detail : "");
    if (index === progressEntries.length - 1) {
      text += " (étape " + seconds(entry.startedAt) + "s, total " + seconds(progressStartedAt) + "s)";
    }
    return element("div", "", text);
  });
  chatStatus.replaceChildren(...lines);
  show(chatStatus);
}

export function onAgentProgress(event) {
  const payload = event && event.payload;
  if (!payload || typeof payload !== "object") return;
  if (payload.stage === "plan") {
    let plan;
    try {
      plan = JSON.parse(payload.detail);
    } catch (_error) {
      return;
    }
    onPlanEvent(plan);
    return;
  }
  renderProgress(payload.stage, payload.detail);
}

export function initTurn() {
  chatForm.addEventListener("submit", (event) => {
    event.preventDefault();
    sendTurn();
  });

  chatInput.addEventListener("keydown", (event) => {
    // Enter sends; Shift+Enter goes to the line; a dead key or an input method is still composing.
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (!chatSubmit.disabled) chatForm.requestSubmit();
  });

  chatInput.addEventListener("input", () => autoGrowTextarea(chatInput));

  chatCancel.addEventListener("click", () => {
    invoke("cancel_message", {}).catch((error) => console.warn("cancel_message :", String(error)));
    // A line of its own: the approval's label would read as a question awaiting the user.
    if (!chatStatus.hidden) renderProgress("stop", "Annulation demandée…");
    chatCancel.disabled = true;
    chatCancel.textContent = "⏳ Arrêt demandé…";
  });

  chatStatus.title = "Cliquer pour voir tout le déroulé";

  chatStatus.setAttribute("aria-live", "polite");

  chatStatus.addEventListener("click", () => chatStatus.classList.toggle("expanded"));
}
