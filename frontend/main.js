// The page's entry module, loaded by the document after the classic scripts: it connects the
// bridge, finds the elements, wires every view, subscribes to the core's events and starts the
// sign-in. The other modules do nothing until called from here.
import { connectBridge, listen } from "./bridge.js";
import { initBugReport } from "./bug_report.js";
import { initDocuments, onIndexFinished, onIndexProgress } from "./documents.js";
import { byId } from "./dom.js";
import { findElements } from "./elements.js";
import { initImages } from "./images.js";
import { loadMathAfterPage } from "./math_loader.js";
import { initModels } from "./models.js";
import { initPrivacy } from "./privacy.js";
import { initProjects, onHistorySettled, renderTypeCards, restoreSidebar } from "./projects.js";
import { initSettings } from "./settings.js";
import { init, initSignin } from "./signin.js";
import { initTurn, onAgentProgress } from "./turn.js";
import { initVault, refreshForgetDevice } from "./vault.js";
import { chooseWizardKind, initWizard, openWizard } from "./wizard.js";
import { initWorkflows } from "./workflows.js";

function subscribe(name, handler) {
  Promise.resolve(listen(name, handler)).catch((error) =>
    console.warn("abonnement à " + name + " :", String(error)),
  );
}

loadMathAfterPage();
connectBridge(window.__ORVEL__);
findElements();
initProjects();
initModels();
initWizard();
initTurn();
initBugReport();
initImages();
initDocuments();
initVault();
initSignin();
initSettings();
initPrivacy();
initWorkflows();

if (listen) {
  subscribe("agent-progress", onAgentProgress);
  subscribe("index-progress", onIndexProgress);
  subscribe("index-finished", onIndexFinished);
  subscribe("history-settled", onHistorySettled);
}

renderTypeCards(byId("wizard-type-cards"), chooseWizardKind);
renderTypeCards(byId("empty-state-type-cards"), (kind) => openWizard(kind));
restoreSidebar();

init();
refreshForgetDevice();
