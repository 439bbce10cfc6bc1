// The page's only road to the core: named commands and events, taken from the global that the
// window puts into the page before any script runs, and the error texts that mean something to
// the page wherever they come from.

// The event module may be missing: the page then runs without live progress.
export let invoke = () => Promise.reject("interface du programme indisponible");
export let listen = null;

export function connectBridge(pageApi) {
  const api = pageApi || {};
  if (api.core && typeof api.core.invoke === "function") invoke = api.core.invoke;
  listen = api.event && typeof api.event.listen === "function" ? api.event.listen : null;
}

// Command failures are French texts; these substrings mean something to the page wherever
// they come from.
export const VAULT_LOCKED = "conversations verrouillées";

export const AUTH_ERROR_MARKER = "non authentifié";

export const ADVICE_MARKER = "tout le temps de réponse disponible";

export const DUPLICATE_CALL_MARKERS = [
  "a déjà été effectuée dans ce tour",
  "a déjà été lue à cette position dans ce tour",
];

export function isAuthError(error) {
  return String(error).includes(AUTH_ERROR_MARKER);
}
