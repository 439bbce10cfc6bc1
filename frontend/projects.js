// Projects: the project kinds, the sidebar list and its folding, the project header with
// renaming, deletion, storage mode and write auto-approval.

import { invoke } from "./bridge.js";
import { blockedWhileBusy } from "./busy.js";
import { appendMessage, renderConversation } from "./conversation_log.js";
import { refreshConversations, renderConversationCrumb, renderConversationSublist } from "./conversations.js";
import { refreshProjectIndexStatus, syncIndexingState } from "./documents.js";
import { element, hide, setInlineError, show } from "./dom.js";
import { activeSessionCost, activeSessionDir, activeSessionKindBadge, activeSessionModelError, activeSessionModelLabel, activeSessionName, activeSessionStorageLabel, activeSessionStorageSelect, appScreen, autoApproveLabel, autoApproveWrites, chatInput, chatLog, chatSubmit, deleteSessionCancel, deleteSessionConfirmButton, deleteSessionError, deleteSessionMessage, deleteSessionOverlay, emptyState, headerMore, imageButton, indexProjectButton, projectIndexError, projectIndexRow, projectIndexStatusText, readOnlyNotice, renameSessionButton, renameSessionCancel, renameSessionError, renameSessionForm, renameSessionInput, renameSessionSubmit, sessionList, sessionWorkspace, sidebarToggle, storageNotice, workflowButton } from "./elements.js";
import { formatEuroCost } from "./format.js";
import { handleAuthError, provide } from "./hooks.js";
import { clearPendingImages } from "./images.js";
import { updateActiveSessionModelSelect } from "./models.js";
import { STORAGE_MODES } from "./settings.js";
import { replaceSession, state } from "./state.js";
import { closeWorkflowMenu, setPendingWorkflow, workflowAllowed } from "./workflows.js";

const SIDEBAR_COLLAPSED_KEY = "sidebarCollapsed";

provide({ refreshSessions, renderSessionList, updateActiveSessionCostDisplay });

// What the assistant may do in a project; a kind that only the platform knows is handled as
// "read_write".
const PROJECT_KINDS = [
  {
    id: "discussion",
    label: "Discussion",
    icon: "💬",
    badge: "Discussion",
    needsFolder: false,
    description: "Échanger avec l'assistant sans lui donner accès à aucun dossier ni fichier.",
  },
  {
    id: "read_only",
    label: "Analyse de fichiers",
    icon: "🔍",
    badge: "Lecture seule",
    needsFolder: true,
    description: "Lire et analyser les fichiers d'un dossier, sans jamais les modifier.",
  },
  {
    id: "read_write",
    label: "Génération de contenu",
    icon: "✍️",
    badge: "Lecture/écriture",
    needsFolder: true,
    description:
      "Créer et modifier des fichiers dans un dossier ; chaque écriture t'est soumise pour confirmation.",
  },
  {
    id: "unrestricted",
    label: "Libre / avancé",
    icon: "⚡",
    badge: "Libre",
    needsFolder: true,
    description:
      "Comme « Génération de contenu », mais les écritures sont exécutées automatiquement, sans confirmation.",
  },
];

export const FOLDER_EXPLANATIONS = {
  read_only:
    "Choisis le dossier à analyser. L'assistant pourra lire les fichiers qu'il contient, mais ne pourra rien modifier ni créer.",
  read_write:
    "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient ; chaque écriture te sera soumise pour confirmation avant d'être exécutée.",
  unrestricted:
    "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient, sans confirmation avant chaque écriture — à réserver aux traitements que tu supervises.",
};

export function kindInfo(id) {
  return PROJECT_KINDS.find((kind) => kind.id === id) || PROJECT_KINDS.find((kind) => kind.id === "read_write");
}

export function renderTypeCards(container, onChoose) {
  container.replaceChildren();
  for (const kind of PROJECT_KINDS) {
    const card = element("button", "type-card");
    card.type = "button";
    card.dataset.kind = kind.id;
    card.append(
      element("span", "type-card-icon", kind.icon),
      element("span", "type-card-label", kind.label),
      element("span", "type-card-description", kind.description),
    );
    card.addEventListener("click", () => onChoose(kind.id));
    container.append(card);
  }
}

export function renderSessionList() {
  sessionList.replaceChildren();
  let activeRow = null;
  for (const session of state.sessions) {
    const open = state.activeSession !== null && state.activeSession.id === session.id;
    const kind = kindInfo(session.kind);
    const row = element("li", "session-item" + (open ? " active" : ""));
    row.dataset.sessionId = session.id;
    const badge = element("span", "kind-badge-compact kind-badge-" + kind.id, kind.icon);
    badge.title = kind.badge;
    row.append(badge, element("span", "session-item-name", session.name));
    if (Number(session.estimated_cost_eur) > 0) {
      const cost = element("span", "session-item-cost", formatEuroCost(session.estimated_cost_eur));
      cost.title = "Coût estimé de ce projet : " + formatEuroCost(session.estimated_cost_eur);
      row.append(cost);
    }
    const remove = element("button", "session-delete", "Supprimer");
    remove.type = "button";
    remove.title = "Supprimer le projet " + session.name;
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      openDeleteSessionDialog(session);
    });
    row.append(remove);
    row.title = session.name + "\n" + (session.working_dir || "Discussion (sans dossier)");
    row.addEventListener("click", () => selectSession(session.id));
    sessionList.append(row);
    if (open) {
      activeRow = row;
      sessionList.append(renderConversationSublist());
    }
  }
  if (activeRow) activeRow.scrollIntoView({ block: "nearest" });
  renderConversationCrumb();
}

// The core's answer to an opening overtaken while it waited (another project opened, created or
// deleted, or a sign-out): what came later stands, so nothing is said.
const OPENING_SUPERSEDED = "Ouverture du projet remplacée par une ouverture plus récente.";

export async function selectSession(id) {
  if (state.activeSession !== null && state.activeSession.id === id) return;
  if (blockedWhileBusy()) return;
  let reply;
  try {
    reply = await invoke("switch_work_session", { sessionId: id });
  } catch (error) {
    if (String(error) === OPENING_SUPERSEDED) return;
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  state.activeSession = state.sessions.find((session) => session.id === id) || null;
  state.conversations = reply && Array.isArray(reply.conversations) ? reply.conversations : [];
  state.activeConversationId = (reply && reply.conversation_id) || null;
  renderSessionList();
  renderActiveSessionHeader();
  chatLog.replaceChildren();
  renderConversation((reply && reply.messages) || []);
  if (reply && typeof reply.notice === "string") appendHistoryNotice(reply.notice);
  chatInput.focus();
}

// Says at the end of the conversation log what the core could not settle of the open project.
function appendHistoryNotice(text) {
  chatLog.append(element("div", "msg msg-info history-notice", text));
  chatLog.scrollTop = chatLog.scrollHeight;
}

// "history-settled": a project opened before the core had checked its history is settled; its list
// may have grown, and a notice says when it could not be.
export function onHistorySettled(event) {
  const payload = (event && event.payload) || {};
  if (state.activeSession === null || state.activeSession.id !== payload.session_id) return;
  refreshConversations();
  if (typeof payload.notice === "string") appendHistoryNotice(payload.notice);
}

export async function refreshSessions() {
  try {
    const list = await invoke("list_work_sessions", {});
    state.sessions = Array.isArray(list) ? list : [];
    if (state.activeSession !== null) {
      state.activeSession = state.sessions.find((session) => session.id === state.activeSession.id) || state.activeSession;
    }
    renderSessionList();
    updateActiveSessionCostDisplay();
    await syncIndexingState();
  } catch (error) {
    if (!handleAuthError(error)) console.warn("list_work_sessions :", String(error));
  }
}

export function renderActiveSessionHeader() {
  hideRenameForm();
  emptyState.hidden = state.activeSession !== null;
  sessionWorkspace.hidden = state.activeSession === null;
  hide(activeSessionModelError);
  if (state.activeSession === null) {
    activeSessionName.textContent = "Aucun projet sélectionné";
    activeSessionDir.replaceChildren();
    hide(activeSessionCost);
    hide(projectIndexRow);
    hide(projectIndexError);
    for (const el of [renameSessionButton, activeSessionKindBadge, activeSessionModelLabel, readOnlyNotice]) hide(el);
    renderStorageControl();
    setComposerEnabled(false);
    setPendingWorkflow(null);
    clearPendingImages();
    closeWorkflowMenu();
    return;
  }
  const session = state.activeSession;
  const kind = kindInfo(session.kind);
  activeSessionName.textContent = session.name;
  renderConversationCrumb();
  renderActiveSessionDir();
  updateActiveSessionCostDisplay();
  hide(projectIndexError);
  if (session.working_dir) {
    show(projectIndexRow);
    indexProjectButton.disabled = false;
    projectIndexStatusText.textContent = "…";
    refreshProjectIndexStatus();
  } else {
    hide(projectIndexRow);
  }
  show(renameSessionButton);
  activeSessionKindBadge.textContent = kind.icon + " " + kind.badge;
  activeSessionKindBadge.className = "kind-badge kind-badge-" + kind.id;
  show(activeSessionKindBadge);
  show(activeSessionModelLabel);
  updateActiveSessionModelSelect();
  renderStorageControl();
  readOnlyNotice.hidden = kind.id !== "read_only";
  applyAutoApproveDefault();
  setComposerEnabled(true);
  if (state.pendingWorkflow && !workflowAllowed(state.pendingWorkflow)) setPendingWorkflow(null);
}

function setComposerEnabled(enabled) {
  for (const el of [chatInput, imageButton, chatSubmit, workflowButton]) el.disabled = !enabled;
}

function renderActiveSessionDir() {
  activeSessionDir.replaceChildren();
  const folder = state.activeSession && state.activeSession.working_dir;
  if (!folder) {
    activeSessionDir.textContent = "Aucun dossier associé (discussion)";
    return;
  }
  const link = element("button", "link-button folder-link", "📂 " + folder);
  link.type = "button";
  link.dataset.tooltip = "Ouvrir ce dossier dans le navigateur de fichiers";
  link.setAttribute("aria-label", "Ouvrir le dossier " + folder);
  link.addEventListener("click", async () => {
    try {
      await invoke("open_project_folder", {});
    } catch (error) {
      if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error), { source: "folder" });
    }
  });
  activeSessionDir.append(link);
}

export function updateActiveSessionCostDisplay() {
  const cost = state.activeSession ? Number(state.activeSession.estimated_cost_eur) : 0;
  if (cost > 0) {
    activeSessionCost.textContent = "Coût estimé de ce projet : " + formatEuroCost(cost);
    show(activeSessionCost);
  } else {
    hide(activeSessionCost);
  }
}

function hideRenameForm() {
  hide(renameSessionForm);
  show(activeSessionName);
  hide(renameSessionError);
  renderConversationCrumb();
}

function openDeleteSessionDialog(session) {
  state.sessionPendingDeletion = session;
  let message = "Le projet « " + session.name + " » et tout son historique seront supprimés définitivement.";
  if (session.working_dir) message += " Les fichiers du dossier ne seront pas supprimés.";
  deleteSessionMessage.textContent = message;
  hide(deleteSessionError);
  show(deleteSessionOverlay);
  deleteSessionCancel.focus();
}

function closeDeleteSessionDialog() {
  hide(deleteSessionOverlay);
  state.sessionPendingDeletion = null;
}

// The core's flag is global, not per project: it is set again at every project change, so that an
// "unrestricted" project's setting never carries over to another project.
function sendAutoApprove(enabled) {
  return invoke("set_auto_approve_writes", { enabled });
}

function applyAutoApproveDefault() {
  if (state.activeSession === null) return;
  const kind = kindInfo(state.activeSession.kind).id;
  const allowed = kind !== "discussion" && kind !== "read_only";
  autoApproveLabel.hidden = !allowed;
  autoApproveWrites.checked = kind === "unrestricted";
  sendAutoApprove(autoApproveWrites.checked).catch((error) =>
    console.warn("set_auto_approve_writes :", String(error)),
  );
}

const STORAGE_NOTICES = {
  local:
    "💻 Conversations conservées sur ce poste seulement, chiffrées : elles ne sont pas accessibles depuis le web ni depuis un autre poste.",
  none: "⏳ Conversations non conservées : elles disparaîtront à la fermeture de l'application.",
};

// "plain" (stored before encryption) and any unknown value show as "server".
export function storageModeOf(session) {
  return session && STORAGE_MODES.includes(session.storage) ? session.storage : "server";
}

function renderStorageControl() {
  if (state.activeSession === null) {
    hide(activeSessionStorageLabel);
    hide(storageNotice);
    return;
  }
  show(activeSessionStorageLabel);
  const mode = storageModeOf(state.activeSession);
  activeSessionStorageSelect.value = mode;
  setInlineError(storageNotice, STORAGE_NOTICES[mode] || "");
}

function applySidebarCollapsed(collapsed) {
  appScreen.classList.toggle("sidebar-collapsed", collapsed);
  const label = collapsed ? "Déplier la barre latérale (Ctrl+B)" : "Replier la barre latérale (Ctrl+B)";
  sidebarToggle.setAttribute("aria-label", label);
  sidebarToggle.title = label;
}

function setSidebarCollapsed(collapsed) {
  applySidebarCollapsed(collapsed);
  try {
    window.localStorage.setItem(SIDEBAR_COLLAPSED_KEY, collapsed ? "1" : "0");
  } catch (error) {
    console.warn("stockage local :", String(error));
  }
}

export function restoreSidebar() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(SIDEBAR_COLLAPSED_KEY);
  } catch (error) {
    console.warn("stockage local :", String(error));
  }
  applySidebarCollapsed(stored === "1");
}

export function initProjects() {
  headerMore.querySelector("summary").addEventListener("click", (event) => {
    event.preventDefault();
    headerMore.open = !headerMore.open;
  });

  document.addEventListener("click", (event) => {
    if (headerMore.open && !headerMore.contains(event.target)) headerMore.open = false;
  });

  renameSessionButton.addEventListener("click", () => {
    headerMore.open = false;
    if (state.activeSession === null) return;
    hide(activeSessionName);
    show(renameSessionForm);
    renderConversationCrumb();
    renameSessionInput.value = state.activeSession.name;
    renameSessionInput.focus();
    renameSessionInput.select();
  });

  renameSessionCancel.addEventListener("click", () => renderActiveSessionHeader());

  renameSessionForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = renameSessionInput.value.trim();
    if (!name || state.activeSession === null) return;
    renameSessionSubmit.disabled = true;
    hide(renameSessionError);
    try {
      const session = await invoke("rename_work_session", { sessionId: state.activeSession.id, name });
      state.activeSession = session;
      replaceSession(session);
      renderSessionList();
      renderActiveSessionHeader();
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(renameSessionError, "Erreur : " + String(error));
    } finally {
      renameSessionSubmit.disabled = false;
    }
  });

  deleteSessionCancel.addEventListener("click", closeDeleteSessionDialog);

  deleteSessionOverlay.addEventListener("click", (event) => {
    if (!deleteSessionOverlay.querySelector(".modal-card").contains(event.target)) closeDeleteSessionDialog();
  });

  deleteSessionConfirmButton.addEventListener("click", async () => {
    const session = state.sessionPendingDeletion;
    if (!session) return;
    deleteSessionConfirmButton.disabled = true;
    try {
      await invoke("delete_work_session", { sessionId: session.id });
      state.sessions = state.sessions.filter((entry) => entry.id !== session.id);
      if (state.activeSession !== null && state.activeSession.id === session.id) {
        state.activeSession = null;
        state.conversations = [];
        state.activeConversationId = null;
        chatLog.replaceChildren();
        renderActiveSessionHeader();
      }
      renderSessionList();
      closeDeleteSessionDialog();
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(deleteSessionError, "Erreur : " + String(error));
    } finally {
      deleteSessionConfirmButton.disabled = false;
    }
  });

  autoApproveWrites.addEventListener("change", async () => {
    const enabled = autoApproveWrites.checked;
    try {
      await sendAutoApprove(enabled);
    } catch (error) {
      autoApproveWrites.checked = !enabled;
      window.alert(String(error));
    }
  });

  sidebarToggle.addEventListener("click", () => setSidebarCollapsed(!appScreen.classList.contains("sidebar-collapsed")));

  document.addEventListener("keydown", (event) => {
    const command = event.ctrlKey || event.metaKey;
    if (!command || event.shiftKey || event.altKey || event.key.toLowerCase() !== "b" || appScreen.hidden) return;
    event.preventDefault();
    setSidebarCollapsed(!appScreen.classList.contains("sidebar-collapsed"));
  });
}
