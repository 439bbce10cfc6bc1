// Pure formatting shared by the page's views: amounts, durations, clock times, and lengths and
// cuts that count characters rather than UTF-16 units.

export const EURO_FORMAT = new Intl.NumberFormat("fr-FR", {
  style: "currency",
  currency: "EUR",
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

export function formatEuroCost(amount) {
  const value = Number(amount);
  return EURO_FORMAT.format(Number.isFinite(value) ? value : 0);
}

export const textOf = (content) => (typeof content === "string" ? content : content == null ? "" : JSON.stringify(content));

export const NUMBER_FORMAT = new Intl.NumberFormat("fr-FR");

export const CLOCK_FORMAT = new Intl.DateTimeFormat("fr-FR", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

// Lengths and cuts count characters, not UTF-16 units: a cut never splits an emoji in two.
export const charCount = (text) => {
  const full = String(text ?? "");
  const pairs = full.match(/[\uD800-\uDBFF][\uDC00-\uDFFF]/g);
  return full.length - (pairs ? pairs.length : 0);
};

export function shorten(text, max) {
  const flat = String(text ?? "").replace(/\s+/g, " ").trim();
  if (flat.length <= max) return flat;
  const chars = Array.from(flat);
  return chars.length > max ? chars.slice(0, max - 1).join("") + "…" : flat;
}

export function clip(text, max) {
  const full = String(text ?? "");
  if (full.length <= max) return full;
  const chars = Array.from(full);
  if (chars.length <= max) return full;
  return chars.slice(0, max).join("") + "\n… (" + NUMBER_FORMAT.format(chars.length - max) + " caractères de plus)";
}

export const clockTime = (seconds) => (seconds ? CLOCK_FORMAT.format(new Date(seconds * 1000)) : "");

export function formatDuration(seconds) {
  if (!(seconds > 0)) return "";
  const whole = Math.round(seconds);
  if (whole < 60) return whole + " s";
  return Math.floor(whole / 60) + " min " + String(whole % 60).padStart(2, "0") + " s";
}
