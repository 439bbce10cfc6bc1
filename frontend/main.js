// The main page script: the bridge to the core, the page state, the screen operations and the
// start-up. It runs once, as a module, after the document and the three classic scripts.

// ---- Bridge ---------------------------------------------------------------------------------
// Taken once from the global that the window puts into the page before any script runs. The
// event module may be missing: the page then runs without live progress.
const pageApi = window.__ORVEL__ || {};
const invoke =
  pageApi.core && typeof pageApi.core.invoke === "function"
    ? pageApi.core.invoke
    : () => Promise.reject("interface du programme indisponible");
const listen =
  pageApi.event && typeof pageApi.event.listen === "function" ? pageApi.event.listen : null;

// ---- Error signals ----------------------------------------------------------------------------
// Command failures are French texts; these substrings mean something to the page wherever
// they come from.
const VAULT_LOCKED = "conversations verrouillées";
const AUTH_ERROR_MARKER = "non authentifié";
const ADVICE_MARKER = "tout le temps de réponse disponible";
const DUPLICATE_CALL_MARKERS = [
  "a déjà été effectuée dans ce tour",
  "a déjà été lue à cette position dans ce tour",
];

function isAuthError(error) {
  return String(error).includes(AUTH_ERROR_MARKER);
}

// Deals with the two signals that move the whole page: a locked vault while a sign-in is held
// (back through the vault step) and an expired sign-in (back to the sign-in card). Returns true
// when it handled the error; the caller shows its own message otherwise.
function handleAuthError(error) {
  const text = String(error);
  if (text.includes(VAULT_LOCKED) && pendingLogin) {
    enterApp(pendingLogin);
    return true;
  }
  if (isAuthError(text)) {
    sessions = [];
    activeSession = null;
    conversations = [];
    activeConversationId = null;
    showLogin("Session expirée, reconnecte-toi.");
    return true;
  }
  return false;
}

// ---- Page state -------------------------------------------------------------------------------
let sessions = [];
let activeSession = null;
let conversations = [];
let activeConversationId = null;
let workflows = [];
let pendingWorkflow = null;
let editingWorkflowId = null;
let conversationMessages = [];
let lastWorkflowPanelState = null;
let pendingImages = [];
let turnRunning = false;
let portalMode = false;
let pendingLogin = null;
let emailLaterThisRun = false;
let accountInfo = null;
let sessionPendingDeletion = null;

const SIDEBAR_COLLAPSED_KEY = "sidebarCollapsed";

// ---- Elements ---------------------------------------------------------------------------------
const byId = (id) => document.getElementById(id);

const loginScreen = byId("login-screen");
const appScreen = byId("app-screen");
const enrollForm = byId("enroll-form");
const enrollUrl = byId("enroll-url");
const enrollError = byId("enroll-error");
const loginSubtitle = byId("login-subtitle");
const loginForm = byId("login-form");
const loginUsername = byId("login-username");
const loginPassword = byId("login-password");
const portalLogin = byId("portal-login");
const portalLoginButton = byId("portal-login-button");
const portalWaiting = byId("portal-waiting");
const emailForm = byId("email-form");
const loginError = byId("login-error");
const enrollmentStatus = byId("enrollment-status");
const forgetDevice = byId("forget-device");
const forgetDeviceAsk = byId("forget-device-ask");
const forgetDeviceDone = byId("forget-device-done");
const reconfigureButton = byId("reconfigure-button");
const workflowMenu = byId("workflow-menu");

const VAULT_CARDS = [
  "vault-setup-form",
  "vault-code-card",
  "vault-unlock-form",
  "vault-recover-form",
  "vault-migrate-card",
];

// ---- Screen operations ------------------------------------------------------------------------
function show(el) {
  if (el) el.hidden = false;
}

function hide(el) {
  if (el) el.hidden = true;
}

function setInlineError(el, message) {
  if (!el) return;
  if (message) {
    el.textContent = message;
    el.hidden = false;
  } else {
    el.hidden = true;
  }
}

function focusSignInField() {
  (portalMode ? portalLoginButton : loginPassword).focus();
}

function showLogin(message) {
  hide(appScreen);
  show(loginScreen);
  for (const overlay of document.querySelectorAll(".modal-overlay")) hide(overlay);
  sessionPendingDeletion = null;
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
  show(enrollForm);
  enrollUrl.value = prefillUrl || "";
  hide(enrollError);
  enrollUrl.focus();
}

function showLoginForm() {
  hideVaultCards();
  hide(enrollForm);
  hide(emailForm);
  loginForm.hidden = portalMode;
  portalLogin.hidden = !portalMode;
  hide(portalWaiting);
  portalLoginButton.disabled = false;
  show(reconfigureButton);
}

async function refreshAuthMode() {
  try {
    const config = await invoke("auth_config", {});
    portalMode = Boolean(config && config.oidc === true);
  } catch (error) {
    portalMode = false;
    console.warn("auth_config :", String(error));
  }
}

function showApp() {
  hide(loginScreen);
  show(appScreen);
}

function hideVaultCards() {
  for (const id of VAULT_CARDS) hide(byId(id));
  show(loginSubtitle);
}

async function refreshForgetDevice() {
  show(forgetDeviceAsk);
  hide(forgetDeviceDone);
  try {
    forgetDevice.hidden = (await invoke("device_key_remembered", {})) !== true;
  } catch (error) {
    hide(forgetDevice);
    console.warn("device_key_remembered :", String(error));
  }
}

// The vault step after a sign-in. The vault cards take over from here; until they exist the
// sign-in result is only kept.
function enterApp(result) {
  pendingLogin = result;
}

// ---- Sign-in card handlers --------------------------------------------------------------------
loginForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const username = loginUsername.value.trim();
  const password = loginPassword.value;
  if (!username || !password) {
    setInlineError(loginError, "Renseigne un nom d'utilisateur et un mot de passe.");
    return;
  }
  const submit = loginForm.querySelector('button[type="submit"]');
  submit.disabled = true;
  hide(loginError);
  try {
    enterApp(await invoke("login", { username, password }));
  } catch (error) {
    setInlineError(loginError, "Échec de connexion : " + String(error));
  } finally {
    submit.disabled = false;
  }
});

// ---- Events -----------------------------------------------------------------------------------
function onAgentProgress(_event) {}
function onIndexProgress(_event) {}
function onIndexFinished(_event) {}

function subscribe(name, handler) {
  Promise.resolve(listen(name, handler)).catch((error) =>
    console.warn("abonnement à " + name + " :", String(error)),
  );
}

if (listen) {
  subscribe("agent-progress", onAgentProgress);
  subscribe("index-progress", onIndexProgress);
  subscribe("index-finished", onIndexFinished);
}

// ---- Sidebar ----------------------------------------------------------------------------------
function applySidebarCollapsed(collapsed) {
  appScreen.classList.toggle("sidebar-collapsed", collapsed);
}

function restoreSidebar() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(SIDEBAR_COLLAPSED_KEY);
  } catch (error) {
    console.warn("stockage local :", String(error));
  }
  applySidebarCollapsed(stored === "1");
}

restoreSidebar();

// ---- Start-up ---------------------------------------------------------------------------------
// Never stops the page: each failure goes to the console and the card keeps what the document
// holds. A reloaded page always lands on the sign-in card.
async function init() {
  let enrolled = false;
  try {
    const status = await invoke("get_status", {});
    enrollmentStatus.textContent = "Version " + status.version + ".";
    enrolled = status.enrolled === true;
    if (enrolled) {
      await refreshAuthMode();
      showLoginForm();
    } else {
      showEnrollForm(status.auth_proxy_url || "");
    }
  } catch (error) {
    console.warn("get_status :", String(error));
  }
  try {
    const username = await invoke("get_last_username", {});
    if (username !== null && username !== undefined) loginUsername.value = username;
  } catch (error) {
    console.warn("get_last_username :", String(error));
  }
  hide(appScreen);
  show(loginScreen);
  if (enrolled) focusSignInField();
}

init();
refreshForgetDevice();
