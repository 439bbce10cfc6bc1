// Operations that many page modules call and that belong to modules above them in the import
// graph. Each owner module provides its operations here when it is loaded, and main.js loads every
// module before the page starts, so that page modules import only downwards.
const provided = {};

export function provide(operations) {
  Object.assign(provided, operations);
}

function forward(name) {
  return (...args) => provided[name](...args);
}

// signin.js: the two signals that move the whole page, and the sign-in card.
export const handleAuthError = forward("handleAuthError");
export const showLogin = forward("showLogin");

// conversation_log.js: bubbles and the stored conversation.
export const appendMessage = forward("appendMessage");
export const renderConversation = forward("renderConversation");

// projects.js: the project list and the open project's cost line.
export const refreshSessions = forward("refreshSessions");
export const renderSessionList = forward("renderSessionList");
export const updateActiveSessionCostDisplay = forward("updateActiveSessionCostDisplay");
