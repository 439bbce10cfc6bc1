// The vault cards of the sign-in card and the way into the application once the vault is open.

import { invoke, listen } from "./bridge.js";
import { byId, hide, setInlineError, show, withDisabled } from "./dom.js";
import { appScreen, chatLog, currentUser, emailForm, enrollForm, forgetDevice, forgetDeviceAsk, forgetDeviceButton, forgetDeviceDone, loginError, loginForm, loginScreen, loginSubtitle, portalLogin, reconfigureButton, vaultCode, vaultCodeContinue, vaultCodeCopy, vaultCodeError, vaultCodeNoted, vaultForgot, vaultMigrateError, vaultMigrateProgress, vaultMigrateRetry, vaultRecoverBack, vaultRecoverCode, vaultRecoverConfirm, vaultRecoverError, vaultRecoverForm, vaultRecoverPass, vaultRecoverRemember, vaultRecoverSubmit, vaultSetupConfirm, vaultSetupError, vaultSetupForm, vaultSetupPass, vaultSetupRemember, vaultSetupSubmit, vaultUnlockError, vaultUnlockForm, vaultUnlockPass, vaultUnlockProgress, vaultUnlockRemember } from "./elements.js";
import { handleAuthError, showLogin } from "./hooks.js";
import { refreshSessions, renderActiveSessionHeader, renderSessionList } from "./projects.js";
import { state } from "./state.js";

const VAULT_CARDS = [
  "vault-setup-form",
  "vault-code-card",
  "vault-unlock-form",
  "vault-recover-form",
  "vault-migrate-card",
];

export function hideVaultCards() {
  for (const id of VAULT_CARDS) hide(byId(id));
  show(loginSubtitle);
}

export async function refreshForgetDevice() {
  show(forgetDeviceAsk);
  hide(forgetDeviceDone);
  try {
    forgetDevice.hidden = (await invoke("device_key_remembered", {})) !== true;
  } catch (error) {
    hide(forgetDevice);
    console.warn("device_key_remembered :", String(error));
  }
}

// Shows one vault card alone on the sign-in card.
function showVaultCard(id) {
  hide(appScreen);
  show(loginScreen);
  for (const el of [enrollForm, loginForm, portalLogin, emailForm, reconfigureButton, loginSubtitle, loginError, forgetDevice]) {
    hide(el);
  }
  for (const cardId of VAULT_CARDS) byId(cardId).hidden = cardId !== id;
}

function openVaultSetup() {
  vaultSetupForm.reset();
  vaultSetupRemember.checked = true;
  hide(vaultSetupError);
  showVaultCard("vault-setup-form");
  vaultSetupPass.focus();
}

const UNLOCK_PROGRESS_TEXT = "Déverrouillage en cours…";

// From "Déverrouiller" until the next screen shows (the key is opened and stored, then the vault
// asked again), the card takes no typing: keys typed meanwhile would land on the next screen.
function setUnlockRunning(running) {
  for (const control of vaultUnlockForm.elements) control.disabled = running;
  setInlineError(vaultUnlockProgress, running ? UNLOCK_PROGRESS_TEXT : "");
}

function openVaultUnlock() {
  setUnlockRunning(false);
  vaultUnlockForm.reset();
  vaultUnlockRemember.checked = true;
  hide(vaultUnlockError);
  showVaultCard("vault-unlock-form");
  vaultUnlockPass.focus();
}

function migrationProgressText(progress) {
  const total = Number(progress && progress.total) || 0;
  const label = String((progress && progress.label) || "");
  if (total === 0) return label + "…";
  const step = Math.min((Number(progress.done) || 0) + 1, total);
  return label + "… (" + step + "/" + total + ")";
}

// The one-time sealing of what the platform kept in the clear, followed live; the application
// is reached only once it has gone through.
async function runMigration() {
  hide(vaultMigrateError);
  hide(vaultMigrateRetry);
  vaultMigrateProgress.textContent = "Préparation…";
  showVaultCard("vault-migrate-card");
  let unlisten = null;
  if (listen) {
    try {
      unlisten = await listen("vault-migrate", (event) => {
        vaultMigrateProgress.textContent = migrationProgressText(event && event.payload);
      });
    } catch (error) {
      console.warn("abonnement à vault-migrate :", String(error));
    }
  }
  try {
    await invoke("migrate_existing", {});
  } catch (error) {
    if (!handleAuthError(error)) {
      vaultMigrateProgress.textContent = "";
      setInlineError(vaultMigrateError, String(error) + " — rien n'est perdu : réessaie.");
      show(vaultMigrateRetry);
    }
    return;
  } finally {
    if (typeof unlisten === "function") unlisten();
  }
  await openApp(state.pendingLogin);
}

// The one way into the application after a sign-in: the state of the account's key vault decides
// which card comes first, and the projects come only once the vault is open.
export async function enterApp(result) {
  state.pendingLogin = result;
  let vault;
  try {
    vault = await invoke("vault_status", {});
  } catch (error) {
    if (!handleAuthError(error)) showLogin("Erreur : " + String(error));
    return;
  }
  const vaultState = vault && vault.state;
  if (vaultState === "setup") openVaultSetup();
  else if (vaultState === "locked") openVaultUnlock();
  else if (vault && vault.migration_needed === true) runMigration();
  else await openApp(result);
}

const COPY_LABEL_RESET_MS = 2000;

function showRecoveryCode(code) {
  vaultCode.textContent = String(code);
  vaultCodeNoted.checked = false;
  vaultCodeContinue.disabled = true;
  hide(vaultCodeError);
  showVaultCard("vault-code-card");
}

// Fills `accountInfo`; a failure keeps the previous record.
async function loadAccountInfo() {
  try {
    state.accountInfo = await invoke("get_account", {});
  } catch (error) {
    console.warn("get_account :", String(error));
  }
}

function showApp() {
  hide(loginScreen);
  show(appScreen);
}

async function openApp(result) {
  hideVaultCards();
  loadAccountInfo();
  const username = result && result.username != null ? String(result.username) : "";
  currentUser.textContent = username;
  currentUser.title = "Connecté : " + username;
  state.activeSession = null;
  state.conversations = [];
  state.activeConversationId = null;
  // The sidebar still shows what was open before a sign-out until the list arrives: it is drawn
  // anew with nothing open.
  renderSessionList();
  renderActiveSessionHeader();
  chatLog.replaceChildren();
  showApp();
  await refreshSessions();
}

export function initVault() {
  vaultMigrateRetry.addEventListener("click", () => runMigration());

  vaultSetupForm.addEventListener("submit", (event) => {
    event.preventDefault();
    hide(vaultSetupError);
    withDisabled(vaultSetupSubmit, async () => {
      try {
        const code = await invoke("vault_prepare_setup", {
          passphrase: vaultSetupPass.value,
          confirmation: vaultSetupConfirm.value,
          remember: vaultSetupRemember.checked,
        });
        vaultSetupForm.reset();
        showRecoveryCode(code);
      } catch (error) {
        if (!handleAuthError(error)) setInlineError(vaultSetupError, String(error));
      }
    });
  });

  vaultCodeNoted.addEventListener("change", () => {
    vaultCodeContinue.disabled = !vaultCodeNoted.checked;
  });

  vaultCodeCopy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(vaultCode.textContent);
      vaultCodeCopy.textContent = "Copié !";
    } catch (_error) {
      vaultCodeCopy.textContent = "Copie impossible : recopie-le à la main";
    }
    setTimeout(() => {
      vaultCodeCopy.textContent = "Copier le code";
    }, COPY_LABEL_RESET_MS);
  });

  vaultCodeContinue.addEventListener("click", async () => {
    vaultCodeContinue.disabled = true;
    try {
      await invoke("vault_confirm", {});
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(vaultCodeError, String(error));
      vaultCodeContinue.disabled = false;
      return;
    }
    vaultCode.textContent = "";
    enterApp(state.pendingLogin);
  });

  vaultUnlockForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    hide(vaultUnlockError);
    setUnlockRunning(true);
    try {
      await invoke("vault_unlock", { passphrase: vaultUnlockPass.value, remember: vaultUnlockRemember.checked });
    } catch (error) {
      setUnlockRunning(false);
      if (!handleAuthError(error)) setInlineError(vaultUnlockError, String(error));
      return;
    }
    await enterApp(state.pendingLogin);
    // The next screen shows by now; a card shown afresh has already been reset.
    if (vaultUnlockForm.hidden) {
      vaultUnlockForm.reset();
      setUnlockRunning(false);
    }
  });

  vaultForgot.addEventListener("click", () => {
    vaultRecoverForm.reset();
    vaultRecoverRemember.checked = true;
    hide(vaultRecoverError);
    showVaultCard("vault-recover-form");
    vaultRecoverCode.focus();
  });

  vaultRecoverBack.addEventListener("click", () => showVaultCard("vault-unlock-form"));

  vaultRecoverForm.addEventListener("submit", (event) => {
    event.preventDefault();
    hide(vaultRecoverError);
    withDisabled(vaultRecoverSubmit, async () => {
      try {
        const code = await invoke("vault_prepare_recovery", {
          code: vaultRecoverCode.value,
          passphrase: vaultRecoverPass.value,
          confirmation: vaultRecoverConfirm.value,
          remember: vaultRecoverRemember.checked,
        });
        vaultRecoverForm.reset();
        showRecoveryCode(code);
      } catch (error) {
        if (!handleAuthError(error)) setInlineError(vaultRecoverError, String(error));
      }
    });
  });

  // The sign-in card's offer to forget the device key; its failures are shown as they are.
  forgetDeviceButton.addEventListener("click", async () => {
    try {
      await invoke("forget_device_key", {});
    } catch (error) {
      setInlineError(loginError, "Erreur : " + String(error));
      return;
    }
    hide(forgetDeviceAsk);
    show(forgetDeviceDone);
  });
}
