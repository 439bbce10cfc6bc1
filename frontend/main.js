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

const enrollSubmit = byId("enroll-submit");
const loginSubmit = byId("login-submit");
const portalCancel = byId("portal-cancel");
const emailAddress = byId("email-address");
const emailCode = byId("email-code");
const emailSubmit = byId("email-submit");
const emailFeedback = byId("email-feedback");
const emailChange = byId("email-change");
const emailLater = byId("email-later");

const currentUser = byId("current-user");
const logoutButton = byId("logout-button");
const newSessionButton = byId("new-session-button");
const busyBanner = byId("busy-banner");
const emptyState = byId("empty-state");
const sessionWorkspace = byId("session-workspace");
const chatLog = byId("chat-log");
const sessionList = byId("session-list");
const newSessionError = byId("new-session-error");
const sidebarToggle = byId("sidebar-toggle");
const chatInput = byId("chat-input");
const imageButton = byId("image-button");
const workflowButton = byId("workflow-button");
const chatSubmit = byId("chat-form").querySelector('button[type="submit"]');
const autoApproveLabel = byId("auto-approve-label");
const autoApproveWrites = byId("auto-approve-writes");
const readOnlyNotice = byId("read-only-notice");

const activeSessionKindBadge = byId("active-session-kind-badge");
const activeSessionName = byId("active-session-name");
const activeConversationTitle = byId("active-conversation-title");
const renameSessionForm = byId("rename-session-form");
const renameSessionInput = byId("rename-session-input");
const renameSessionSubmit = byId("rename-session-submit");
const renameSessionCancel = byId("rename-session-cancel");
const renameSessionButton = byId("rename-session-button");
const renameSessionError = byId("rename-session-error");
const projectIndexRow = byId("project-index-row");
const indexProjectButton = byId("index-project-button");
const projectIndexStatusText = byId("project-index-status-text");
const projectIndexError = byId("project-index-error");
const activeSessionStorageLabel = byId("active-session-storage-label");
const activeSessionStorageSelect = byId("active-session-storage-select");
const storageNotice = byId("storage-notice");
const activeSessionModelLabel = byId("active-session-model-label");
const activeSessionModelSelect = byId("active-session-model-select");
const activeSessionModelError = byId("active-session-model-error");
const headerMore = byId("header-more");
const activeSessionDir = byId("active-session-dir");
const activeSessionCost = byId("active-session-cost");

const deleteSessionOverlay = byId("delete-session-overlay");
const deleteSessionMessage = byId("delete-session-message");
const deleteSessionError = byId("delete-session-error");
const deleteSessionCancel = byId("delete-session-cancel");
const deleteSessionConfirmButton = byId("delete-session-confirm-button");

const projectWizardOverlay = byId("project-wizard-overlay");
const wizardCloseButton = byId("wizard-close-button");
const wizardStepType = byId("wizard-step-type");
const wizardStepFolder = byId("wizard-step-folder");
const wizardStepName = byId("wizard-step-name");
const wizardFolderExplanation = byId("wizard-folder-explanation");
const wizardPickFolderButton = byId("wizard-pick-folder-button");
const wizardFolderChosen = byId("wizard-folder-chosen");
const wizardFolderError = byId("wizard-folder-error");
const wizardFolderBack = byId("wizard-folder-back");
const wizardFolderNext = byId("wizard-folder-next");
const wizardNameForm = byId("wizard-name-form");
const wizardModelSelect = byId("wizard-model-select");
const wizardModelError = byId("wizard-model-error");
const wizardStorageSelect = byId("wizard-storage-select");
const wizardNameInput = byId("wizard-name-input");
const wizardNameError = byId("wizard-name-error");
const wizardNameBack = byId("wizard-name-back");
const wizardCreateButton = byId("wizard-create-button");

const vaultSetupForm = byId("vault-setup-form");
const vaultSetupPass = byId("vault-setup-pass");
const vaultSetupConfirm = byId("vault-setup-confirm");
const vaultSetupRemember = byId("vault-setup-remember");
const vaultSetupSubmit = byId("vault-setup-submit");
const vaultSetupError = byId("vault-setup-error");
const vaultCode = byId("vault-code");
const vaultCodeCopy = byId("vault-code-copy");
const vaultCodeNoted = byId("vault-code-noted");
const vaultCodeContinue = byId("vault-code-continue");
const vaultCodeError = byId("vault-code-error");
const vaultUnlockForm = byId("vault-unlock-form");
const vaultUnlockPass = byId("vault-unlock-pass");
const vaultUnlockRemember = byId("vault-unlock-remember");
const vaultUnlockSubmit = byId("vault-unlock-submit");
const vaultUnlockError = byId("vault-unlock-error");
const vaultForgot = byId("vault-forgot");
const vaultRecoverForm = byId("vault-recover-form");
const vaultRecoverCode = byId("vault-recover-code");
const vaultRecoverPass = byId("vault-recover-pass");
const vaultRecoverConfirm = byId("vault-recover-confirm");
const vaultRecoverRemember = byId("vault-recover-remember");
const vaultRecoverSubmit = byId("vault-recover-submit");
const vaultRecoverError = byId("vault-recover-error");
const vaultRecoverBack = byId("vault-recover-back");
const vaultMigrateProgress = byId("vault-migrate-progress");
const vaultMigrateError = byId("vault-migrate-error");
const vaultMigrateRetry = byId("vault-migrate-retry");
const forgetDeviceButton = byId("forget-device-button");

const settingsOverlay = byId("settings-overlay");
const settingsCard = settingsOverlay.querySelector(".modal-card");
const settingsDefaultStorage = byId("settings-default-storage");
const settingsPassphraseForm = byId("settings-passphrase-form");
const settingsNewCode = byId("settings-new-code");
const settingsCurrentPassphrase = byId("settings-current-passphrase");
const settingsNewPassphrase = byId("settings-new-passphrase");
const settingsConfirmPassphrase = byId("settings-confirm-passphrase");
const settingsPassphraseError = byId("settings-passphrase-error");
const settingsPassphraseStatus = byId("settings-passphrase-status");
const settingsForgetDevice = byId("settings-forget-device");
const settingsForgetStatus = byId("settings-forget-status");
const settingsPasswordForm = byId("settings-password-form");
const settingsCurrentPassword = byId("settings-current-password");
const settingsNewPassword = byId("settings-new-password");
const settingsConfirmPassword = byId("settings-confirm-password");
const settingsPasswordError = byId("settings-password-error");
const settingsPasswordStatus = byId("settings-password-status");
const SETTINGS_STATUS_LINES = [
  "settings-storage-status",
  "settings-forget-status",
  "settings-passphrase-status",
  "settings-password-status",
].map(byId);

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

// ---- Busy rule ----------------------------------------------------------------------------------
// While a chat turn runs, everything that would leave the open conversation or project is refused
// here first: the core refuses it too.
const BUSY_BANNER_TEXT =
  "⏳ L'assistant répond… Les autres conversations et projets sont accessibles dès la fin de sa réponse (ou après « ⏹ Arrêter »).";
const BUSY_NOTICE_TEXT =
  "⏳ L'assistant n'a pas fini de répondre. Attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », avant de changer de conversation ou de projet.";
const BUSY_BUTTON_TITLE = "Indisponible tant que le traitement en cours n'est pas terminé";

function isBusy() {
  return turnRunning;
}

function setBusyUi() {
  const busy = isBusy();
  document.body.classList.toggle("app-busy", busy);
  if (busy) busyBanner.textContent = BUSY_BANNER_TEXT;
  busyBanner.hidden = !busy;
  for (const button of [logoutButton, newSessionButton]) {
    button.disabled = busy;
    button.title = busy ? BUSY_BUTTON_TITLE : "";
  }
}

// Shows the single busy notice at the end of the conversation log and returns true while busy.
function blockedWhileBusy() {
  if (!isBusy()) return false;
  for (const old of chatLog.querySelectorAll(".busy-notice")) old.remove();
  const notice = document.createElement("div");
  notice.className = "msg msg-info busy-notice";
  notice.textContent = BUSY_NOTICE_TEXT;
  chatLog.append(notice);
  chatLog.scrollTop = chatLog.scrollHeight;
  return true;
}

// ---- Project kinds ------------------------------------------------------------------------------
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

const FOLDER_EXPLANATIONS = {
  read_only:
    "Choisis le dossier à analyser. L'assistant pourra lire les fichiers qu'il contient, mais ne pourra rien modifier ni créer.",
  read_write:
    "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient ; chaque écriture te sera soumise pour confirmation avant d'être exécutée.",
  unrestricted:
    "Choisis le dossier de travail. L'assistant pourra lire et modifier les fichiers qu'il contient, sans confirmation avant chaque écriture — à réserver aux traitements que tu supervises.",
};

function kindInfo(id) {
  return PROJECT_KINDS.find((kind) => kind.id === id) || PROJECT_KINDS.find((kind) => kind.id === "read_write");
}

function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

function renderTypeCards(container, onChoose) {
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

const EURO_FORMAT = new Intl.NumberFormat("fr-FR", {
  style: "currency",
  currency: "EUR",
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

function formatEuroCost(amount) {
  const value = Number(amount);
  return EURO_FORMAT.format(Number.isFinite(value) ? value : 0);
}

// ---- Project list -------------------------------------------------------------------------------
function renderSessionList() {
  sessionList.replaceChildren();
  let activeRow = null;
  for (const session of sessions) {
    const open = activeSession !== null && activeSession.id === session.id;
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

async function selectSession(id) {
  if (activeSession !== null && activeSession.id === id) return;
  if (blockedWhileBusy()) return;
  let reply;
  try {
    reply = await invoke("switch_work_session", { sessionId: id });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  activeSession = sessions.find((session) => session.id === id) || null;
  conversations = reply && Array.isArray(reply.conversations) ? reply.conversations : [];
  activeConversationId = (reply && reply.conversation_id) || null;
  renderSessionList();
  renderActiveSessionHeader();
  chatLog.replaceChildren();
  renderConversation((reply && reply.messages) || []);
  chatInput.focus();
}

async function refreshSessions() {
  try {
    const list = await invoke("list_work_sessions", {});
    sessions = Array.isArray(list) ? list : [];
    if (activeSession !== null) {
      activeSession = sessions.find((session) => session.id === activeSession.id) || activeSession;
    }
    renderSessionList();
    updateActiveSessionCostDisplay();
    await syncIndexingState();
  } catch (error) {
    if (!handleAuthError(error)) console.warn("list_work_sessions :", String(error));
  }
}

// Replaces the entry of `sessions` that has the same id as `session`.
function replaceSession(session) {
  sessions = sessions.map((entry) => (entry.id === session.id ? session : entry));
}

// ---- Project header -----------------------------------------------------------------------------
function renderActiveSessionHeader() {
  hideRenameForm();
  emptyState.hidden = activeSession !== null;
  sessionWorkspace.hidden = activeSession === null;
  hide(activeSessionModelError);
  if (activeSession === null) {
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
  const session = activeSession;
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
  if (pendingWorkflow && !workflowAllowed(pendingWorkflow)) setPendingWorkflow(null);
}

function setComposerEnabled(enabled) {
  for (const el of [chatInput, imageButton, chatSubmit, workflowButton]) el.disabled = !enabled;
}

function renderActiveSessionDir() {
  activeSessionDir.replaceChildren();
  const folder = activeSession && activeSession.working_dir;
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

function updateActiveSessionCostDisplay() {
  const cost = activeSession ? Number(activeSession.estimated_cost_eur) : 0;
  if (cost > 0) {
    activeSessionCost.textContent = "Coût estimé de ce projet : " + formatEuroCost(cost);
    show(activeSessionCost);
  } else {
    hide(activeSessionCost);
  }
}

headerMore.querySelector("summary").addEventListener("click", (event) => {
  event.preventDefault();
  headerMore.open = !headerMore.open;
});
document.addEventListener("click", (event) => {
  if (headerMore.open && !headerMore.contains(event.target)) headerMore.open = false;
});

// ---- Renaming the project -----------------------------------------------------------------------
function hideRenameForm() {
  hide(renameSessionForm);
  show(activeSessionName);
  hide(renameSessionError);
  renderConversationCrumb();
}

renameSessionButton.addEventListener("click", () => {
  headerMore.open = false;
  if (activeSession === null) return;
  hide(activeSessionName);
  show(renameSessionForm);
  renderConversationCrumb();
  renameSessionInput.value = activeSession.name;
  renameSessionInput.focus();
  renameSessionInput.select();
});

renameSessionCancel.addEventListener("click", () => renderActiveSessionHeader());

renameSessionForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = renameSessionInput.value.trim();
  if (!name || activeSession === null) return;
  renameSessionSubmit.disabled = true;
  hide(renameSessionError);
  try {
    const session = await invoke("rename_work_session", { sessionId: activeSession.id, name });
    activeSession = session;
    replaceSession(session);
    renderSessionList();
    renderActiveSessionHeader();
  } catch (error) {
    if (!handleAuthError(error)) setInlineError(renameSessionError, "Erreur : " + String(error));
  } finally {
    renameSessionSubmit.disabled = false;
  }
});

// ---- Deleting a project -------------------------------------------------------------------------
function openDeleteSessionDialog(session) {
  sessionPendingDeletion = session;
  let message = "Le projet « " + session.name + " » et tout son historique seront supprimés définitivement.";
  if (session.working_dir) message += " Les fichiers du dossier ne seront pas supprimés.";
  deleteSessionMessage.textContent = message;
  hide(deleteSessionError);
  show(deleteSessionOverlay);
  deleteSessionCancel.focus();
}

function closeDeleteSessionDialog() {
  hide(deleteSessionOverlay);
  sessionPendingDeletion = null;
}

deleteSessionCancel.addEventListener("click", closeDeleteSessionDialog);
deleteSessionOverlay.addEventListener("click", (event) => {
  if (!deleteSessionOverlay.querySelector(".modal-card").contains(event.target)) closeDeleteSessionDialog();
});

deleteSessionConfirmButton.addEventListener("click", async () => {
  const session = sessionPendingDeletion;
  if (!session) return;
  deleteSessionConfirmButton.disabled = true;
  try {
    await invoke("delete_work_session", { sessionId: session.id });
    sessions = sessions.filter((entry) => entry.id !== session.id);
    if (activeSession !== null && activeSession.id === session.id) {
      activeSession = null;
      conversations = [];
      activeConversationId = null;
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

// ---- Model catalogue ----------------------------------------------------------------------------
// Fetched once per run while it succeeds; the wizard and the header share the list and the call.
const DEFAULT_MODEL_ID = "deepseek-v4.1-flash";
let cachedModels = null;
let modelsLoadPromise = null;

function ensureModelsLoaded() {
  if (cachedModels) return Promise.resolve(cachedModels);
  if (!modelsLoadPromise) {
    modelsLoadPromise = invoke("list_models", {}).then(
      (models) => {
        cachedModels = Array.isArray(models) ? models : [];
        modelsLoadPromise = null;
        return cachedModels;
      },
      (error) => {
        modelsLoadPromise = null;
        throw error;
      },
    );
  }
  return modelsLoadPromise;
}

function modelOptionLabel(model) {
  if (model.label) return model.label;
  if (model.owned_by) return model.id + " (" + model.owned_by + ")";
  return model.id;
}

function populateModelOptions(select, models, selectedId) {
  select.replaceChildren();
  const option = (value, text) => {
    const el = element("option", "", text);
    el.value = value;
    return el;
  };
  if (selectedId && !models.some((model) => model.id === selectedId)) select.append(option(selectedId, selectedId));
  for (const model of models) select.append(option(model.id, modelOptionLabel(model)));
  if (selectedId) select.value = selectedId;
}

async function updateActiveSessionModelSelect() {
  if (activeSession === null) return;
  const sessionId = activeSession.id;
  const stillOpen = () => activeSession !== null && activeSession.id === sessionId;
  activeSessionModelSelect.disabled = true;
  try {
    const models = await ensureModelsLoaded();
    if (!stillOpen()) return;
    populateModelOptions(activeSessionModelSelect, models, activeSession.model);
    hide(activeSessionModelError);
  } catch (error) {
    if (!stillOpen()) return;
    populateModelOptions(activeSessionModelSelect, [], activeSession.model || DEFAULT_MODEL_ID);
    if (!handleAuthError(error)) {
      setInlineError(activeSessionModelError, "Catalogue de modèles indisponible pour le moment.");
    }
  }
  if (stillOpen()) activeSessionModelSelect.disabled = false;
}

activeSessionModelSelect.addEventListener("change", async () => {
  const chosen = activeSessionModelSelect.value;
  if (activeSession === null || !chosen || chosen === activeSession.model) return;
  const sessionId = activeSession.id;
  const stillOpen = () => activeSession !== null && activeSession.id === sessionId;
  activeSessionModelSelect.disabled = true;
  hide(activeSessionModelError);
  try {
    const session = await invoke("set_session_model", { sessionId, model: chosen });
    if (!stillOpen()) return;
    activeSession = session;
    replaceSession(session);
    updateActiveSessionCostDisplay();
  } catch (error) {
    if (stillOpen()) activeSessionModelSelect.value = activeSession.model;
    if (!handleAuthError(error) && stillOpen()) {
      setInlineError(activeSessionModelError, "Erreur : " + String(error));
    }
  }
  if (stillOpen()) activeSessionModelSelect.disabled = false;
});

// ---- Write auto-approval ------------------------------------------------------------------------
// The core's flag is global, not per project: it is set again at every project change, so that an
// "unrestricted" project's setting never carries over to another project.
function sendAutoApprove(enabled) {
  return invoke("set_auto_approve_writes", { enabled });
}

function applyAutoApproveDefault() {
  if (activeSession === null) return;
  const kind = kindInfo(activeSession.kind).id;
  const allowed = kind !== "discussion" && kind !== "read_only";
  autoApproveLabel.hidden = !allowed;
  autoApproveWrites.checked = kind === "unrestricted";
  sendAutoApprove(autoApproveWrites.checked).catch((error) =>
    console.warn("set_auto_approve_writes :", String(error)),
  );
}

autoApproveWrites.addEventListener("change", async () => {
  const enabled = autoApproveWrites.checked;
  try {
    await sendAutoApprove(enabled);
  } catch (error) {
    autoApproveWrites.checked = !enabled;
    window.alert(String(error));
  }
});

// ---- Storage of the open project ----------------------------------------------------------------
const STORAGE_NOTICES = {
  local:
    "💻 Conversations conservées sur ce poste seulement, chiffrées : elles ne sont pas accessibles depuis le web ni depuis un autre poste.",
  none: "⏳ Conversations non conservées : elles disparaîtront à la fermeture de l'application.",
};

// "plain" (stored before encryption) and any unknown value show as "server".
function storageModeOf(session) {
  return session && STORAGE_MODES.includes(session.storage) ? session.storage : "server";
}

function renderStorageControl() {
  if (activeSession === null) {
    hide(activeSessionStorageLabel);
    hide(storageNotice);
    return;
  }
  show(activeSessionStorageLabel);
  const mode = storageModeOf(activeSession);
  activeSessionStorageSelect.value = mode;
  setInlineError(storageNotice, STORAGE_NOTICES[mode] || "");
}

// The platform keeps the messages a rating refers to only in these modes.
function feedbackAvailable() {
  return activeSession !== null && (activeSession.storage === "server" || activeSession.storage === "plain");
}

// ---- New-project wizard -------------------------------------------------------------------------
let wizardState = { kind: null, workingDir: null, suggestedName: "" };

function showWizardStep(step) {
  wizardStepType.hidden = step !== "type";
  wizardStepFolder.hidden = step !== "folder";
  wizardStepName.hidden = step !== "name";
}

function resetWizard() {
  wizardState = { kind: null, workingDir: null, suggestedName: "" };
  for (const el of [wizardFolderError, wizardModelError, wizardNameError, wizardFolderChosen]) hide(el);
  wizardFolderNext.disabled = true;
  wizardNameInput.value = "";
  wizardStorageSelect.value = accountDefaultStorage();
  showWizardStep("type");
}

function openWizard(kind) {
  hide(newSessionError);
  resetWizard();
  show(projectWizardOverlay);
  if (kind) chooseWizardKind(kind);
}

function closeWizard() {
  hide(projectWizardOverlay);
  resetWizard();
}

function chooseWizardKind(kindId) {
  const kind = kindInfo(kindId);
  wizardState.kind = kindId;
  if (kind.needsFolder) {
    wizardFolderExplanation.textContent = FOLDER_EXPLANATIONS[kind.id];
    showWizardStep("folder");
    return;
  }
  wizardState.workingDir = null;
  wizardState.suggestedName = "";
  wizardFolderChosen.textContent = "";
  hide(wizardFolderChosen);
  wizardFolderNext.disabled = true;
  goToNameStep();
}

function goToNameStep() {
  wizardNameInput.value = wizardState.suggestedName;
  showWizardStep("name");
  populateWizardModelSelect();
  wizardNameInput.focus();
  wizardNameInput.select();
}

async function populateWizardModelSelect() {
  wizardModelSelect.disabled = true;
  try {
    populateModelOptions(wizardModelSelect, await ensureModelsLoaded(), DEFAULT_MODEL_ID);
    hide(wizardModelError);
  } catch (error) {
    populateModelOptions(wizardModelSelect, [], DEFAULT_MODEL_ID);
    if (!handleAuthError(error)) {
      setInlineError(wizardModelError, "Catalogue de modèles indisponible, modèle par défaut utilisé.");
    }
  }
  wizardModelSelect.disabled = false;
}

newSessionButton.addEventListener("click", () => openWizard(null));
wizardCloseButton.addEventListener("click", closeWizard);
projectWizardOverlay.addEventListener("click", (event) => {
  if (!projectWizardOverlay.querySelector(".modal-card").contains(event.target)) closeWizard();
});

wizardPickFolderButton.addEventListener("click", async () => {
  hide(wizardFolderError);
  let picked;
  try {
    picked = await invoke("pick_project_folder", {});
  } catch (error) {
    if (!handleAuthError(error)) setInlineError(wizardFolderError, "Erreur : " + String(error));
    return;
  }
  if (!picked) return;
  wizardState.workingDir = picked.path;
  wizardState.suggestedName = picked.suggested_name || "";
  setInlineError(wizardFolderChosen, "Dossier choisi : " + picked.path);
  wizardFolderNext.disabled = false;
});

wizardFolderBack.addEventListener("click", () => showWizardStep("type"));
wizardFolderNext.addEventListener("click", () => {
  if (wizardState.workingDir) goToNameStep();
});
wizardNameBack.addEventListener("click", () => {
  showWizardStep(wizardState.kind && kindInfo(wizardState.kind).needsFolder ? "folder" : "type");
});

wizardNameForm.addEventListener("submit", async (event) => {
  event.preventDefault();
  const name = wizardNameInput.value.trim();
  if (!name) {
    setInlineError(wizardNameError, "Indique un nom pour ce projet.");
    return;
  }
  wizardCreateButton.disabled = true;
  hide(wizardNameError);
  try {
    const session = await invoke("create_work_session", {
      kind: wizardState.kind,
      name,
      workingDir: kindInfo(wizardState.kind).needsFolder ? wizardState.workingDir : null,
      model: wizardModelSelect.value || DEFAULT_MODEL_ID,
      storage: wizardStorageSelect.value,
    });
    sessions = [session, ...sessions.filter((entry) => entry.id !== session.id)];
    activeSession = session;
    conversations = [];
    activeConversationId = null;
    renderSessionList();
    renderActiveSessionHeader();
    chatLog.replaceChildren();
    renderConversation([]);
    closeWizard();
    chatInput.focus();
    if (session.working_dir) runIndexing({ automatic: true });
  } catch (error) {
    if (!handleAuthError(error)) setInlineError(wizardNameError, "Erreur : " + String(error));
  } finally {
    wizardCreateButton.disabled = false;
  }
});

// ---- Conversations of the open project ----------------------------------------------------------
const CONVERSATION_DELETE_ARM_MS = 4000;

function renderConversationSublist() {
  const holder = element("li", "conversation-sublist");
  const list = element("ul");
  holder.append(list);

  const fresh = element("li", "conversation-entry conversation-new" + (activeConversationId === null ? " active" : ""));
  fresh.append(element("span", "conversation-entry-title", "+ Nouvelle conversation"));
  fresh.addEventListener("click", (event) => {
    event.stopPropagation();
    startNewConversation();
  });
  list.append(fresh);

  for (const conversation of conversations) {
    const entry = element("li", "conversation-entry" + (conversation.id === activeConversationId ? " active" : ""));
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

function renderConversationCrumb() {
  if (activeSession === null || !renameSessionForm.hidden) {
    hide(activeConversationTitle);
    return;
  }
  const open = conversations.find((conversation) => conversation.id === activeConversationId);
  const title = activeConversationId !== null && open ? open.title || "" : "Nouvelle conversation";
  activeConversationTitle.textContent = "› " + title;
  activeConversationTitle.title = title;
  show(activeConversationTitle);
}

async function openConversation(conversationId) {
  if (conversationId === activeConversationId) return;
  if (blockedWhileBusy()) return;
  let messages;
  try {
    messages = await invoke("switch_conversation", { conversationId });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  activeConversationId = conversationId;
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
  activeConversationId = null;
  renderSessionList();
  chatLog.replaceChildren();
  renderConversation([]);
  chatInput.focus();
}

async function refreshConversations({ followLatest = false } = {}) {
  if (activeSession === null) return;
  try {
    const list = await invoke("list_conversations", {});
    conversations = Array.isArray(list) ? list : [];
    if (followLatest && conversations.length > 0) activeConversationId = conversations[0].id;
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
  try {
    await invoke("delete_conversation", { conversationId: conversation.id });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    return;
  }
  conversations = conversations.filter((entry) => entry.id !== conversation.id);
  if (conversation.id !== activeConversationId) {
    renderSessionList();
  } else if (conversations.length > 0) {
    await openConversation(conversations[0].id);
  } else {
    await startNewConversation();
  }
}

// ---- Conversation log ---------------------------------------------------------------------------
// The stored conversation drawn message by message, with the action log of each question and
// the citation chips of each answer. The core's reply to a turn is always the whole conversation.
const { renderMarkdown, escapeHtml } = window.OrveMarkdown;
const chatForm = byId("chat-form");
const chatCancel = byId("chat-cancel");
const chatStatus = byId("chat-status");
const imageInput = byId("image-input");
const imageTray = byId("image-tray");

const ERROR_PREFIX = /^Erreur\s*:\s*/;
const COPIED_LABEL_MS = 1500;

const textOf = (content) => (typeof content === "string" ? content : content == null ? "" : JSON.stringify(content));

function renderConversation(messages) {
  conversationMessages = Array.isArray(messages) ? messages : [];
  refreshWorkflowPanel();
  const passages = []; // successful tool results of the conversation so far
  let turnPassages = [];
  let turn = null;
  for (const message of conversationMessages) {
    const role = message.role;
    if (role === "user") {
      closeTurn(turn);
      turn = newTurn(message.created_at);
      turnPassages = [];
    } else {
      if (!turn) turn = newTurn(message.created_at);
      if (message.created_at) turn.endedAt = message.created_at;
    }
    if (role === "assistant") addModelIteration(turn, message);
    else if (role === "tool") {
      addToolResult(turn, message);
      if (!message.is_error) {
        passages.push(textOf(message.content));
        turnPassages.push(textOf(message.content));
      }
    } else if (role === "approval") addApproval(turn, message);
    else if (role !== "user") addErrorIteration(turn, message);
    const bubble = appendStoredMessage(message, passages, turnPassages);
    if (role !== "user" && role !== "tool" && bubble) turn.lastBubble = bubble;
  }
  closeTurn(turn);
}

// Draws one stored message, or nothing; returns the bubble drawn.
function appendStoredMessage(message, passages, turnPassages) {
  const content = textOf(message.content);
  const images = Array.isArray(message.images) ? message.images : [];
  if (message.role === "approval") {
    return appendMessage("assistant", (message.approved ? "Autorisé" : "Refusé") + " : " + content);
  }
  if (message.role === "tool") return null;
  if (message.role === "user" && message.workflow_stop) return appendWorkflowStopLine(message);
  if (message.role === "user" && message.workflow_title) {
    const launch = appendWorkflowLaunch(message.workflow_title, message.workflow_note || "", workflowFromContent(content));
    return images.length ? appendMessage("user", "", { images }) : launch;
  }
  if (!content && !(message.role === "user" && images.length)) return null;
  const options = { messageId: message.id ?? null, feedback: message.feedback ?? null, images };
  if (message.role === "assistant") {
    options.sources = OrveSources.collect(passages);
    const final = !Array.isArray(message.tool_calls) || message.tool_calls.length === 0;
    if (final) options.consulted = OrveSources.idsIn(turnPassages);
  }
  return appendMessage(message.role, content, options);
}

// Draws one bubble at the end of the log and returns it. Options: messageId, feedback, images,
// source (of the report button), sources (passages by number), consulted (numbers of the turn).
function appendMessage(role, text, options = {}) {
  const content = String(text ?? "");
  let drawing = role === "assistant" || role === "user" ? role : "error";
  if (drawing === "error" && content.includes(ADVICE_MARKER)) drawing = "advice";
  const bubble = element("div", "msg msg-" + drawing);
  let copyText = content;
  if (drawing === "assistant") {
    bubble.innerHTML = renderMarkdown(content);
    if (options.sources) {
      OrveSources.decorate(bubble, options.sources, { consulted: options.consulted || [], openFile: openProjectFile });
      copyText = OrveSources.plainText(content, options.sources);
    }
  } else if (drawing === "advice") {
    bubble.append(
      element("div", "msg-error-title", "💡 Demande trop vaste pour une seule réponse"),
      element("div", "msg-error-text", content.replace(ERROR_PREFIX, "")),
    );
  } else if (drawing === "error") {
    fillErrorBubble(bubble, content, { source: options.source, messageId: options.messageId ?? null });
  } else {
    if (options.images && options.images.length) bubble.append(imageStrip(options.images));
    if (content) bubble.append(content);
  }
  if ((drawing === "user" || drawing === "assistant") && options.messageId != null) {
    appendMessageActions(bubble, drawing, copyText, options);
  }
  chatLog.append(bubble);
  chatLog.scrollTop = chatLog.scrollHeight;
  return bubble;
}

function actionButton(text, className = "msg-action-button") {
  const button = element("button", className, text);
  button.type = "button";
  return button;
}

function appendMessageActions(bubble, drawing, copyText, { messageId, feedback }) {
  const bar = element("div", "msg-actions");
  const copy = actionButton("Copier");
  copy.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(copyText);
      copy.textContent = "Copié !";
      setTimeout(() => (copy.textContent = "Copier"), COPIED_LABEL_MS);
    } catch (error) {
      console.warn("copie :", String(error));
    }
  });
  bar.append(copy);
  if (drawing === "assistant" && feedbackAvailable()) bar.append(...ratingButtons(messageId, feedback));
  bubble.append(bar);
}

// "👍" and "👎": clicking the rating already given removes it.
function ratingButtons(messageId, feedback) {
  let rating = feedback === "up" || feedback === "down" ? feedback : null;
  const up = actionButton("👍", "msg-action-button msg-feedback-button");
  up.setAttribute("aria-label", "Réponse utile");
  const down = actionButton("👎", "msg-action-button msg-feedback-button");
  down.setAttribute("aria-label", "Réponse pas utile");
  const sync = () => {
    up.setAttribute("aria-pressed", String(rating === "up"));
    down.setAttribute("aria-pressed", String(rating === "down"));
  };
  const rate = async (value) => {
    if (activeSession === null) return;
    const next = rating === value ? null : value;
    up.disabled = down.disabled = true;
    try {
      await invoke("rate_message", { sessionId: activeSession.id, messageId, rating: next });
      rating = next;
      sync();
    } catch (error) {
      if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
    } finally {
      up.disabled = down.disabled = false;
    }
  };
  up.addEventListener("click", () => rate("up"));
  down.addEventListener("click", () => rate("down"));
  sync();
  return [up, down];
}

async function openProjectFile(path) {
  try {
    await invoke("open_project_file", { path });
  } catch (error) {
    if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
  }
}

// ---- One turn -----------------------------------------------------------------------------------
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
}

async function sendTurn() {
  const note = chatInput.value.trim();
  const workflow = pendingWorkflow;
  if ((!note && !workflow && pendingImages.length === 0) || activeSession === null || turnRunning) return;
  if (pendingImages.some((entry) => entry.preparing)) return;
  const images = pendingImages.map((entry) => entry.url);
  const content = workflow ? workflowMessage(workflow, note) : note;

  if (workflow) {
    appendWorkflowLaunch(workflow.title, note, workflow.content || "");
    startWorkflowPlan(workflow);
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
  turnRunning = true;
  setBusyUi();
  startProgress();
  try {
    const reply = await invoke("send_message", {
      content,
      workflowId: workflow ? workflow.id ?? null : null,
      workflowTitle: workflow ? workflow.title ?? null : null,
      workflowNote: workflow ? note : null,
      images,
    });
    turnRunning = false;
    setBusyUi();
    chatLog.replaceChildren();
    renderConversation(Array.isArray(reply) ? reply : []);
  } catch (error) {
    if (handleAuthError(error)) chatStatus.replaceChildren();
    else appendMessage("error", "Erreur : " + String(error));
  } finally {
    turnRunning = false;
    setBusyUi();
    redrawWorkflowPanel();
    stopProgress();
    hide(chatCancel);
    // A sign-in that expired during the turn leaves no project open: the composer stays off.
    setTurnControlsEnabled(activeSession !== null);
    chatInput.focus();
    refreshSessions();
    refreshConversations({ followLatest: true });
  }
}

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
  if (!chatStatus.hidden) renderProgress("approval", "Annulation demandée…");
  chatCancel.disabled = true;
  chatCancel.textContent = "⏳ Arrêt demandé…";
});

// ---- Live progress ------------------------------------------------------------------------------
const PROGRESS_LABELS = {
  model: "Le modèle réfléchit",
  "model-response": "Réponse du modèle",
  tool: "Traitement d’un outil",
  approval: "Validation requise",
  result: "Résultat reçu",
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

chatStatus.title = "Cliquer pour voir tout le déroulé";
chatStatus.setAttribute("aria-live", "polite");
chatStatus.addEventListener("click", () => chatStatus.classList.toggle("expanded"));

function onAgentProgress(event) {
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

// ---- Action log ---------------------------------------------------------------------------------
const NUMBER_FORMAT = new Intl.NumberFormat("fr-FR");
const CLOCK_FORMAT = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// Lengths and cuts count characters, not UTF-16 units: a cut never splits an emoji in two.
const charCount = (text) => {
  const full = String(text ?? "");
  const pairs = full.match(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g);
  return full.length - (pairs ? pairs.length : 0);
};

function shorten(text, max) {
  const flat = String(text ?? "").replace(/\s+/g, " ").trim();
  if (flat.length <= max) return flat;
  const chars = Array.from(flat);
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : flat;
}

function clip(text, max) {
  const full = String(text ?? "");
  if (full.length <= max) return full;
  const chars = Array.from(full);
  if (chars.length <= max) return full;
  return chars.slice(0, max).join("") + "\n… (" + NUMBER_FORMAT.format(chars.length - max) + " caractères de plus)";
}

const clockTime = (seconds) => (seconds ? CLOCK_FORMAT.format(new Date(seconds * 1000)) : "");

function formatDuration(seconds) {
  if (!(seconds > 0)) return "";
  const whole = Math.round(seconds);
  if (whole < 60) return whole + " s";
  return Math.floor(whole / 60) + " min " + String(whole % 60).padStart(2, "0") + " s";
}

const isDuplicateCall = (entry) =>
  entry.isError && DUPLICATE_CALL_MARKERS.some((marker) => String(entry.result ?? "").includes(marker));

function newTurn(at) {
  const time = at || 0;
  return { startedAt: time, endedAt: time, lastAt: time, iterations: [], byCallId: new Map(), lastBubble: null };
}

function parseArguments(raw) {
  if (raw && typeof raw === "object") return raw;
  try {
    const parsed = JSON.parse(raw);
    return parsed && typeof parsed === "object" ? parsed : {};
  } catch (_error) {
    return {};
  }
}

function addModelIteration(turn, message) {
  const at = message.created_at || 0;
  const calls = Array.isArray(message.tool_calls) ? message.tool_calls : [];
  const iteration = {
    kind: "model",
    at,
    thinking: at - (turn.lastAt || 0),
    text: textOf(message.content).trim(),
    reasoning: String(message.reasoning_content ?? "").trim(),
    final: calls.length === 0,
    entries: [],
  };
  for (const call of calls) {
    const fn = (call && call.function) || {};
    const entry = { type: "call", name: fn.name || "outil", args: parseArguments(fn.arguments), at, result: null, isError: false, doneAt: 0 };
    if (call && call.id) turn.byCallId.set(call.id, entry);
    iteration.entries.push(entry);
  }
  turn.iterations.push(iteration);
  if (message.created_at) turn.lastAt = message.created_at;
}

function addToolResult(turn, message) {
  const entry = turn.byCallId.get(message.tool_call_id);
  if (entry) {
    entry.result = textOf(message.content);
    entry.isError = message.is_error === true;
    entry.doneAt = message.created_at || 0;
  }
  if (message.created_at) turn.lastAt = message.created_at;
}

function addApproval(turn, message) {
  const approval = { type: "approval", approved: message.approved === true, text: textOf(message.content), at: message.created_at || 0 };
  const last = turn.iterations[turn.iterations.length - 1];
  if (last && last.kind === "model") {
    last.entries.push(approval);
    return;
  }
  turn.iterations.push({ kind: "model", at: approval.at, thinking: 0, text: "", reasoning: "", final: false, entries: [approval] });
}

function addErrorIteration(turn, message) {
  turn.iterations.push({ kind: "error", at: message.created_at || 0, text: textOf(message.content) });
  if (message.created_at) turn.lastAt = message.created_at;
}

// A question whose answer needed no tool, approval or error gets no log.
function closeTurn(turn) {
  if (!turn) return;
  const worth = turn.iterations.some((it) => it.kind === "error" || it.entries.length > 0);
  if (!worth) return;
  (turn.lastBubble || chatLog).append(buildActionLog(turn));
}

function buildActionLog(turn) {
  const models = turn.iterations.filter((it) => it.kind === "model");
  const calls = models.flatMap((it) => it.entries.filter((entry) => entry.type === "call"));
  const errors =
    calls.filter((entry) => entry.isError && !isDuplicateCall(entry)).length +
    turn.iterations.filter((it) => it.kind === "error").length;
  let summary = "🧭 Cheminement : " + models.length + " itération(s), " + calls.length + " appel(s) d'outils";
  if (errors > 0) summary += ", " + errors + " erreur(s)";
  const duration = formatDuration(turn.endedAt - turn.startedAt);
  if (duration) summary += " · " + duration;

  const log = element("details", "action-log");
  log.append(element("summary", "", summary));
  const list = element("ol", "action-log-iterations");
  let n = 0;
  for (const iteration of turn.iterations) {
    if (iteration.kind === "error") {
      const item = element("li", "action-log-iteration action-log-error");
      item.append(
        element("div", "action-log-iteration-head", "⚠️ " + clockTime(iteration.at) + " · Erreur : " + shorten(iteration.text, 200)),
      );
      list.append(item);
    } else {
      list.append(modelIterationItem(iteration, ++n));
    }
  }
  log.append(list);
  return log;
}

function modelIterationItem(iteration, n) {
  const calls = iteration.entries.filter((entry) => entry.type === "call");
  let head = "Itération " + n + " · " + clockTime(iteration.at);
  const thinking = formatDuration(iteration.thinking);
  if (thinking) head += " · réflexion du modèle " + thinking;
  head += iteration.final
    ? " → réponse finale (" + NUMBER_FORMAT.format(charCount(iteration.text)) + " caractères)"
    : " → " + calls.length + " outil(s) demandé(s)";
  const item = element("li", "action-log-iteration");
  item.append(element("div", "action-log-iteration-head", head));
  if (iteration.reasoning) {
    const reasoning = element("details", "action-log-reasoning");
    reasoning.append(
      element("summary", "", "💭 Raisonnement du modèle (" + NUMBER_FORMAT.format(charCount(iteration.reasoning)) + " caractères)"),
      element("p", "", clip(iteration.reasoning, 8000)),
    );
    item.append(reasoning);
  }
  if (!iteration.final && iteration.text) {
    item.append(element("div", "action-log-intent", "💬 « " + shorten(iteration.text, 300) + " »"));
  }
  if (iteration.entries.length > 0) {
    const entries = element("ul", "action-log-list");
    for (const entry of iteration.entries) entries.append(entry.type === "approval" ? approvalItem(entry) : callItem(entry));
    item.append(entries);
  }
  return item;
}

function approvalItem(entry) {
  const item = element("li", entry.approved ? "action-log-ok" : "action-log-error");
  item.append(
    element("span", "action-log-time", clockTime(entry.at)),
    (entry.approved ? "✅ Autorisé" : "⛔ Refusé") + " : " + shorten(entry.text, 160),
  );
  return item;
}

function callItem(entry) {
  const duplicate = isDuplicateCall(entry);
  const item = element("li", duplicate ? "action-log-skip" : entry.isError ? "action-log-error" : "action-log-ok");
  const { icon, label, summary } = describeAction(entry.name, entry.args, entry.result ?? "");
  let status;
  if (entry.result === null) status = "⏳ sans résultat (tour interrompu)";
  else if (duplicate) status = "↺ déjà faite dans cette réponse : résultat précédent réutilisé";
  else if (entry.isError) status = "✗ " + shorten(entry.result, 120);
  else status = summary ? "→ " + summary : "✓";
  const details = element("details", "action-log-entry");
  details.append(
    element("summary", "", icon + " " + label + "  " + status),
    element(
      "pre",
      "",
      "Outil demandé : " + entry.name + "\nArguments : " + JSON.stringify(entry.args, null, 2) +
        "\n\nRésultat fourni au modèle :\n" + (entry.result === null ? "(aucun résultat enregistré)" : clip(entry.result, 4000)),
    ),
  );
  item.append(element("span", "action-log-time", clockTime(entry.doneAt || entry.at)), details);
  return item;
}

const PASSAGE_LINE = /^--- (.+) \((.+)\)(?: — pertinence (.+))? ---$/;

function documentSearchSummary(result) {
  const lines = result.split("\n").map((line) => PASSAGE_LINE.exec(line)).filter(Boolean);
  if (lines.length === 0) return shorten(result, 80);
  const [, name, location, score] = lines[0];
  return lines.length + " passage(s) — meilleur : " + name + ", " + location + (score ? " (" + score + ")" : "");
}

function webPageSummary(result) {
  const title = /^Titre : (.*)$/m.exec(result);
  if (!title) return shorten(result, 80);
  return "« " + shorten(title[1], 70) + " » — " + NUMBER_FORMAT.format(charCount(result)) + " caractères";
}

// Icon, label and summary of one tool call in the log.
function describeAction(name, args, result) {
  const path = String(args.path ?? args.source ?? "");
  const str = (value) => String(value ?? "");
  const charsRead = NUMBER_FORMAT.format(charCount(result)) + " caractères lus";
  const paths = Array.isArray(args.paths) ? args.paths : [];
  switch (name) {
    case "search_project_documents":
      return { icon: "🔎", label: "Recherche dans les documents : « " + shorten(args.query, 70) + " »", summary: documentSearchSummary(result) };
    case "update_plan": {
      const steps = Array.isArray(args.steps) ? args.steps : [];
      const closed = steps.filter((step) => step && (step.status === "done" || step.status === "skipped")).length;
      return {
        icon: "📋",
        label: "Avancement du workflow : " + closed + "/" + steps.length + " étape(s)",
        summary: shorten(result.split("\n")[0], 80),
      };
    }
    case "search_web": {
      const hits = result.split("\n").filter((line) => line.startsWith("- ")).length;
      return { icon: "🌐", label: "Recherche web : « " + shorten(args.query, 70) + " »", summary: hits ? hits + " résultat(s)" : shorten(result, 80) };
    }
    case "read_web_page":
      return {
        icon: "📄",
        label: "Lecture de la page " + shorten(args.url, 70) + (args.start != null ? " (à partir du caractère " + args.start + ")" : ""),
        summary: webPageSummary(result),
      };
    case "read_files_batch":
      return { icon: "📚", label: "Lecture de " + paths.length + " fichier(s) : " + shorten(paths.join(", "), 80), summary: charsRead };
    case "read_office_file":
    case "read_text_file":
    case "read_file":
      return { icon: "📄", label: "Lecture de " + path, summary: charsRead };
    case "read_multiple_files":
      return { icon: "📚", label: "Lecture de " + paths.length + " fichier(s)", summary: charsRead };
    case "list_directory":
    case "list_directory_with_sizes":
    case "directory_tree":
      return {
        icon: "📁",
        label: "Contenu du dossier " + (path || "."),
        summary: result.split("\n").filter((line) => line.trim()).length + " élément(s)",
      };
    case "search_files":
      return { icon: "🔍", label: "Recherche de fichiers « " + shorten(args.pattern, 50) + " » dans " + (path || "."), summary: shorten(result, 80) };
    case "get_file_info":
      return { icon: "ℹ️", label: "Informations sur " + path, summary: "" };
    case "write_office_file":
    case "write_file":
      return { icon: "✏️", label: "Écriture de " + path, summary: shorten(result, 80) };
    case "edit_file":
      return { icon: "✏️", label: "Modification de " + path, summary: shorten(result, 80) };
    case "create_directory":
      return { icon: "📁", label: "Création du dossier " + path, summary: shorten(result, 80) };
    case "move_file":
      return { icon: "↪️", label: "Déplacement de " + str(args.source) + " vers " + str(args.destination), summary: shorten(result, 80) };
    default:
      return { icon: "🔧", label: name + " " + shorten(JSON.stringify(args), 70), summary: shorten(result, 80) };
  }
}

// ---- Error bubbles and problem reports ----------------------------------------------------------
const bugReportOverlay = byId("bug-report-overlay");
const bugReportForm = byId("bug-report-form");
const bugReportError = byId("bug-report-error");
const bugReportComment = byId("bug-report-comment");
const bugReportShare = byId("bug-report-share");
const bugReportShareLabel = byId("bug-report-share-label");
const bugReportFeedback = byId("bug-report-feedback");
const bugReportSubmit = byId("bug-report-submit");
const bugReportCancel = byId("bug-report-cancel");

const BUG_EXCERPT_MESSAGES = 40;
const INDEX_FAILURE_LINES = 10;
let pendingBugReport = null;

function fillErrorBubble(bubble, text, { source, messageId } = {}) {
  const shown = String(text).replace(ERROR_PREFIX, "");
  const actions = element("div", "msg-actions");
  actions.append(createReportBugButton(shown, { source: source || "chat", messageId: messageId ?? null }));
  bubble.append(element("div", "msg-error-title", "⚠️ Un problème est survenu"), element("div", "msg-error-text", shown), actions);
}

function createReportBugButton(errorText, { source = "chat", messageId = null, details = null } = {}) {
  const button = actionButton("🐞 Signaler ce problème", "msg-action-button report-bug-button");
  button.setAttribute("aria-label", "Signaler ce problème à l'administrateur");
  button.addEventListener("click", () => openBugReport({ errorText, source, messageId, details, button }));
  return button;
}

function setReportableInlineError(el, message, source, details = null) {
  setInlineError(el, message);
  if (message) el.append(" ", createReportBugButton(message, { source, details }));
}

function openBugReport(report) {
  pendingBugReport = report;
  bugReportError.textContent = report.errorText;
  bugReportComment.value = "";
  bugReportComment.disabled = false;
  hide(bugReportFeedback);
  bugReportFeedback.className = "error-line";
  show(bugReportSubmit);
  bugReportSubmit.disabled = false;
  bugReportCancel.textContent = "Annuler";
  bugReportShare.checked = false;
  bugReportShareLabel.hidden = conversationMessages.length === 0;
  show(bugReportOverlay);
  bugReportComment.focus();
}

function closeBugReport() {
  pendingBugReport = null;
  hide(bugReportOverlay);
}

// The last messages as the administrator may read them: no images, no reasoning.
function bugExcerpt() {
  return conversationMessages.slice(-BUG_EXCERPT_MESSAGES).map((message) => {
    const item = { role: message.role, content: message.content == null ? "" : textOf(message.content) };
    for (const key of ["name", "tool_call_id", "is_error", "approved", "created_at"]) {
      if (message[key] !== undefined) item[key] = message[key];
    }
    if (Array.isArray(message.tool_calls)) {
      item.tool_calls = message.tool_calls.map((call) => ({
        name: call && call.function ? call.function.name : undefined,
        arguments: call && call.function ? call.function.arguments : undefined,
      }));
    }
    return item;
  });
}

async function sendBugReport() {
  const report = pendingBugReport;
  if (!report) return;
  bugReportSubmit.disabled = true;
  bugReportComment.disabled = true;
  hide(bugReportFeedback);
  const comment = bugReportComment.value.trim();
  try {
    const number = await invoke("report_bug", {
      error: report.errorText,
      comment: comment || null,
      source: report.source,
      messageId: report.messageId,
      details: report.details,
      excerpt: bugReportShare.checked ? bugExcerpt() : null,
    });
    bugReportFeedback.className = "bug-report-success";
    bugReportFeedback.textContent = "Merci ! Signalement n°" + number + " envoyé à l'administrateur.";
    show(bugReportFeedback);
    hide(bugReportSubmit);
    bugReportCancel.textContent = "Fermer";
    if (report.button) {
      report.button.textContent = "✓ Signalé (n°" + number + ")";
      report.button.disabled = true;
    }
  } catch (error) {
    if (handleAuthError(error)) {
      closeBugReport();
      return;
    }
    bugReportFeedback.className = "error-line";
    setInlineError(bugReportFeedback, "Le signalement n'a pas pu être envoyé : " + String(error));
    bugReportSubmit.disabled = false;
    bugReportComment.disabled = false;
  }
}

// The details of an indexing report: no file name leaves the workstation, only extensions.
function indexFailureDetails(failures) {
  if (!Array.isArray(failures) || failures.length === 0) return null;
  const lines = failures.slice(0, INDEX_FAILURE_LINES).map((failure) => {
    const text = String(failure);
    const cut = text.indexOf(" : ");
    const path = cut < 0 ? "" : text.slice(0, cut);
    let reason = cut < 0 ? text : text.slice(cut + 3);
    const name = path.split(/[\\/]/).pop();
    for (const secret of [path, name]) if (secret) reason = reason.split(secret).join("<fichier>");
    const dot = name.lastIndexOf(".");
    const extension = dot >= 0 ? name.slice(dot + 1).toLowerCase() : "(sans extension)";
    return extension + " — " + reason.slice(0, 300);
  });
  if (failures.length > INDEX_FAILURE_LINES) lines.push("… et " + (failures.length - INDEX_FAILURE_LINES) + " autre(s)");
  return { index_failures: lines.join(" ; ") };
}

bugReportForm.addEventListener("submit", (event) => {
  event.preventDefault();
  sendBugReport();
});
bugReportCancel.addEventListener("click", closeBugReport);
bugReportOverlay.addEventListener("click", (event) => {
  if (event.target === bugReportOverlay) closeBugReport();
});
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !bugReportOverlay.hidden) closeBugReport();
});

// ---- Images attached to a question --------------------------------------------------------------
const MAX_IMAGES_PER_MESSAGE = 4;
const IMAGE_MAX_SIDE = 1600;
const IMAGE_QUALITY = 0.85;
const IMAGE_TARGET_CHARS = 900000;
const IMAGE_SOURCE_MAX_BYTES = 30 * 1024 * 1024;
const IMAGE_ATTEMPTS = 4;
const PASTED_IMAGE_NAME = "Image collée";

const isImageFile = (file) => String((file && file.type) || "").startsWith("image/");

async function addImages(files, { pasted = false } = {}) {
  for (const file of [...files].filter(isImageFile)) {
    if (pendingImages.length >= MAX_IMAGES_PER_MESSAGE) {
      appendMessage("error", MAX_IMAGES_PER_MESSAGE + " images au plus par message : envoie les suivantes dans un autre message.");
      break;
    }
    const name = pasted || !file.name ? PASTED_IMAGE_NAME : file.name;
    if (file.size > IMAGE_SOURCE_MAX_BYTES) {
      appendMessage("error", "« " + name + " » est trop lourde (plus de 30 Mo).");
      continue;
    }
    const entry = { url: "", name, preparing: true };
    pendingImages.push(entry);
    renderImageTray();
    try {
      entry.url = await prepareImage(file, name);
      entry.preparing = false;
    } catch (error) {
      pendingImages = pendingImages.filter((other) => other !== entry);
      appendMessage("error", String(error));
    }
    renderImageTray();
  }
  if (!chatInput.disabled) chatInput.focus();
}

// A JPEG data URL on a white background, shrunk until it is small enough or the attempts run out.
async function prepareImage(file, name) {
  const address = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = address;
    try {
      await image.decode();
    } catch (_error) {
      throw "« " + (name || "image") + " » : format d’image non lu. Enregistre-la en JPG ou PNG puis réessaie.";
    }
    const longer = Math.max(image.naturalWidth, image.naturalHeight, 1);
    let side = IMAGE_MAX_SIDE;
    let quality = IMAGE_QUALITY;
    let url = "";
    for (let attempt = 0; attempt < IMAGE_ATTEMPTS; attempt++) {
      const scale = Math.min(1, side / longer);
      const canvas = document.createElement("canvas");
      canvas.width = Math.max(1, Math.round(image.naturalWidth * scale));
      canvas.height = Math.max(1, Math.round(image.naturalHeight * scale));
      const context = canvas.getContext("2d");
      context.fillStyle = "#ffffff";
      context.fillRect(0, 0, canvas.width, canvas.height);
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      url = canvas.toDataURL("image/jpeg", quality);
      if (url.length <= IMAGE_TARGET_CHARS) break;
      side = Math.round(side * 0.8);
      quality = Math.max(0.6, quality - 0.1);
    }
    return url;
  } finally {
    URL.revokeObjectURL(address);
  }
}

function clearPendingImages() {
  pendingImages = [];
  renderImageTray();
}

function renderImageTray() {
  const thumbs = pendingImages.map((entry) => {
    const thumb = element("div", "image-thumb" + (entry.preparing ? " preparing" : ""));
    if (entry.preparing) {
      thumb.append("…");
    } else {
      const img = element("img");
      img.src = entry.url;
      img.alt = entry.name;
      img.title = entry.name;
      thumb.append(img);
    }
    const remove = actionButton("✕", "image-remove");
    remove.title = "Retirer cette image";
    remove.setAttribute("aria-label", "Retirer " + entry.name);
    remove.addEventListener("click", () => {
      pendingImages = pendingImages.filter((other) => other !== entry);
      renderImageTray();
    });
    thumb.append(remove);
    return thumb;
  });
  imageTray.replaceChildren(...thumbs);
  imageTray.hidden = thumbs.length === 0;
}

function imageStrip(urls) {
  const strip = element("div", "msg-images");
  for (const url of urls) {
    const img = element("img");
    img.src = url;
    img.alt = "Image jointe";
    img.title = "Cliquer pour agrandir";
    img.addEventListener("click", () => img.classList.toggle("zoomed"));
    strip.append(img);
  }
  return strip;
}

imageButton.addEventListener("click", () => imageInput.click());
imageInput.addEventListener("change", () => {
  const files = [...imageInput.files];
  imageInput.value = "";
  addImages(files);
});

chatInput.addEventListener("paste", (event) => {
  const data = event.clipboardData;
  if (!data || data.types.includes("text/plain")) return;
  const files = [...data.items].filter((item) => item.kind === "file" && item.type.startsWith("image/")).map((item) => item.getAsFile());
  if (files.length === 0) return;
  event.preventDefault();
  addImages(files.filter(Boolean), { pasted: true });
});

const dragsImage = (event) =>
  !imageButton.disabled &&
  [...((event.dataTransfer && event.dataTransfer.items) || [])].some((item) => item.kind === "file" && item.type.startsWith("image/"));

for (const zone of [chatForm, chatLog]) {
  zone.addEventListener("dragover", (event) => {
    if (!dragsImage(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = "copy";
    chatForm.classList.add("image-over");
  });
  zone.addEventListener("dragleave", () => chatForm.classList.remove("image-over"));
  zone.addEventListener("drop", (event) => {
    chatForm.classList.remove("image-over");
    if (!dragsImage(event)) return;
    event.preventDefault();
    addImages(event.dataTransfer.files);
  });
}
// Anywhere else a dropped file would replace the page: the drag is refused there.
window.addEventListener("dragover", (event) => {
  if (event.defaultPrevented) return;
  event.preventDefault();
  if (event.dataTransfer) event.dataTransfer.dropEffect = "none";
});
window.addEventListener("drop", (event) => event.preventDefault());

// ---- Neighbours drawn by their own code ---------------------------------------------------------
function setPendingWorkflow(workflow) {
  pendingWorkflow = workflow;
}

function workflowAllowed(_workflow) {
  return true;
}

function closeWorkflowMenu() {
  hide(workflowMenu);
}

// Workflow launch, plan panel and stop line.
function workflowMessage(workflow, note) {
  return (workflow.content || "") + (note ? "\n\n" + note : "");
}

function workflowFromContent(content) {
  return content;
}

function appendWorkflowLaunch(title, note, _workflowText) {
  return appendMessage("user", "▶ " + title + (note ? "\n" + note : ""));
}

function appendWorkflowStopLine(message) {
  return appendMessage("user", textOf(message.content));
}

function startWorkflowPlan(_workflow) {}

function refreshWorkflowPanel() {}

function redrawWorkflowPanel() {}

function onPlanEvent(_plan) {}

function refreshProjectIndexStatus() {}

async function syncIndexingState() {}

function runIndexing(_options) {}

// ---- Collapsible sidebar ------------------------------------------------------------------------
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

function restoreSidebar() {
  let stored = null;
  try {
    stored = window.localStorage.getItem(SIDEBAR_COLLAPSED_KEY);
  } catch (error) {
    console.warn("stockage local :", String(error));
  }
  applySidebarCollapsed(stored === "1");
}

sidebarToggle.addEventListener("click", () => setSidebarCollapsed(!appScreen.classList.contains("sidebar-collapsed")));
document.addEventListener("keydown", (event) => {
  const command = event.ctrlKey || event.metaKey;
  if (!command || event.shiftKey || event.altKey || event.key.toLowerCase() !== "b" || appScreen.hidden) return;
  event.preventDefault();
  setSidebarCollapsed(!appScreen.classList.contains("sidebar-collapsed"));
});

// ---- Vault cards --------------------------------------------------------------------------------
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

function openVaultUnlock() {
  vaultUnlockForm.reset();
  vaultUnlockRemember.checked = true;
  hide(vaultUnlockError);
  showVaultCard("vault-unlock-form");
  vaultUnlockPass.focus();
}

function runMigration() {
  hide(vaultMigrateError);
  hide(vaultMigrateRetry);
  vaultMigrateProgress.textContent = "Préparation…";
  showVaultCard("vault-migrate-card");
}

// The one way into the application after a sign-in: the state of the account's key vault decides
// which card comes first, and the projects come only once the vault is open.
async function enterApp(result) {
  pendingLogin = result;
  let vault;
  try {
    vault = await invoke("vault_status", {});
  } catch (error) {
    if (!handleAuthError(error)) showLogin("Erreur : " + String(error));
    return;
  }
  const state = vault && vault.state;
  if (state === "setup") openVaultSetup();
  else if (state === "locked") openVaultUnlock();
  else if (vault && vault.migration_needed === true) runMigration();
  else await openApp(result);
}

// Runs `action` with `button` disabled; the button is enabled again in every outcome.
async function withDisabled(button, action) {
  button.disabled = true;
  try {
    await action();
  } finally {
    button.disabled = false;
  }
}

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

const COPY_LABEL_RESET_MS = 2000;

function showRecoveryCode(code) {
  vaultCode.textContent = String(code);
  vaultCodeNoted.checked = false;
  vaultCodeContinue.disabled = true;
  hide(vaultCodeError);
  showVaultCard("vault-code-card");
}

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
  enterApp(pendingLogin);
});

vaultUnlockForm.addEventListener("submit", (event) => {
  event.preventDefault();
  hide(vaultUnlockError);
  withDisabled(vaultUnlockSubmit, async () => {
    try {
      await invoke("vault_unlock", { passphrase: vaultUnlockPass.value, remember: vaultUnlockRemember.checked });
    } catch (error) {
      if (!handleAuthError(error)) setInlineError(vaultUnlockError, String(error));
      return;
    }
    vaultUnlockForm.reset();
    enterApp(pendingLogin);
  });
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

// ---- Entering the application -------------------------------------------------------------------
// Fills `accountInfo`; a failure keeps the previous record.
async function loadAccountInfo() {
  try {
    accountInfo = await invoke("get_account", {});
  } catch (error) {
    console.warn("get_account :", String(error));
  }
}

async function openApp(result) {
  hideVaultCards();
  loadAccountInfo();
  const username = result && result.username != null ? String(result.username) : "";
  currentUser.textContent = username;
  currentUser.title = "Connecté : " + username;
  activeSession = null;
  conversations = [];
  activeConversationId = null;
  renderActiveSessionHeader();
  chatLog.replaceChildren();
  showApp();
  await refreshSessions();
}

// ---- Enrolment ----------------------------------------------------------------------------------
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

// ---- Password sign-in ---------------------------------------------------------------------------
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
  let result;
  try {
    result = await invoke("login", { username, password });
  } catch (error) {
    setInlineError(loginError, "Échec de connexion : " + String(error));
    return;
  } finally {
    loginSubmit.disabled = false;
  }
  enterApp(result);
});

// ---- Portal sign-in -----------------------------------------------------------------------------
// The core opens the portal in the system browser and answers once the browser comes back, the
// user cancels, or its own deadline passes.
portalLoginButton.addEventListener("click", async () => {
  portalLoginButton.disabled = true;
  show(portalWaiting);
  hide(loginError);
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

// A portal account may have no e-mail address yet: ask for one once, unless put off in this run.
async function afterPortalLogin(result) {
  let account = null;
  try {
    account = await invoke("get_account", {});
  } catch (error) {
    console.warn("get_account :", String(error));
  }
  if (account && account.needs_email === true && account.mail_enabled === true && !emailLaterThisRun) {
    pendingLogin = result;
    showEmailForm(account.email || "");
    return;
  }
  enterApp(result);
}

// ---- E-mail address -----------------------------------------------------------------------------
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
  if (codeStep) enterApp(pendingLogin);
});

emailChange.addEventListener("click", () => {
  setEmailStep("address");
  emailAddress.focus();
});

emailLater.addEventListener("click", () => {
  emailLaterThisRun = true;
  enterApp(pendingLogin);
});

// ---- Settings -----------------------------------------------------------------------------------
const STORAGE_MODES = ["server", "local", "none"];

// The account's default storage mode for new projects; "server" when the account does not say.
function accountDefaultStorage() {
  const mode = accountInfo && accountInfo.encryption ? accountInfo.encryption.default_storage : null;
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
  settingsCurrentPassword.focus();
}

function closeSettings() {
  hide(settingsOverlay);
  settingsPasswordForm.reset();
}

byId("open-settings-button").addEventListener("click", openSettings);
byId("close-settings-button").addEventListener("click", closeSettings);
settingsOverlay.addEventListener("click", (event) => {
  if (!settingsCard.contains(event.target)) closeSettings();
});

const MIN_PASSWORD_LENGTH = 8;

// The first reason the page refuses a password change, or null.
function passwordChangeProblem(current, next, confirmation) {
  if (!current || !next || !confirmation) return "Remplis les trois champs.";
  if (Array.from(next).length < MIN_PASSWORD_LENGTH) return "Le nouveau mot de passe doit contenir au moins 8 caractères.";
  if (next !== confirmation) return "Le nouveau mot de passe et sa confirmation ne correspondent pas.";
  return null;
}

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

// ---- Logout -------------------------------------------------------------------------------------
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
  sessions = [];
  activeSession = null;
  conversations = [];
  activeConversationId = null;
  workflows = [];
  setPendingWorkflow(null);
  clearPendingImages();
  showLogin();
});

// ---- Tutorials ----------------------------------------------------------------------------------
async function openTutorials() {
  try {
    await invoke("open_tutorials");
  } catch (error) {
    console.warn("open_tutorials :", String(error));
  }
}

byId("open-tutorials-button").addEventListener("click", openTutorials);
byId("empty-state-tutorials").addEventListener("click", openTutorials);

// ---- Events -----------------------------------------------------------------------------------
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

// ---- Drawn once at load -------------------------------------------------------------------------
renderTypeCards(byId("wizard-type-cards"), chooseWizardKind);
renderTypeCards(byId("empty-state-type-cards"), (kind) => openWizard(kind));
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
