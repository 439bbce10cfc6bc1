// The new-project wizard: kind, folder, then name, model and storage.

import { invoke } from "./bridge.js";
import { renderConversation } from "./conversation_log.js";
import { runIndexing } from "./documents.js";
import { hide, setInlineError, show } from "./dom.js";
import { chatInput, chatLog, newSessionButton, newSessionError, projectWizardOverlay, wizardCloseButton, wizardCreateButton, wizardFolderBack, wizardFolderChosen, wizardFolderError, wizardFolderExplanation, wizardFolderNext, wizardModelError, wizardModelSelect, wizardNameBack, wizardNameError, wizardNameForm, wizardNameInput, wizardPickFolderButton, wizardStepFolder, wizardStepName, wizardStepType, wizardStorageSelect } from "./elements.js";
import { handleAuthError } from "./hooks.js";
import { DEFAULT_MODEL_ID, ensureModelsLoaded, populateModelOptions } from "./models.js";
import { FOLDER_EXPLANATIONS, kindInfo, renderActiveSessionHeader, renderSessionList } from "./projects.js";
import { accountDefaultStorage } from "./settings.js";
import { state } from "./state.js";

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

export function openWizard(kind) {
  hide(newSessionError);
  resetWizard();
  show(projectWizardOverlay);
  if (kind) chooseWizardKind(kind);
}

function closeWizard() {
  hide(projectWizardOverlay);
  resetWizard();
}

export function chooseWizardKind(kindId) {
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

export function initWizard() {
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
      state.sessions = [session, ...state.sessions.filter((entry) => entry.id !== session.id)];
      state.activeSession = session;
      state.conversations = [];
      state.activeConversationId = null;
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
}
