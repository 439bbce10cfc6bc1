// The conversations of the open project: the sidebar sub-list, the crumb in the header, opening,
// starting, renaming and deleting them.

import { invoke } from "./bridge.js";
import { blockedWhileBusy } from "./busy.js";
import { appendMessage, renderConversation } from "./conversation_log.js";
import { element, hide, show } from "./dom.js";
import { activeConversationTitle, chatInput, chatLog, renameSessionForm } from "./elements.js";
import { handleAuthError, renderSessionList } from "./hooks.js";
import { state } from "./state.js";

const CONVERSATION_DELETE_ARM_MS = 4000;

export function renderConversationSublist() {
  const holder = element("li", "conversation-sublist");
  const list = element("ul");
  holder.append(list);

  const fresh = element("li", "conversation-entry conversation-new" + (state.activeConversationId === null ? " active" : ""));
  fresh.append(element("span", "conversation-entry-title", "+ Nouvelle conversation"));
  fresh.addEventListener("click", (event) => {
    event.stopPropagation();
    startNewConversation();
  });
  list.append(fresh);

  for (const conversation of state.conversations) {
    const entry = element("li", "conversation-entry" + (conversation.id === state.activeConversationId ? " active" : ""));
    entry.dataset.conversationId = conversation.id;
    const title = element("span", "conversation-entry-title", conversation.title || "");
    title.title = conversation.title || "";
    const rename = element("button", "conversation-action", "✎");
    rename.type = "button";
    rename.dataset.tooltip = "Renommer la conversation";
    rename.setAttribute("aria-label", "Renommer la conversation");
    rename.addEventListener("click", (event) => {
      event.stopPropagation();
      beginConversationRename(entry, title, conversation);
    });
    const remove = element("button", "conversation-action", "🗑");
    remove.type = "button";
    remove.dataset.tooltip = "Supprimer la conversation";
    remove.setAttribute("aria-label", "Supprimer la conversation");
    remove.addEventListener("click", (event) => {
      event.stopPropagation();
      onConversationDeleteClick(remove, conversation);
    });
    entry.append(title, rename, remove);
    entry.addEventListener("click", (event) => {
      event.stopPropagation();
      openConversation(conversation.id);
    });
    list.append(entry);
  }
  return holder;
}

export function renderConversationCrumb() {
  if (state.activeSession === null || !renameSessionForm.hidden) {
    hide(activeConversationTitle);
    return;
  }
  const open = state.conversations.find((conversation) => conversation.id === state.activeConversationId);
  const title = state.activeConversationId !== null && open ? open.title || "" : "Nouvelle conversation";
  activeConversationTitle.textContent = "› " + title;
  activeConversationTitle.title = title;
  show(activeConversationTitle);
}

async function openConversation(conversationId) {
  if (conversationId === state.activeConversationId) return;
  if (blockedWhileBusy()) return;
  let messages;
  try {
    messages = await invoke("switch_conversation", { conversationId });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  state.activeConversationId = conversationId;
  renderSessionList();
  chatLog.replaceChildren();
  renderConversation(Array.isArray(messages) ? messages : []);
  chatInput.focus();
}

async function startNewConversation() {
  if (blockedWhileBusy()) return;
  try {
    await invoke("new_conversation", {});
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  state.activeConversationId = null;
  renderSessionList();
  chatLog.replaceChildren();
  renderConversation([]);
  chatInput.focus();
}

export async function refreshConversations({ followLatest = false } = {}) {
  if (state.activeSession === null) return;
  try {
    const list = await invoke("list_conversations", {});
    state.conversations = Array.isArray(list) ? list : [];
    if (followLatest && state.conversations.length > 0) state.activeConversationId = state.conversations[0].id;
    renderSessionList();
  } catch (error) {
    if (!handleAuthError(error)) console.warn("list_conversations :", String(error));
  }
}

function beginConversationRename(entry, titleSpan, conversation) {
  const input = element("input", "conversation-rename");
  input.type = "text";
  input.maxLength = 200;
  input.value = conversation.title || "";
  input.addEventListener("click", (event) => event.stopPropagation());
  titleSpan.replaceWith(input);
  input.focus();
  input.select();
  let ended = false;
  const end = async (save) => {
    if (ended) return;
    ended = true;
    const title = input.value.trim();
    if (save && title && title !== (conversation.title || "")) {
      try {
        await invoke("rename_conversation", { conversationId: conversation.id, title });
        conversation.title = title;
      } catch (error) {
        if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
      }
    }
    renderSessionList();
  };
  input.addEventListener("keydown", (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      end(true);
    } else if (event.key === "Escape") {
      event.preventDefault();
      end(false);
    }
  });
  input.addEventListener("blur", () => end(true));
}

// Two clicks, without a system dialog: the first arms the button for a few seconds.
async function onConversationDeleteClick(button, conversation) {
  if (button.dataset.armed !== "1") {
    button.dataset.armed = "1";
    button.textContent = "Supprimer ?";
    button.classList.add("armed");
    setTimeout(() => {
      if (!button.isConnected) return;
      delete button.dataset.armed;
      button.textContent = "🗑";
      button.classList.remove("armed");
    }, CONVERSATION_DELETE_ARM_MS);
    return;
  }
  // A double click on the armed button sends one deletion: the second click finds it disabled.
  button.disabled = true;
  try {
    await invoke("delete_conversation", { conversationId: conversation.id });
  } catch (error) {
    button.disabled = false;
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  state.conversations = state.conversations.filter((entry) => entry.id !== conversation.id);
  if (conversation.id !== state.activeConversationId) {
    renderSessionList();
  } else if (state.conversations.length > 0) {
    await openConversation(state.conversations[0].id);
  } else {
    await startNewConversation();
  }
}
