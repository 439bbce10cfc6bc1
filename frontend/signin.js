// The sign-in card: screen operations, the two signals that move the whole page, enrolment,
// password and portal sign-in, the e-mail step, logout, tutorials and the page's start-up.

import { invoke, isAuthError, VAULT_LOCKED } from "./bridge.js";
import { blockedWhileBusy, isBusy } from "./busy.js";
import { byId, hide, setInlineError, show } from "./dom.js";
import { appScreen, emailAddress, emailChange, emailCode, emailFeedback, emailForm, emailLater, emailSubmit, enrollError, enrollForm, enrollmentStatus, enrollSubmit, enrollUrl, loginError, loginForm, loginPassword, loginScreen, loginSubmit, loginSubtitle, loginUsername, logoutButton, portalCancel, portalLogin, portalLoginButton, portalWaiting, reconfigureButton, workflowMenu } from "./elements.js";
import { provide } from "./hooks.js";
import { renderImageTray } from "./images.js";
import { forgetProjects, resetState, state } from "./state.js";
import { enterApp, hideVaultCards, refreshForgetDevice } from "./vault.js";
import { setPendingWorkflow } from "./workflows.js";

provide({ handleAuthError, showLogin });

// Deals with the two signals that move the whole page: a locked vault while a sign-in is held
// (back through the vault step) and an expired sign-in (back to the sign-in card). Returns true
// when it handled the error; the caller shows its own message otherwise.
export function handleAuthError(error) {
  const text = String(error);
  if (text.includes(VAULT_LOCKED) && state.pendingLogin) {
    enterApp(state.pendingLogin);
    return true;
  }
  if (isAuthError(text)) {
    forgetProjects();
    showLogin("Session expirée, reconnecte-toi.");
    return true;
  }
  return false;
}

// The password is usually what is left to type; with no name remembered, the name comes first.
function focusSignInField() {
  if (state.portalMode) portalLoginButton.focus();
  else (loginUsername.value ? loginPassword : loginUsername).focus();
}

export function showLogin(message) {
  hide(appScreen);
  show(loginScreen);
  for (const overlay of document.querySelectorAll(".modal-overlay")) hide(overlay);
  state.sessionPendingDeletion = null;
  hide(workflowMenu);
  showLoginForm();
  refreshForgetDevice();
  setInlineError(loginError, message);
  loginPassword.value = "";
  focusSignInField();
}

function showEnrollForm(prefillUrl) {
  hide(loginForm);
  hide(portalLogin);
  hide(emailForm);
  hide(reconfigureButton);
  hide(loginSubtitle);
  show(enrollForm);
  enrollUrl.value = prefillUrl || "";
  hide(enrollError);
  enrollUrl.focus();
}

function showLoginForm() {
  hideVaultCards();
  hide(enrollForm);
  hide(emailForm);
  loginForm.hidden = state.portalMode;
  portalLogin.hidden = !state.portalMode;
  hide(portalWaiting);
  portalLoginButton.disabled = false;
  show(reconfigureButton);
}

async function refreshAuthMode() {
  try {
    const config = await invoke("auth_config", {});
    state.portalMode = Boolean(config && config.oidc === true);
  } catch (error) {
    state.portalMode = false;
    console.warn("auth_config :", String(error));
  }
}

// A portal account may have no e-mail address yet: ask for one once, unless put off in this run.
async function afterPortalLogin(result) {
  let account = null;
  try {
    account = await invoke("get_account", {});
  } catch (error) {
    console.warn("get_account :", String(error));
  }
  if (account && account.needs_email === true && account.mail_enabled === true && !state.emailLaterThisRun) {
    state.pendingLogin = result;
    showEmailForm(account.email || "");
    return;
  }
  enterApp(result);
}

const EMAIL_CODE_SENT = "Code envoyé. Pense à regarder dans les indésirables.";

function setEmailStep(step) {
  const codeStep = step === "code";
  emailForm.dataset.step = codeStep ? "code" : "address";
  emailAddress.readOnly = codeStep;
  emailCode.hidden = !codeStep;
  if (codeStep) emailCode.value = "";
  emailChange.hidden = !codeStep;
  emailSubmit.textContent = codeStep ? "Vérifier" : "Envoyer le code";
  hide(emailFeedback);
}

function showEmailForm(email) {
  hide(loginForm);
  hide(portalLogin);
  hide(reconfigureButton);
  hide(loginSubtitle);
  show(emailForm);
  emailAddress.value = email || "";
  setEmailStep("address");
  emailAddress.focus();
}

async function openTutorials() {
  try {
    await invoke("open_tutorials");
  } catch (error) {
    console.warn("open_tutorials :", String(error));
  }
}

// Never stops the page: each failure goes to the console and the card keeps what the document
// holds. A reloaded page always lands on the sign-in card, unless a sign-in sent from the card
// while the page was loading has already moved on: that one is left where it went.
export async function init() {
  let status = null;
  try {
    status = await invoke("get_status", {});
    enrollmentStatus.textContent = "Version " + status.version + ".";
  } catch (error) {
    console.warn("get_status :", String(error));
  }
  const enrolled = status !== null && status.enrolled === true;
  if (enrolled) await refreshAuthMode();
  try {
    // The card is already showing: a name typed meanwhile is kept, and a field someone has
    // already gone into is left to them (a name put in under their caret would run into what
    // they type next).
    const username = await invoke("get_last_username", {});
    if (username && !loginUsername.value && document.activeElement !== loginUsername) loginUsername.value = username;
  } catch (error) {
    console.warn("get_last_username :", String(error));
  }
  if (enrolled && (state.signInRunning || state.pendingLogin)) return;
  if (enrolled) showLoginForm();
  else if (status !== null) showEnrollForm(status.auth_proxy_url || "");
  hide(appScreen);
  show(loginScreen);
  // Someone already typing on the card keeps the field they are in.
  if (enrolled && !loginScreen.contains(document.activeElement)) focusSignInField();
}

export function initSignin() {
  enrollForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const address = enrollUrl.value.trim();
    if (!address) {
      setInlineError(enrollError, "Indique l'adresse du serveur.");
      return;
    }
    enrollSubmit.disabled = true;
    hide(enrollError);
    try {
      await invoke("enroll", { authProxyUrl: address });
    } catch (error) {
      setInlineError(enrollError, String(error));
      enrollSubmit.disabled = false;
      return;
    }
    await refreshAuthMode();
    showLoginForm();
    hide(loginError);
    enrollmentStatus.textContent = "Poste configuré.";
    enrollSubmit.disabled = false;
    focusSignInField();
  });

  reconfigureButton.addEventListener("click", async () => {
    let address = "";
    try {
      const status = await invoke("get_status", {});
      address = (status && status.auth_proxy_url) || "";
    } catch (error) {
      console.warn("get_status :", String(error));
    }
    showEnrollForm(address);
  });

  loginForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    const username = loginUsername.value.trim();
    const password = loginPassword.value;
    if (!username || !password) {
      setInlineError(loginError, "Renseigne un nom d'utilisateur et un mot de passe.");
      return;
    }
    loginSubmit.disabled = true;
    hide(loginError);
    state.signInRunning = true;
    let result;
    try {
      result = await invoke("login", { username, password });
    } catch (error) {
      setInlineError(loginError, "Échec de connexion : " + String(error));
      return;
    } finally {
      loginSubmit.disabled = false;
      state.signInRunning = false;
    }
    enterApp(result);
  });

  // The core opens the portal in the system browser and answers once the browser comes back, the
  // user cancels, or its own deadline passes.
  portalLoginButton.addEventListener("click", async () => {
    portalLoginButton.disabled = true;
    show(portalWaiting);
    hide(loginError);
    state.signInRunning = true;
    let result;
    try {
      result = await invoke("portal_login", {});
    } catch (error) {
      const text = String(error);
      if (!text.includes("annulée")) setInlineError(loginError, "Échec de connexion : " + text);
      return;
    } finally {
      hide(portalWaiting);
      portalLoginButton.disabled = false;
      state.signInRunning = false;
    }
    afterPortalLogin(result);
  });

  portalCancel.addEventListener("click", async () => {
    try {
      await invoke("cancel_portal_login", {});
    } catch (error) {
      console.warn("cancel_portal_login :", String(error));
    }
  });

  emailForm.addEventListener("submit", async (event) => {
    event.preventDefault();
    emailSubmit.disabled = true;
    const codeStep = emailForm.dataset.step === "code";
    try {
      if (codeStep) {
        await invoke("verify_email", { code: emailCode.value.trim() });
      } else {
        await invoke("start_email_verification", { email: emailAddress.value.trim() });
        setEmailStep("code");
        setInlineError(emailFeedback, EMAIL_CODE_SENT);
        emailCode.focus();
      }
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(emailFeedback, String(error));
      return;
    } finally {
      emailSubmit.disabled = false;
    }
    if (codeStep) enterApp(state.pendingLogin);
  });

  emailChange.addEventListener("click", () => {
    setEmailStep("address");
    emailAddress.focus();
  });

  emailLater.addEventListener("click", () => {
    state.emailLaterThisRun = true;
    enterApp(state.pendingLogin);
  });

  // The page signs out even when the core's logout fails.
  logoutButton.addEventListener("click", async () => {
    if (blockedWhileBusy()) return;
    logoutButton.disabled = true;
    try {
      await invoke("logout", {});
    } catch (error) {
      console.warn("logout :", String(error));
    }
    logoutButton.disabled = isBusy();
    resetState();
    setPendingWorkflow(null);
    renderImageTray();
    showLogin();
  });

  byId("open-tutorials-button").addEventListener("click", openTutorials);

  byId("empty-state-tutorials").addEventListener("click", openTutorials);
}
