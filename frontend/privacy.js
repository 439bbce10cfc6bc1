// Where the user's conversations are kept and what leaves this computer: the storage select of
// the open project, the account's default storage in the settings, and "Mes données" (the
// privacy-view script, mounted in its overlay).
import { invoke } from "./bridge.js";
import { blockedWhileBusy } from "./busy.js";
import { byId, hide, setInlineError, show } from "./dom.js";
import { activeSessionStorageSelect, settingsDefaultStorage } from "./elements.js";
import { handleAuthError } from "./hooks.js";
import { selectSession, storageModeOf } from "./projects.js";
import { replaceSession, state } from "./state.js";

const TRANSPARENCY_INTRO =
  "Tout ce que l'application échange avec la passerelle pendant cette session, tel quel, avec ce que la passerelle dit en avoir fait : à qui elle l'a transmis, ce qu'elle a enregistré, où et sous quelle forme. Ce journal reste en mémoire : il disparaît à la déconnexion ou à la fermeture de l'application. (Les pages scannées envoyées à l'OCR par l'outil bureautique n'y figurent pas.)";

// ---- the storage of the open project ----

let answerConfirmation = null;

// An in-page yes/no question; the change waits for its answer.
function askYesNo(message) {
  byId("storage-confirm-message").textContent = message;
  show(byId("storage-confirm-overlay"));
  return new Promise((resolve) => {
    answerConfirmation = (yes) => {
      answerConfirmation = null;
      hide(byId("storage-confirm-overlay"));
      resolve(yes);
    };
  });
}

function noneQuestion(project, count) {
  return (
    "Les " + count + " conversation(s) de « " + project.name +
    " » seront supprimées définitivement, et les suivantes ne seront plus conservées. Continuer ?"
  );
}

async function changeProjectStorage() {
  const project = state.activeSession;
  if (project === null) return;
  const chosen = activeSessionStorageSelect.value;
  const error = byId("active-session-storage-error");
  const putBack = () => {
    activeSessionStorageSelect.value = storageModeOf(project);
  };
  if (blockedWhileBusy()) {
    putBack();
    return;
  }
  const count = Array.isArray(state.conversations) ? state.conversations.length : 0;
  if (chosen === "none" && count > 0 && !(await askYesNo(noneQuestion(project, count)))) {
    putBack();
    return;
  }
  activeSessionStorageSelect.disabled = true;
  hide(error);
  try {
    const updated = await invoke("set_project_storage", { sessionId: project.id, storage: chosen });
    replaceSession(updated);
    // The project is opened again, in its new place, with its conversations.
    state.activeSession = null;
    await selectSession(updated.id);
  } catch (failure) {
    putBack();
    if (!handleAuthError(failure)) setInlineError(error, "Erreur : " + String(failure));
  } finally {
    activeSessionStorageSelect.disabled = false;
  }
}

// ---- the account's default storage ----

async function changeDefaultStorage() {
  const status = byId("settings-storage-status");
  try {
    const encryption = await invoke("set_default_storage", { storage: settingsDefaultStorage.value });
    if (state.accountInfo) state.accountInfo.encryption = encryption;
    setInlineError(status, "Enregistré ✓ (s'applique aux nouveaux projets)");
  } catch (failure) {
    if (!handleAuthError(failure)) setInlineError(status, "Erreur : " + String(failure));
  }
}

// ---- "Mes données" ----

let transparencyView = null;

function openTransparency() {
  const overlay = byId("transparency-overlay");
  show(overlay);
  if (transparencyView) transparencyView.destroy();
  transparencyView = window.OrveTransparency.mount(byId("transparency-body"), {
    origin: "Ce poste (application)",
    autoDark: true,
    intro: TRANSPARENCY_INTRO,
    // An overlay hidden by something else (a sign-out, an expired sign-in) ends the view too.
    loadEntries: (args) => {
      if (overlay.hidden) {
        closeTransparency();
        return Promise.reject("Mes données fermé");
      }
      return invoke("exchange_log_entries", args || {});
    },
    clearEntries: () => invoke("clear_exchange_log", {}),
    loadInventory: () => invoke("data_inventory", {}),
    forgetUnlisted: () => invoke("forget_unlisted_history", {}),
  });
}

export function closeTransparency() {
  hide(byId("transparency-overlay"));
  if (transparencyView) transparencyView.destroy();
  transparencyView = null;
}

export function initPrivacy() {
  activeSessionStorageSelect.addEventListener("change", changeProjectStorage);
  settingsDefaultStorage.addEventListener("change", changeDefaultStorage);
  byId("storage-confirm-yes").addEventListener("click", () => answerConfirmation && answerConfirmation(true));
  byId("storage-confirm-no").addEventListener("click", () => answerConfirmation && answerConfirmation(false));

  byId("open-transparency-button").addEventListener("click", openTransparency);
  byId("close-transparency-button").addEventListener("click", closeTransparency);
  const overlay = byId("transparency-overlay");
  overlay.addEventListener("click", (event) => {
    if (!overlay.querySelector(".transparency-card").contains(event.target)) closeTransparency();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !overlay.hidden) closeTransparency();
  });
}
