// The settings dialog: default storage, device key, passphrase and password.

import { invoke } from "./bridge.js";
import { byId, hide, setInlineError, show } from "./dom.js";
import { SETTINGS_STATUS_LINES, settingsCard, settingsConfirmPassphrase, settingsConfirmPassword, settingsCurrentPassphrase, settingsCurrentPassword, settingsDefaultStorage, settingsForgetDevice, settingsForgetStatus, settingsNewCode, settingsNewPassphrase, settingsNewPassword, settingsOverlay, settingsPassphraseError, settingsPassphraseForm, settingsPassphraseStatus, settingsPasswordError, settingsPasswordForm, settingsPasswordStatus } from "./elements.js";
import { handleAuthError } from "./hooks.js";
import { state } from "./state.js";

export const STORAGE_MODES = ["server", "local", "none"];

// The account's default storage mode for new projects; "server" when the account does not say.
export function accountDefaultStorage() {
  const mode = state.accountInfo && state.accountInfo.encryption ? state.accountInfo.encryption.default_storage : null;
  return STORAGE_MODES.includes(mode) ? mode : "server";
}

function openSettings() {
  for (const line of SETTINGS_STATUS_LINES) hide(line);
  settingsDefaultStorage.value = accountDefaultStorage();
  settingsPassphraseForm.reset();
  hide(settingsNewCode);
  hide(settingsPassphraseError);
  hide(settingsPasswordError);
  hide(settingsPasswordStatus);
  settingsPasswordForm.reset();
  show(settingsOverlay);
  // The dialog opens at its top, title and first sections in view, the focus in the password
  // field all the same (typing brings it into view). The scroll is put back before the focus: that
  // lays the dialog out first, and the web view reveals a field focused before its layout once it
  // is laid out, whatever the focus asked.
  settingsCard.scrollTop = 0;
  settingsCurrentPassword.focus({ preventScroll: true });
}

function closeSettings() {
  hide(settingsOverlay);
  settingsPasswordForm.reset();
}

const MIN_PASSWORD_LENGTH = 8;

// The first reason the page refuses a password change, or null.
function passwordChangeProblem(current, next, confirmation) {
  if (!current || !next || !confirmation) return "Remplis les trois champs.";
  if (Array.from(next).length < MIN_PASSWORD_LENGTH) return "Le nouveau mot de passe doit contenir au moins 8 caractères.";
  if (next !== confirmation) return "Le nouveau mot de passe et sa confirmation ne correspondent pas.";
  return null;
}

export function initSettings() {
  byId("open-settings-button").addEventListener("click", openSettings);

  byId("close-settings-button").addEventListener("click", closeSettings);

  settingsOverlay.addEventListener("click", (event) => {
    if (!settingsCard.contains(event.target)) closeSettings();
  });

  settingsPasswordForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    hide(settingsPasswordStatus);
    const current = settingsCurrentPassword.value;
    const next = settingsNewPassword.value;
    const problem = passwordChangeProblem(current, next, settingsConfirmPassword.value);
    if (problem) {
      setInlineError(settingsPasswordError, problem);
      return;
    }
    const submit = settingsPasswordForm.querySelector('button[type="submit"]');
    submit.disabled = true;
    hide(settingsPasswordError);
    try {
      await invoke("change_password", { currentPassword: current, newPassword: next });
      settingsPasswordForm.reset();
      setInlineError(settingsPasswordStatus, "Mot de passe changé.");
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(settingsPasswordError, "Erreur : " + String(error));
    } finally {
      submit.disabled = false;
    }
  });

  settingsForgetDevice.addEventListener("click", async () => {
    settingsForgetDevice.disabled = true;
    try {
      await invoke("forget_device_key", {});
      setInlineError(
        settingsForgetStatus,
        "Fait ✓ La clé reste utilisable jusqu'à la déconnexion ; ta phrase secrète sera ensuite redemandée sur ce poste.",
      );
    } catch (error) {
      setInlineError(settingsForgetStatus, "Erreur : " + String(error));
    } finally {
      settingsForgetDevice.disabled = false;
    }
  });

  settingsPassphraseForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    hide(settingsPassphraseError);
    hide(settingsPassphraseStatus);
    hide(settingsNewCode);
    const submit = settingsPassphraseForm.querySelector('button[type="submit"]');
    submit.disabled = true;
    try {
      const code = await invoke("vault_change_passphrase", {
        current: settingsCurrentPassphrase.value,
        passphrase: settingsNewPassphrase.value,
        confirmation: settingsConfirmPassphrase.value,
      });
      settingsPassphraseForm.reset();
      setInlineError(
        settingsPassphraseStatus,
        "Phrase secrète changée ✓ Voici ton nouveau code de récupération (l'ancien ne fonctionne plus) : note-le en lieu sûr.",
      );
      setInlineError(settingsNewCode, String(code));
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(settingsPassphraseError, String(error));
    } finally {
      submit.disabled = false;
    }
  });
}
