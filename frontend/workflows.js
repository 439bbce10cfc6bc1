// Workflows on the page: the "Mes workflows" dialog (list, description drafted by the model,
// editor with its preview, sharing inside the organisation), the composer's menu and chip, the
// launch bubble and stop line, and the plan panel that follows the running workflow.

import { invoke } from "./bridge.js";
import { byId, element, hide, show } from "./dom.js";
import { chatInput, chatLog, workflowButton, workflowMenu } from "./elements.js";
import { textOf } from "./format.js";
import { appendMessage, handleAuthError, renderConversation } from "./hooks.js";
import { renderMarkdown } from "./markdown.js";
import { state } from "./state.js";
import {
  PLAN_STATUSES,
  WORKFLOW_KINDS,
  WORKFLOW_TEMPLATE,
  defaultKindFor,
  panelSummary,
  sharingOffered,
  workflowAllowedIn,
  workflowKind,
  workflowMessage as launchMessage,
  workflowFromContent as launchText,
  workflowObjective,
  workflowState,
} from "./workflow_model.js";

export { workflowObjective };

const CONFIRM_MS = 4000;
const DEFAULT_PLACEHOLDER = "Écris ta demande… (Maj+Entrée pour aller à la ligne, Ctrl+V pour coller une image)";
const WORKFLOW_PLACEHOLDER = "Précisions pour ce workflow (facultatif), puis Entrée pour le lancer";

let el = {};
let workflowOrg = null;
let editingShared = false;
let previewShown = false;

// ---- operations other modules call -----------------------------------------------------------

export function setPendingWorkflow(workflow) {
  state.pendingWorkflow = workflow || null;
  if (!el.chip) return;
  if (state.pendingWorkflow) {
    el.chipTitle.textContent = state.pendingWorkflow.title;
    show(el.chip);
    chatInput.placeholder = WORKFLOW_PLACEHOLDER;
    chatInput.focus();
  } else {
    hide(el.chip);
    chatInput.placeholder = DEFAULT_PLACEHOLDER;
  }
}

export function workflowAllowed(workflow, projectKind = state.activeSession?.kind) {
  return Boolean(workflow) && workflowAllowedIn(workflow.kind, projectKind);
}

export function workflowMessage(workflow, note) {
  return launchMessage(workflow, note);
}

export function workflowFromContent(content) {
  return launchText(content);
}

// "Arrêter ce workflow" waits for the end of a turn, like the rest of the composer.
export function setWorkflowStopEnabled(enabled) {
  if (el.stop) el.stop.disabled = !enabled;
}

export function closeWorkflowMenu() {
  hide(workflowMenu);
  if (workflowButton) workflowButton.setAttribute("aria-expanded", "false");
}

export function appendWorkflowLaunch(title, note, workflowText) {
  const bubble = element("div", "msg msg-user");
  bubble.append(element("div", "workflow-launch", "▶ Workflow : " + title));
  if (note) bubble.append(element("div", "workflow-note", note));
  if (workflowText) {
    const folded = element("details", "workflow-body");
    folded.append(element("summary", "", "Voir le workflow"));
    folded.insertAdjacentHTML("beforeend", renderMarkdown(workflowText));
    bubble.append(folded);
  }
  chatLog.append(bubble);
  chatLog.scrollTop = chatLog.scrollHeight;
  return bubble;
}

export function appendWorkflowStop(text) {
  const line = element("div", "workflow-stop-line", "■ " + text);
  chatLog.append(line);
  return line;
}

export function appendWorkflowStopLine(message) {
  return appendWorkflowStop(textOf(message.content));
}

// The panel at launch: the title and objective, no steps yet.
export function startWorkflowPlan(workflow) {
  renderWorkflowPanel({ title: workflow.title, goal: workflowObjective(workflow.content || ""), steps: null, finished: false });
}

export function refreshWorkflowPanel() {
  renderWorkflowPanel(state.activeSession ? workflowState(state.conversationMessages) : null);
}

export function redrawWorkflowPanel() {
  renderWorkflowPanel(state.lastWorkflowPanelState);
}

export function onPlanEvent(plan) {
  if (plan && typeof plan === "object") renderWorkflowPanel(plan);
}

export function renderWorkflowPanel(tracked) {
  state.lastWorkflowPanelState = tracked || null;
  const panel = el.panel;
  if (!panel) return;
  const summary = tracked ? panelSummary(tracked, state.turnRunning) : null;
  if (!summary || !summary.shown) {
    hide(panel);
    return;
  }
  panel.classList.toggle("finished", summary.finished);
  el.panelTitle.textContent = tracked.title || "";
  el.panelProgress.textContent = summary.progress;
  el.panelBar.replaceChildren(...summary.steps.map((step) => element("span", step.status)));
  if (tracked.goal) {
    el.panelGoal.textContent = "Objectif : " + tracked.goal;
    show(el.panelGoal);
  } else hide(el.panelGoal);
  el.panelSteps.replaceChildren(
    ...summary.steps.map((step) => {
      const item = element("li", step.status, step.title);
      const status = PLAN_STATUSES[step.status];
      item.dataset.icon = status ? status.icon : "○";
      item.title = status ? status.label : step.status;
      return item;
    }),
  );
  el.panelEmpty.hidden = summary.steps.length > 0;
  el.stop.hidden = summary.finished;
  show(panel);
}

// ---- loading ---------------------------------------------------------------------------------

function reportListError(error) {
  if (!handleAuthError(error)) appendMessage("error", "Erreur : " + String(error));
}

async function loadWorkflows() {
  try {
    const list = await invoke("list_workflows", {});
    state.workflows = Array.isArray(list) ? list : [];
    workflowOrg = (await invoke("workflow_sharing_status", {})) || null;
  } catch (error) {
    if (!handleAuthError(error)) console.warn("list_workflows :", String(error));
  }
}

// ---- the list --------------------------------------------------------------------------------

function kindPill(kindId) {
  const kind = workflowKind(kindId);
  return element("span", "kind-pill " + kind.id, kind.label);
}

// A button that runs its action at the second click within CONFIRM_MS.
function twoClickButton(label, action, { holdDisabled }) {
  const button = element("button", "", label);
  button.type = "button";
  let timer = null;
  button.addEventListener("click", async () => {
    if (!button.classList.contains("armed")) {
      button.classList.add("armed");
      button.textContent = "Confirmer ?";
      timer = setTimeout(() => {
        button.classList.remove("armed");
        if (button.isConnected) button.textContent = label;
      }, CONFIRM_MS);
      return;
    }
    clearTimeout(timer);
    button.classList.remove("armed");
    button.textContent = label;
    if (holdDisabled) button.disabled = true;
    try {
      await action();
      await loadWorkflows();
      renderWorkflowsList();
    } catch (error) {
      if (holdDisabled) button.disabled = false;
      reportListError(error);
    }
  });
  return button;
}

function actionButton(label, action) {
  const button = element("button", "", label);
  button.type = "button";
  button.addEventListener("click", action);
  return button;
}

function forgetPendingIf(workflow) {
  if (state.pendingWorkflow && state.pendingWorkflow.id === workflow.id) setPendingWorkflow(null);
}

function deleteButton(workflow, holdDisabled) {
  return twoClickButton(
    "Supprimer",
    async () => {
      await invoke("delete_workflow", { workflowId: workflow.id });
      forgetPendingIf(workflow);
    },
    { holdDisabled },
  );
}

function renderWorkflowsList() {
  const offered = sharingOffered(workflowOrg);
  el.empty.hidden = state.workflows.length > 0;
  if (workflowOrg) {
    el.orgNote.textContent = offered
      ? "Tu peux partager un workflow avec les membres de « " +
        workflowOrg.name +
        " » : ils pourront le lancer, toi seul le modifieras. Il reste chiffré, la plateforme ne peut pas le lire."
      : "Les workflows partagés de « " +
        workflowOrg.name +
        " » apparaîtront ici dès la prochaine connexion d’un collègue (ton accès se prépare automatiquement, rien à faire).";
    show(el.orgNote);
  } else hide(el.orgNote);
  el.list.replaceChildren(...state.workflows.map((workflow) => workflowItem(workflow, offered)));
}

function workflowItem(workflow, offered) {
  const item = element("li", "workflow-item");
  item.dataset.id = workflow.id;
  const title = element("span", "wtitle", workflow.title);
  title.title = workflow.title;
  const badges = element("span", "wbadges");
  const actions = element("span", "wactions");
  if (!workflow.shared) {
    badges.append(kindPill(workflow.kind));
    actions.append(actionButton("Ouvrir", () => openWorkflowEditor(workflow, "Modifier le workflow")));
    if (offered)
      actions.append(
        twoClickButton(
          "Partager",
          () => invoke("share_workflow", { workflowId: workflow.id, title: workflow.title, content: workflow.content }),
          { holdDisabled: true },
        ),
      );
    actions.append(deleteButton(workflow, false));
  } else {
    let pill = workflow.mine ? "Partagé" : "De " + (workflow.author ?? "");
    if (!workflow.mine && workflow.former_member) pill += " (ancien membre)";
    badges.append(element("span", "share-pill", pill), kindPill(workflow.kind));
    if (!workflow.unreadable) {
      if (workflow.mine) {
        actions.append(actionButton("Ouvrir", () => openWorkflowEditor(workflow, "Modifier le workflow partagé")));
        actions.append(
          twoClickButton(
            "Ne plus partager",
            () => invoke("unshare_workflow", { workflowId: workflow.id, title: workflow.title, content: workflow.content }),
            { holdDisabled: true },
          ),
        );
      } else {
        actions.append(
          actionButton("Voir", () =>
            openWorkflowEditor(workflow, "Workflow partagé par " + (workflow.author ?? ""), { readOnly: true }),
          ),
        );
        actions.append(actionButton("Dupliquer", () => duplicateWorkflow(workflow)));
      }
    }
    if (!workflow.mine && workflowOrg && workflowOrg.role === "admin")
      actions.append(
        twoClickButton("Retirer du partage", () => invoke("withdraw_workflow", { workflowId: workflow.id }), {
          holdDisabled: true,
        }),
      );
    if (workflow.mine) actions.append(deleteButton(workflow, true));
  }
  item.append(title, badges, actions);
  return item;
}

async function duplicateWorkflow(workflow) {
  try {
    const copy = await invoke("create_workflow", {
      title: workflow.title + " (copie)",
      kind: workflow.kind,
      content: workflow.content,
    });
    await loadWorkflows();
    renderWorkflowsList();
    openWorkflowEditor(copy, "Modifier le workflow");
  } catch (error) {
    if (state.viewingWorkflow) setWorkflowBusy(false, "Erreur : " + String(error), true);
    reportListError(error);
  }
}

// ---- dialog views ----------------------------------------------------------------------------

function showView(view) {
  for (const v of [el.listView, el.describeView, el.editView]) v.hidden = v !== view;
}

function setWorkflowBusy(busy, message = "", isError = false) {
  for (const b of [el.generate, el.revise, el.save, el.writeMyself]) b.disabled = busy;
  for (const line of [el.describeError, el.editError]) {
    if (!message) {
      hide(line);
      continue;
    }
    line.textContent = message;
    line.className = isError ? "error-line" : "status-line";
    show(line);
  }
}

function dialogError(error) {
  if (!handleAuthError(error)) setWorkflowBusy(false, "Erreur : " + String(error), true);
}

function autoGrow(textarea) {
  textarea.style.height = "auto";
  textarea.style.height = textarea.scrollHeight + (textarea.offsetHeight - textarea.clientHeight) + "px";
}

function selectTab(preview) {
  previewShown = preview;
  el.tabText.classList.toggle("active", !preview);
  el.tabPreview.classList.toggle("active", preview);
  el.content.hidden = preview;
  el.preview.hidden = !preview;
  if (preview) el.preview.innerHTML = renderMarkdown(el.content.value || "*(vide)*");
  else autoGrow(el.content);
}

function openWorkflowEditor(workflow, heading, { readOnly = false } = {}) {
  state.editingWorkflowId = workflow && workflow.id ? workflow.id : null;
  state.viewingWorkflow = readOnly ? workflow : null;
  editingShared = Boolean(workflow && workflow.shared);
  el.title.value = workflow ? workflow.title || "" : "";
  el.kind.value = workflowKind(workflow ? workflow.kind : "").id;
  el.content.value = workflow ? workflow.content || "" : "";
  el.instruction.value = "";
  el.editHeading.textContent = heading;
  el.title.readOnly = readOnly;
  el.content.readOnly = readOnly;
  el.kind.disabled = readOnly;
  el.save.hidden = readOnly;
  el.ai.hidden = readOnly;
  el.duplicate.hidden = !readOnly;
  setWorkflowBusy(false);
  showView(el.editView);
  show(el.overlay);
  selectTab(readOnly);
}

function chosenKind() {
  const checked = el.kindOptions.querySelector("input[name='workflow-kind']:checked");
  return checked ? checked.value : WORKFLOW_KINDS[0].id;
}

function openDescribeView() {
  state.editingWorkflowId = null;
  el.description.value = "";
  setWorkflowBusy(false);
  const kind = defaultKindFor(state.activeSession ? state.activeSession.kind : null);
  for (const input of el.kindOptions.querySelectorAll("input")) input.checked = input.value === kind;
  showView(el.describeView);
}

async function generateFromDescription() {
  const description = el.description.value.trim();
  if (!description) {
    setWorkflowBusy(false, "Décris ce que l’assistant doit faire.", true);
    return;
  }
  const kind = chosenKind();
  setWorkflowBusy(true, "Rédaction du workflow par l’IA… (quelques secondes)");
  try {
    const draft = await invoke("draft_workflow", { kind, description, title: null, content: null, instruction: null });
    openWorkflowEditor({ title: draft?.title ?? "", kind, content: draft?.content ?? "" }, "Nouveau workflow — à relire");
  } catch (error) {
    dialogError(error);
  }
}

async function reviseWithModel() {
  const instruction = el.instruction.value.trim();
  if (!instruction) {
    setWorkflowBusy(false, "Indique la modification souhaitée.", true);
    el.instruction.focus();
    return;
  }
  setWorkflowBusy(true, "Modification par l’IA…");
  try {
    const draft = await invoke("draft_workflow", {
      kind: el.kind.value,
      description: null,
      title: el.title.value.trim() || null,
      content: el.content.value,
      instruction,
    });
    el.content.value = draft?.content ?? el.content.value;
    if (!el.title.value.trim() && draft?.title) el.title.value = draft.title;
    el.instruction.value = "";
    setWorkflowBusy(false, "Workflow modifié : relis-le puis enregistre.");
    selectTab(previewShown);
  } catch (error) {
    dialogError(error);
  }
}

async function saveWorkflow() {
  // A colleague's workflow is shown read-only with "Enregistrer" hidden, but Enter in one of its
  // fields still submits the form: only its author may save it.
  if (state.viewingWorkflow) return;
  const title = el.title.value.trim();
  const content = el.content.value;
  if (!title || !content.trim()) {
    setWorkflowBusy(false, "Le nom et le texte du workflow sont obligatoires.", true);
    return;
  }
  setWorkflowBusy(true, "Enregistrement…");
  try {
    if (state.editingWorkflowId)
      await invoke("update_workflow", {
        workflowId: state.editingWorkflowId,
        title,
        kind: el.kind.value,
        content,
        shared: editingShared,
      });
    else await invoke("create_workflow", { title, kind: el.kind.value, content });
    await loadWorkflows();
    setWorkflowBusy(false);
    renderWorkflowsList();
    showView(el.listView);
  } catch (error) {
    dialogError(error);
  }
}

async function openWorkflowsDialog() {
  closeWorkflowMenu();
  await loadWorkflows();
  renderWorkflowsList();
  showView(el.listView);
  show(el.overlay);
}

// ---- the composer's menu ---------------------------------------------------------------------

function renderWorkflowMenu() {
  const items = [];
  if (state.workflows.length === 0) items.push(element("p", "hint", "Tu n’as pas encore de workflow."));
  for (const workflow of state.workflows) {
    if (workflow.unreadable) continue;
    const item = element("button", "workflow-menu-item");
    item.type = "button";
    item.setAttribute("role", "menuitem");
    item.append(element("span", "", workflow.title));
    if (workflow.shared && !workflow.mine) item.append(element("small", "status-line", " · " + (workflow.author ?? "")));
    item.append(kindPill(workflow.kind));
    if (workflowAllowed(workflow)) {
      item.title = workflow.title;
      item.addEventListener("click", () => {
        setPendingWorkflow(workflow);
        closeWorkflowMenu();
      });
    } else {
      const kind = workflowKind(workflow.kind);
      item.disabled = true;
      item.title = "Workflow de type " + kind.label + " : " + kind.where;
    }
    items.push(item);
  }
  const manage = element("button", "workflow-menu-item workflow-menu-manage", "Gérer mes workflows…");
  manage.type = "button";
  manage.setAttribute("role", "menuitem");
  manage.addEventListener("click", openWorkflowsDialog);
  items.push(manage);
  workflowMenu.replaceChildren(...items);
}

async function toggleWorkflowMenu() {
  if (!workflowMenu.hidden) {
    closeWorkflowMenu();
    return;
  }
  await loadWorkflows();
  renderWorkflowMenu();
  show(workflowMenu);
  workflowButton.setAttribute("aria-expanded", "true");
}

// ---- stop ------------------------------------------------------------------------------------

async function stopTrackedWorkflow() {
  const tracked = state.activeSession ? workflowState(state.conversationMessages) : null;
  if (!tracked) return;
  el.stop.disabled = true;
  try {
    const conversation = await invoke("stop_workflow", { title: tracked.title });
    chatLog.replaceChildren();
    renderConversation(Array.isArray(conversation) ? conversation : []);
  } catch (error) {
    reportListError(error);
  } finally {
    el.stop.disabled = state.turnRunning;
  }
}

// ---- wiring ----------------------------------------------------------------------------------

function renderKindChoices() {
  el.kindOptions.replaceChildren(
    ...WORKFLOW_KINDS.map((kind) => {
      const label = element("label", "workflow-kind-option");
      const input = element("input");
      input.type = "radio";
      input.name = "workflow-kind";
      input.value = kind.id;
      label.append(input, element("strong", "", kind.label), element("small", "", kind.where));
      return label;
    }),
  );
  el.kind.replaceChildren(
    ...WORKFLOW_KINDS.map((kind) => {
      const option = element("option", "", kind.label);
      option.value = kind.id;
      return option;
    }),
  );
}

export function initWorkflows() {
  const ids = {
    overlay: "workflows-overlay",
    listView: "workflows-list-view",
    close: "workflows-close",
    orgNote: "workflows-org-note",
    list: "workflows-list",
    empty: "workflows-empty",
    newButton: "workflow-new",
    describeView: "workflow-describe-view",
    description: "workflow-description",
    kindOptions: "workflow-kind-options",
    describeError: "workflow-describe-error",
    generate: "workflow-generate",
    writeMyself: "workflow-write-myself",
    describeBack: "workflow-describe-back",
    editView: "workflow-edit-view",
    editHeading: "workflow-edit-heading",
    title: "workflow-title",
    kind: "workflow-kind",
    tabText: "workflow-tab-text",
    tabPreview: "workflow-tab-preview",
    content: "workflow-content",
    preview: "workflow-preview",
    ai: "workflow-ai",
    instruction: "workflow-instruction",
    revise: "workflow-revise",
    editError: "workflow-edit-error",
    save: "workflow-save",
    duplicate: "workflow-duplicate",
    editCancel: "workflow-edit-cancel",
    openButton: "open-workflows-button",
    chip: "workflow-chip",
    chipTitle: "workflow-chip-title",
    chipClear: "workflow-chip-clear",
    panel: "workflow-panel",
    panelTitle: "workflow-panel-title",
    panelBar: "workflow-panel-bar",
    panelProgress: "workflow-panel-progress",
    panelGoal: "workflow-panel-goal",
    panelSteps: "workflow-panel-steps",
    panelEmpty: "workflow-panel-empty",
    stop: "workflow-stop",
  };
  el = Object.fromEntries(Object.entries(ids).map(([key, id]) => [key, byId(id)]));
  renderKindChoices();

  el.openButton.addEventListener("click", openWorkflowsDialog);
  el.close.addEventListener("click", () => hide(el.overlay));
  el.overlay.addEventListener("click", (event) => {
    if (event.target === el.overlay) hide(el.overlay);
  });
  el.newButton.addEventListener("click", openDescribeView);
  el.describeView.addEventListener("submit", (event) => {
    event.preventDefault();
    generateFromDescription();
  });
  el.writeMyself.addEventListener("click", () => {
    openWorkflowEditor({ title: "", kind: chosenKind(), content: WORKFLOW_TEMPLATE }, "Nouveau workflow");
    el.title.focus();
  });
  el.describeBack.addEventListener("click", () => {
    renderWorkflowsList();
    showView(el.listView);
  });
  el.tabText.addEventListener("click", () => selectTab(false));
  el.tabPreview.addEventListener("click", () => selectTab(true));
  el.content.addEventListener("input", () => autoGrow(el.content));
  el.revise.addEventListener("click", reviseWithModel);
  el.instruction.addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing) return;
    event.preventDefault();
    reviseWithModel();
  });
  el.editView.addEventListener("submit", (event) => {
    event.preventDefault();
    saveWorkflow();
  });
  el.duplicate.addEventListener("click", () => {
    if (state.viewingWorkflow) duplicateWorkflow(state.viewingWorkflow);
  });
  el.editCancel.addEventListener("click", () => {
    renderWorkflowsList();
    showView(el.listView);
  });

  workflowButton.setAttribute("aria-expanded", "false");
  workflowButton.addEventListener("click", toggleWorkflowMenu);
  el.chipClear.addEventListener("click", () => setPendingWorkflow(null));
  document.addEventListener("click", (event) => {
    if (workflowMenu.hidden) return;
    if (workflowMenu.contains(event.target) || workflowButton.contains(event.target)) return;
    closeWorkflowMenu();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !workflowMenu.hidden) closeWorkflowMenu();
  });
  el.stop.addEventListener("click", stopTrackedWorkflow);
}
