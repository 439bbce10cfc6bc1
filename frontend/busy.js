// The busy rule: while a chat turn runs, everything that would leave the open conversation or
// project is refused here first (the core refuses it too), and the sidebar says why.

import { busyBanner, chatLog, logoutButton, newSessionButton } from "./elements.js";
import { state } from "./state.js";

const BUSY_BANNER_TEXT =
  "⏳ L'assistant répond… Les autres conversations et projets sont accessibles dès la fin de sa réponse (ou après « ⏹ Arrêter »).";

const BUSY_NOTICE_TEXT =
  "⏳ L'assistant n'a pas fini de répondre. Attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », avant de changer de conversation ou de projet.";

const BUSY_BUTTON_TITLE = "Indisponible tant que le traitement en cours n'est pas terminé";

// The collapsed sidebar shows "Nouveau projet" only as its "+" button's title: it comes back
// after a turn.
const IDLE_TITLES = new Map([
  ["logout-button", ""],
  ["new-session-button", "Nouveau projet"],
]);

export function isBusy() {
  return state.turnRunning;
}

export function setBusyUi() {
  const busy = isBusy();
  document.body.classList.toggle("app-busy", busy);
  if (busy) busyBanner.textContent = BUSY_BANNER_TEXT;
  busyBanner.hidden = !busy;
  for (const button of [logoutButton, newSessionButton]) {
    button.disabled = busy;
    button.title = busy ? BUSY_BUTTON_TITLE : IDLE_TITLES.get(button.id);
  }
}

// Shows the single busy notice at the end of the conversation log and returns true while busy.
export function blockedWhileBusy() {
  if (!isBusy()) return false;
  for (const old of chatLog.querySelectorAll(".busy-notice")) old.remove();
  const notice = document.createElement("div");
  notice.className = "msg msg-info busy-notice";
  notice.textContent = BUSY_NOTICE_TEXT;
  chatLog.append(notice);
  chatLog.scrollTop = chatLog.scrollHeight;
  return true;
}
