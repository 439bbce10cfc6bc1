// The project's documents: the header row (state of the index, documents still to index, stop),
// the sidebar indicator that follows the one indexing of the application, and the dialog that
// lists the folder's documents with their state and whether the assistant may consult them.

import { invoke } from "./bridge.js";
import { indexFailureDetails, setReportableInlineError } from "./bug_report.js";
import { byId, element, hide, setInlineError, show } from "./dom.js";
import { handleAuthError, refreshSessions } from "./hooks.js";
import { state } from "./state.js";

export const FILE_STATUS = [
  { status: "indexed", label: "Indexé", chip: "indexed" },
  { status: "pending", label: "À indexer", chip: "pending" },
  { status: "outdated", label: "Modifié depuis", chip: "outdated" },
  { status: "failed", label: "Échec", chip: "failed" },
  { status: "empty", label: "Aucun texte", chip: "empty" },
  { status: "excluded", label: "Exclu", chip: "excluded" },
];
const TO_INDEX = new Set(["pending", "outdated", "failed"]);
const STOP_TOOLTIP = "Arrêter l'indexation (le document en cours sera repris la prochaine fois)";
const AUTOMATIC_DETAIL = "Indexation automatique des documents du dossier…";

let projectFiles = [];
let indexingState = null;
let indexingRunLocal = false;
const el = {};

// ---- pure helpers ----------------------------------------------------------------------------

export function statusOf(file) {
  return FILE_STATUS.some((entry) => entry.status === file.status) ? file.status : "pending";
}

export function statusInfo(status) {
  return FILE_STATUS.find((entry) => entry.status === status) || FILE_STATUS[1];
}

export function formatFileSize(bytes) {
  const size = Number(bytes) || 0;
  if (size < 1024) return size + " o";
  if (size < 1024 * 1024) return Math.round(size / 1024) + " Ko";
  return (size / (1024 * 1024)).toLocaleString("fr-FR", { maximumFractionDigits: 1 }) + " Mo";
}

// "Terminé : 2 indexé(s), 2 déjà à jour, 1 sans texte."
export function indexSummary(report) {
  const failures = Array.isArray(report.failed) ? report.failed.length : 0;
  const parts = [(report.indexed - report.empty) + " indexé(s)"];
  if (report.skipped > 0) parts.push(report.skipped + " déjà à jour");
  if (failures > 0) parts.push(failures + " en échec");
  if (report.empty > 0) parts.push(report.empty + " sans texte");
  if (report.excluded > 0) parts.push(report.excluded + " exclu(s)");
  return (report.cancelled ? "Interrompu" : "Terminé") + " : " + parts.join(", ") + ".";
}

export function countsOf(files) {
  const excluded = files.filter((file) => statusOf(file) === "excluded").length;
  const indexed = files.filter((file) => statusOf(file) === "indexed").length;
  const toIndex = files.filter((file) => TO_INDEX.has(statusOf(file))).length;
  return { excluded, indexed, toIndex, consultable: files.length - excluded };
}

// ---- state of the open project -----------------------------------------------------------------

function openProject() {
  const session = state.activeSession;
  return session && session.working_dir ? session : null;
}

function projectName(id) {
  const session = state.sessions.find((candidate) => candidate.id === id);
  return session ? session.name : "un autre projet";
}

function indexingThisProject() {
  const project = openProject();
  return Boolean(indexingState && project && indexingState.session_id === project.id);
}

function progressText() {
  return indexingState && indexingState.total > 0 ? " : " + indexingState.done + "/" + indexingState.total : "…";
}

// ---- header and indicator ----------------------------------------------------------------------

export async function refreshProjectIndexStatus() {
  const project = openProject();
  if (!project) return;
  try {
    const files = await invoke("list_project_files", {});
    if (!state.activeSession || state.activeSession.id !== project.id) return;
    projectFiles = Array.isArray(files) ? files : [];
    renderProjectIndexHeader();
    if (!el.overlay.hidden) renderProjectFiles();
  } catch (error) {
    if (handleAuthError(error)) return;
    if (state.activeSession && state.activeSession.id === project.id)
      el.statusText.textContent = "État de l'index indisponible";
  }
}

function renderProjectIndexHeader() {
  if (!openProject()) return;
  if (indexingThisProject()) {
    renderIndexingIndicator();
    return;
  }
  hide(el.stopButton);
  const counts = countsOf(projectFiles);
  let text = "Aucun document indexable dans le dossier";
  if (projectFiles.length > 0) {
    text = counts.indexed + " sur " + counts.consultable + " indexé(s)";
    if (counts.excluded > 0) text += " · " + counts.excluded + " exclu(s)";
  }
  el.statusText.textContent = text;
  el.statusText.removeAttribute("data-tooltip");
  el.documentsButton.setAttribute("data-tooltip", text + " — voir les documents, choisir ceux que l'assistant peut consulter");
  if (counts.toIndex > 0) {
    el.updateButton.textContent = "↻ " + counts.toIndex + " à indexer";
    el.updateButton.setAttribute("data-tooltip", "Documents nouveaux, modifiés ou en échec depuis la dernière indexation");
    show(el.updateButton);
  } else {
    hide(el.updateButton);
  }
}

export function renderIndexingIndicator() {
  if (!indexingState) {
    hide(el.indicator);
    hide(el.stopButton);
    return;
  }
  if (!stopRequested()) {
    el.indicatorText.textContent = "📚 Indexation de « " + projectName(indexingState.session_id) + " »" + progressText();
  }
  el.indicator.setAttribute("data-tooltip", indexingState.detail || "");
  show(el.indicator);
  if (!indexingThisProject()) {
    hide(el.stopButton);
    return;
  }
  show(el.stopButton);
  hide(el.updateButton);
  el.statusText.textContent =
    "Indexation en cours" +
    (indexingState.total > 0 ? " : " + indexingState.done + "/" + indexingState.total + " document(s)" : "…") +
    " — vous pouvez continuer à discuter";
  el.statusText.setAttribute("data-tooltip", indexingState.detail || "");
  if (indexingState.detail) el.progress.textContent = indexingState.detail;
  if (!el.overlay.hidden) renderIndexButton();
}

// ---- events and recovery -----------------------------------------------------------------------

export function onIndexProgress(event) {
  const payload = (event && event.payload) || {};
  indexingState = {
    session_id: payload.session_id,
    done: Number(payload.done) || 0,
    total: Number(payload.total) || 0,
    detail: payload.detail || "",
  };
  renderIndexingIndicator();
}

export function onIndexFinished(event) {
  const payload = (event && event.payload) || {};
  if (indexingRunLocal || !indexingState || payload.session_id !== indexingState.session_id) return;
  finishIndexingUi();
}

export async function syncIndexingState() {
  try {
    const running = await invoke("indexing_status", {});
    if (running) {
      indexingState = {
        session_id: running.session_id,
        done: Number(running.done) || 0,
        total: Number(running.total) || 0,
        detail: running.current || "",
      };
    } else if (!indexingRunLocal && !stopRequested()) {
      // A stopped run is already gone from the core's slot while it finishes its file: the
      // page follows it until its "index-finished", which re-enables the stop buttons.
      indexingState = null;
    }
  } catch {
    // The indicator keeps what it showed.
  }
  renderIndexingIndicator();
}

function stopRequested() {
  return el.indicatorStop.disabled;
}

function finishIndexingUi() {
  const finished = indexingState ? indexingState.session_id : null;
  indexingState = null;
  el.stopButton.disabled = false;
  el.indicatorStop.disabled = false;
  renderIndexingIndicator();
  el.statusText.removeAttribute("data-tooltip");
  const project = openProject();
  if (project && project.id === finished) refreshProjectIndexStatus();
  refreshSessions();
}

// ---- starting and stopping ---------------------------------------------------------------------

export async function runIndexing(options = {}) {
  const project = openProject();
  if (!project) return;
  if (indexingState) {
    if (indexingState.session_id !== project.id) {
      setInlineError(
        el.headerError,
        "Une indexation est déjà en cours (« " + projectName(indexingState.session_id) + " ») : celle-ci pourra être lancée ensuite.",
      );
    }
    return;
  }
  const automatic = Boolean(options.auto || options.automatic);
  indexingState = { session_id: project.id, done: 0, total: 0, detail: automatic ? AUTOMATIC_DETAIL : "" };
  indexingRunLocal = true;
  hide(el.headerError);
  el.progress.textContent = "";
  renderIndexingIndicator();
  if (!el.overlay.hidden) renderProjectFiles();

  let summary = null;
  try {
    const report = await invoke("index_project_files", {});
    summary = indexSummary(report);
    const failures = Array.isArray(report.failed) ? report.failed : [];
    if (failures.length > 0 && isOpen(project.id)) {
      setReportableInlineError(
        el.headerError,
        failures.length + " document(s) n'ont pas pu être indexés — détail dans 📚 Documents du projet.",
        "index",
        indexFailureDetails(failures),
      );
    }
  } catch (error) {
    if (!handleAuthError(error) && isOpen(project.id))
      setReportableInlineError(el.headerError, "Erreur d'indexation : " + String(error), "index");
  } finally {
    indexingRunLocal = false;
    finishIndexingUi();
    if (summary && isOpen(project.id)) el.progress.textContent = summary;
  }
}

function isOpen(id) {
  return Boolean(state.activeSession && state.activeSession.id === id);
}

async function stopIndexing() {
  try {
    await invoke("cancel_indexing", {});
  } catch (error) {
    handleAuthError(error);
    return;
  }
  // The run may have ended while the request was on its way: nothing is left to wait for.
  if (!indexingState) return;
  el.stopButton.disabled = true;
  el.indicatorStop.disabled = true;
  el.indicatorText.textContent = "📚 Arrêt de l'indexation demandé…";
}

// ---- the dialog --------------------------------------------------------------------------------

function openProjectFiles() {
  if (!openProject()) return;
  el.filter.value = "";
  hide(el.filesError);
  show(el.overlay);
  renderProjectFiles();
  refreshProjectIndexStatus();
}

function closeProjectFiles() {
  hide(el.overlay);
}

function visibleFiles() {
  const filter = el.filter.value.trim().toLowerCase();
  return projectFiles.filter((file) => String(file.path).toLowerCase().includes(filter));
}

function renderSummary() {
  el.summary.replaceChildren();
  for (const entry of FILE_STATUS) {
    const count = projectFiles.filter((file) => statusOf(file) === entry.status).length;
    if (count === 0) continue;
    el.summary.append(element("span", "status-chip status-chip-" + entry.chip, count + " " + entry.label.toLowerCase()));
  }
}

function renderIndexButton() {
  const counts = countsOf(projectFiles);
  let label = counts.toIndex > 0 ? "Indexer " + counts.toIndex + " document(s)" : "Tout est à jour";
  if (indexingState) label = indexingThisProject() ? "Indexation en cours…" : "Une autre indexation est en cours";
  el.indexButton.textContent = label;
  el.indexButton.disabled = Boolean(indexingState) || counts.toIndex === 0;
}

function fileRow(file, locked) {
  const status = statusOf(file);
  const info = statusInfo(status);
  const excluded = status === "excluded";
  const row = element("div", "project-file" + (excluded ? " project-file-excluded" : ""));
  const box = element("input");
  box.type = "checkbox";
  box.checked = !excluded;
  box.disabled = locked;
  box.setAttribute("aria-label", "Consultable par l'assistant : " + file.path);
  box.addEventListener("click", (event) => event.stopPropagation());
  box.addEventListener("change", () => setFilesExcluded([file.path], !box.checked));

  const name = element("span", "project-file-name");
  const path = String(file.path);
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  if (cut >= 0) name.append(element("span", "project-file-folder", path.slice(0, cut + 1)));
  name.append(path.slice(cut + 1));

  const chip = element("span", "status-chip status-chip-" + info.chip, status === "indexed" ? "✓ " + info.label : info.label);
  if (status === "empty") chip.setAttribute("data-tooltip", "Aucun texte exploitable : document vide, ou scan dont l'OCR n'a rien reconnu.");

  const meta = [formatFileSize(file.size)];
  if (status === "indexed") meta.push((file.chunks || 0) + " passage(s)");
  if (file.mtime) meta.push("modifié le " + new Date(file.mtime * 1000).toLocaleDateString("fr-FR"));
  const details = element("div", "project-file-details");
  details.append(name, element("div", "project-file-meta", meta.join(" · ")));
  if (status === "failed" && file.error) details.append(element("div", "project-file-error", file.error));
  row.append(box, details, chip);
  if (!locked) row.addEventListener("click", () => box.click());
  return row;
}

function renderProjectFiles() {
  const locked = indexingThisProject();
  const visible = visibleFiles();
  renderSummary();
  el.list.replaceChildren(...visible.map((file) => fileRow(file, locked)));
  el.empty.hidden = projectFiles.length > 0;
  el.checkAll.disabled = locked || visible.length === 0;
  el.uncheckAll.disabled = locked || visible.length === 0;
  renderIndexButton();
}

async function setFilesExcluded(paths, excluded) {
  hide(el.filesError);
  try {
    for (const path of paths) await invoke("set_project_file_excluded", { path, excluded });
  } catch (error) {
    if (!handleAuthError(error)) setInlineError(el.filesError, "Erreur : " + String(error));
  }
  await refreshProjectIndexStatus();
}

// ---- wiring ------------------------------------------------------------------------------------

export function initDocuments() {
  Object.assign(el, {
    documentsButton: byId("index-project-button"),
    statusText: byId("project-index-status-text"),
    updateButton: byId("update-index-button"),
    stopButton: byId("stop-index-button"),
    headerError: byId("project-index-error"),
    indicator: byId("indexing-indicator"),
    indicatorText: byId("indexing-indicator-text"),
    indicatorStop: byId("indexing-indicator-stop"),
    overlay: byId("project-files-overlay"),
    closeButton: byId("close-project-files-button"),
    summary: byId("project-files-summary"),
    filter: byId("project-files-filter"),
    checkAll: byId("project-files-check-all"),
    uncheckAll: byId("project-files-uncheck-all"),
    list: byId("project-files-list"),
    empty: byId("project-files-empty"),
    filesError: byId("project-files-error"),
    progress: byId("project-files-progress"),
    indexButton: byId("project-files-index-button"),
  });
  el.stopButton.setAttribute("data-tooltip", STOP_TOOLTIP);
  el.indicatorStop.setAttribute("data-tooltip", STOP_TOOLTIP);
  el.documentsButton.addEventListener("click", openProjectFiles);
  el.updateButton.addEventListener("click", () => runIndexing());
  el.indexButton.addEventListener("click", () => runIndexing());
  el.stopButton.addEventListener("click", stopIndexing);
  el.indicatorStop.addEventListener("click", stopIndexing);
  el.closeButton.addEventListener("click", closeProjectFiles);
  el.overlay.addEventListener("click", (event) => {
    if (event.target === el.overlay) closeProjectFiles();
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && !el.overlay.hidden) closeProjectFiles();
  });
  el.filter.addEventListener("input", renderProjectFiles);
  el.checkAll.addEventListener("click", () =>
    setFilesExcluded(visibleFiles().filter((file) => statusOf(file) === "excluded").map((file) => file.path), false),
  );
  el.uncheckAll.addEventListener("click", () =>
    setFilesExcluded(visibleFiles().filter((file) => statusOf(file) !== "excluded").map((file) => file.path), true),
  );
}
