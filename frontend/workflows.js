// The workflow hooks that the conversation view and the turn call.

import { appendMessage } from "./conversation_log.js";
import { hide } from "./dom.js";
import { workflowMenu } from "./elements.js";
import { textOf } from "./format.js";
import { state } from "./state.js";

export function setPendingWorkflow(workflow) {
  state.pendingWorkflow = workflow;
}

export function workflowAllowed(_workflow) {
  return true;
}

export function closeWorkflowMenu() {
  hide(workflowMenu);
}

// Workflow launch, plan panel and stop line.
export function workflowMessage(workflow, note) {
  return (workflow.content || "") + (note ? "\n\n" + note : "");
}

export function workflowFromContent(content) {
  return content;
}

export function appendWorkflowLaunch(title, note, _workflowText) {
  return appendMessage("user", "▶ " + title + (note ? "\n" + note : ""));
}

export function appendWorkflowStopLine(message) {
  return appendMessage("user", textOf(message.content));
}

export function startWorkflowPlan(_workflow) {}

export function refreshWorkflowPanel() {}

export function redrawWorkflowPanel() {}

export function onPlanEvent(_plan) {}
