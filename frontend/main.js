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
// The plainest drawing of a stored conversation: one bubble per message with text.
function renderConversation(messages) {
  conversationMessages = Array.isArray(messages) ? messages : [];
  for (const message of conversationMessages) {
    if (message.role === "tool") continue;
    if (message.role === "approval") {
      appendMessage("assistant", (message.approved ? "Autorisé" : "Refusé") + " : " + (message.content || ""));
    } else if (message.content) {
      appendMessage(message.role, message.content, { messageId: message.id ?? null, feedback: message.feedback });
    }
  }
}

function appendMessage(role, text, _options = {}) {
  let drawing = role === "assistant" || role === "user" ? role : "error";
  if (drawing === "error" && String(text).includes(ADVICE_MARKER)) drawing = "advice";
  const bubble = element("div", "msg msg-" + drawing, String(text));
  chatLog.append(bubble);
  chatLog.scrollTop = chatLog.scrollHeight;
  return bubble;
}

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

function clearPendingImages() {
  pendingImages = [];
}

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
