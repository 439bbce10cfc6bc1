// Small helpers for the page's elements: lookup, visibility (the hidden attribute and nothing
// else), inline message lines, new elements and buttons held disabled while their command runs.

export const byId = (id) => document.getElementById(id);

export function show(el) {
  if (el) el.hidden = false;
}

export function hide(el) {
  if (el) el.hidden = true;
}

export function setInlineError(el, message) {
  if (!el) return;
  if (message) {
    el.textContent = message;
    el.hidden = false;
    // A line that appears below the part of a scrolled dialog in view would go unseen.
    el.scrollIntoView({ block: "nearest", inline: "nearest" });
  } else {
    el.hidden = true;
  }
}

export function element(tag, className, text) {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

// A plain button (not a form's submit button).
export function actionButton(text, className = "msg-action-button") {
  const button = element("button", className, text);
  button.type = "button";
  return button;
}

// Runs `action` with `button` disabled; the button is enabled again in every outcome.
export async function withDisabled(button, action) {
  button.disabled = true;
  try {
    await action();
  } finally {
    button.disabled = false;
  }
}
