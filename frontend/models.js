// The model catalogue, fetched once per run, and the open project's model choice.

import { invoke } from "./bridge.js";
import { element, hide, setInlineError } from "./dom.js";
import { activeSessionModelError, activeSessionModelSelect } from "./elements.js";
import { handleAuthError, updateActiveSessionCostDisplay } from "./hooks.js";
import { replaceSession, state } from "./state.js";

// Fetched once per run while it succeeds; the wizard and the header share the list and the call.
export const DEFAULT_MODEL_ID = "deepseek-v4.1-flash";

let cachedModels = null;

let modelsLoadPromise = null;

export function ensureModelsLoaded() {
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

export function populateModelOptions(select, models, selectedId) {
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

export async function updateActiveSessionModelSelect() {
  if (state.activeSession === null) return;
  const sessionId = state.activeSession.id;
  const stillOpen = () => state.activeSession !== null && state.activeSession.id === sessionId;
  activeSessionModelSelect.disabled = true;
  try {
    const models = await ensureModelsLoaded();
    if (!stillOpen()) return;
    populateModelOptions(activeSessionModelSelect, models, state.activeSession.model);
    hide(activeSessionModelError);
  } catch (error) {
    if (!stillOpen()) return;
    populateModelOptions(activeSessionModelSelect, [], state.activeSession.model || DEFAULT_MODEL_ID);
    if (!handleAuthError(error)) {
      setInlineError(activeSessionModelError, "Catalogue de modèles indisponible pour le moment.");
    }
  }
  if (stillOpen()) activeSessionModelSelect.disabled = false;
}

export function initModels() {
  activeSessionModelSelect.addEventListener("change", async () => {
    const chosen = activeSessionModelSelect.value;
    if (state.activeSession === null || !chosen || chosen === state.activeSession.model) return;
    const sessionId = state.activeSession.id;
    const stillOpen = () => state.activeSession !== null && state.activeSession.id === sessionId;
    activeSessionModelSelect.disabled = true;
    hide(activeSessionModelError);
    try {
      const session = await invoke("set_session_model", { sessionId, model: chosen });
      if (!stillOpen()) return;
      state.activeSession = session;
      replaceSession(session);
      updateActiveSessionCostDisplay();
    } catch (error) {
      if (stillOpen()) activeSessionModelSelect.value = state.activeSession.model;
      if (!handleAuthError(error) && stillOpen()) {
        setInlineError(activeSessionModelError, "Erreur : " + String(error));
      }
    }
    if (stillOpen()) activeSessionModelSelect.disabled = false;
  });
}
