// The page's state, shared by its modules. The page keeps nothing else between calls: everything
// comes from the core on demand.
export const state = {
  sessions: [],
  activeSession: null,
  conversations: [],
  activeConversationId: null,
  workflows: [],
  pendingWorkflow: null,
  editingWorkflowId: null,
  viewingWorkflow: null,
  conversationMessages: [],
  lastWorkflowPanelState: null,
  pendingImages: [],
  turnRunning: false,
  portalMode: false,
  signInRunning: false, // a login or portal sign-in waits for its answer
  pendingLogin: null,
  emailLaterThisRun: false,
  accountInfo: null,
  sessionPendingDeletion: null,
};

// An expired sign-in: the projects and conversations shown belong to nobody any more.
export function forgetProjects() {
  state.sessions = [];
  state.activeSession = null;
  state.conversations = [];
  state.activeConversationId = null;
}

// Sign-out: nothing of the signed-out user stays in the page.
export function resetState() {
  forgetProjects();
  state.workflows = [];
  state.pendingWorkflow = null;
  state.pendingImages = [];
}

// Replaces the entry of `sessions` that has the same id as `session`.
export function replaceSession(session) {
  state.sessions = state.sessions.map((entry) => (entry.id === session.id ? session : entry));
}
