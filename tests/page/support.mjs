// Shared helpers of the page tests: a page host with its own temporary home, and headless
// Chromium driven by playwright-core. Everything stays on 127.0.0.1.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const IDENTIFIER = "com.pelmar.orvel-desktopapp";

export const PAGE_HOST = process.env.ORVEL_PAGE_HOST_BIN;

// Screenshots go to the folder of this test file's run (run.sh puts it beside ctest's own
// temporary files), so that parallel runs never write over each other's pictures.
export function screenshotPath(name) {
  const folder = process.env.ORVEL_PAGE_SCREENSHOTS || join(tmpdir(), "orvel-page-screenshots");
  mkdirSync(folder, { recursive: true });
  return join(folder, name);
}

// Keeps a picture of the page as it is, then the same in the dark theme, for the views that only
// a live run fills (the theme goes back to light afterwards).
export async function screenshotBothThemes(page, path, options = {}) {
  await page.screenshot({ path: path + ".png", ...options });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.screenshot({ path: path + "-dark.png", ...options });
  await page.emulateMedia({ colorScheme: "light" });
}

function chromiumPath() {
  for (const candidate of [process.env.CHROMIUM, "/usr/lib/chromium/chromium", "/usr/bin/chromium"]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  throw new Error("chromium introuvable (apt-get install chromium)");
}

// The private Secret Service of scripts/keyring-session (scripts/run --demo uses it too).
const KEYRING_SESSION = fileURLToPath(new URL("../../scripts/keyring-session", import.meta.url));

// Starts the page host with a fresh HOME and XDG folders. `config` (an object) becomes
// config.json, written as the program writes it; `env` adds or overrides variables. With
// `keyring`, the host keeps the device key as the program does, in the Secret Service: a private
// one of its own, unlocked, that ends with the host.
export async function startPageHost({ config, env = {}, keyring = false } = {}) {
  if (!PAGE_HOST) throw new Error("ORVEL_PAGE_HOST_BIN is not set");
  const root = mkdtempSync(join(tmpdir(), "orvel-page-"));
  const configHome = join(root, "config");
  const configDir = join(configHome, IDENTIFIER);
  mkdirSync(configDir, { recursive: true });
  mkdirSync(join(root, "home"));
  mkdirSync(join(root, "data"));
  if (config) writeFileSync(join(configDir, "config.json"), JSON.stringify(config, null, 2));

  const childEnv = {
    PATH: process.env.PATH,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: configHome,
    XDG_DATA_HOME: join(root, "data"),
    // Nothing may leave the machine: every outside address points at a closed local port.
    AUTH_PROXY_URL: "https://127.0.0.1:9/",
    PYTHON_RUNTIME_BASE_URL: "http://127.0.0.1:9/",
    PYTHON: "/usr/bin/python3",
    ...env,
  };
  if (keyring) {
    childEnv.XDG_RUNTIME_DIR = join(root, "runtime");
    mkdirSync(childEnv.XDG_RUNTIME_DIR, { mode: 0o700 });
  }
  const [command, args] = keyring
    ? [KEYRING_SESSION, [PAGE_HOST, "--port", "0", "--system-credentials"]]
    : [PAGE_HOST, ["--port", "0"]];
  // A group of its own, so that stopping it stops the session's bus and keyring with it.
  const child = spawn(command, args, { env: childEnv, stdio: ["ignore", "pipe", "pipe"], detached: keyring });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));

  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("page host did not start:\n" + stderr)), 20000);
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const match = /^ORVEL_PAGE_HOST (http:\/\/127\.0\.0\.1:\d+\/)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`page host exited (${code}):\n${stderr}`));
    });
  });

  return {
    url,
    root,
    configDir,
    stderr: () => stderr,
    async post(path, body) {
      const response = await fetch(new URL(path, url), {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body ?? {}),
      });
      return { status: response.status, headers: response.headers, body: await response.json() };
    },
    async get(path) {
      const response = await fetch(new URL(path, url));
      return { status: response.status, headers: response.headers, text: await response.text() };
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        if (keyring) process.kill(-child.pid, "SIGTERM");
        else child.kill("SIGTERM");
        await exited;
      }
      rmSync(root, { recursive: true, force: true });
    },
    exitCode: () => child.exitCode,
  };
}

// Headless Chromium with its own profile folders.
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "orvel-chromium-"));
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    env: { ...process.env, XDG_CONFIG_HOME: profile, HOME: profile },
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// A new page that records console errors and uncaught exceptions.
export async function openPage(browser, url, { beforeLoad } = {}) {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 }, locale: "fr-FR" });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() !== "error") return;
    // A command that fails is answered with status 422; the browser reports it, the page does not.
    const relayed = /\/invoke\//.test(message.location().url || "");
    if (relayed && message.text().includes("status of 422")) return;
    problems.push("console: " + message.text());
  });
  page.on("pageerror", (error) => problems.push("exception: " + error.message));
  if (beforeLoad) await beforeLoad(page);
  await page.goto(url);
  return { page, context, problems };
}

export const FAKE_PLATFORM = process.env.ORVEL_FAKE_PLATFORM_BIN;

// Starts the fake platform (tests/peers) with its certificates in a temporary folder; `portal`
// and `needsEmail` choose its sign-in and alice's account; `demo` gives it the demonstration model
// of scripts/run --demo; `colleagues` are accounts (password "secret") in alice's organisation;
// `extraArgs` go to it as they are. `env` holds the AUTH_PROXY_* values that point the core at it.
export async function startFakePlatform({ portal = false, needsEmail = false, demo = false, colleagues = [], extraArgs = [] } = {}) {
  if (!FAKE_PLATFORM) throw new Error("ORVEL_FAKE_PLATFORM_BIN is not set");
  const dir = mkdtempSync(join(tmpdir(), "orvel-platform-"));
  const args = ["--port", "0", "--dir", dir];
  if (portal) args.push("--portal");
  if (needsEmail) args.push("--needs-email");
  if (demo) args.push("--demo");
  for (const name of colleagues) args.push("--colleague", name);
  args.push(...extraArgs);
  const child = spawn(FAKE_PLATFORM, args, { stdio: ["ignore", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));

  const env = await new Promise((resolve, reject) => {
    const found = {};
    const timer = setTimeout(() => reject(new Error("fake platform did not start:\n" + stderr)), 20000);
    const lines = createInterface({ input: child.stdout });
    lines.on("line", (line) => {
      const match = /^export (AUTH_PROXY_[A-Z]+)=(.*)$/.exec(line);
      if (!match) return;
      found[match[1]] = match[2];
      if (Object.keys(found).length === 4) {
        clearTimeout(timer);
        resolve(found);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`fake platform exited (${code}):\n${stderr}`));
    });
  });

  return {
    url: env.AUTH_PROXY_URL,
    env,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once("exit", resolve));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Copies the workstation certificate, its key and the CA of `platform` to the files named by
// `files` (AUTH_PROXY_CERT, AUTH_PROXY_KEY, AUTH_PROXY_CA), making their folders.
export function installCertificates(platform, files) {
  for (const name of ["AUTH_PROXY_CERT", "AUTH_PROXY_KEY", "AUTH_PROXY_CA"]) {
    mkdirSync(dirname(files[name]), { recursive: true });
    copyFileSync(platform.env[name], files[name]);
  }
}

// POST to the fake platform over mutual TLS, with the workstation certificate.
export function platformPost(platform, path, body) {
  const { AUTH_PROXY_URL, AUTH_PROXY_CERT, AUTH_PROXY_KEY, AUTH_PROXY_CA } = platform.env;
  return new Promise((resolve, reject) => {
    const req = request(
      new URL(path, AUTH_PROXY_URL),
      {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        cert: readFileSync(AUTH_PROXY_CERT),
        key: readFileSync(AUTH_PROXY_KEY),
        ca: readFileSync(AUTH_PROXY_CA),
      },
      (res) => {
        let text = "";
        res.on("data", (chunk) => (text += chunk));
        res.on("end", () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
      },
    );
    req.on("error", reject);
    req.end(JSON.stringify(body));
  });
}

// Answers of the fake platform's scripted model: a chat completion holding `message`, served
// after `delayMs`; `says` ends the turn with a text, `calls` asks for one tool call.
export const modelAnswer = (message, finishReason, delayMs = 0) => ({
  body: {
    id: "chatcmpl-page",
    object: "chat.completion",
    model: "modele-de-test",
    choices: [{ index: 0, message: { role: "assistant", ...message }, finish_reason: finishReason }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  },
  delay_ms: delayMs,
});
export const says = (content, delayMs) => modelAnswer({ content }, "stop", delayMs);
let callNumber = 0;
export const calls = (name, args, delayMs = 0) =>
  modelAnswer(
    {
      content: "",
      tool_calls: [{ id: "call_" + ++callNumber, type: "function", function: { name, arguments: JSON.stringify(args) } }],
    },
    "tool_calls",
    delayMs,
  );

// Queues the scripted model's next answers, one per request it receives.
export async function scriptModel(platform, answers) {
  const reply = await platformPost(platform, "/test/model-answers", answers);
  if (reply.status !== 200) throw new Error("the scripted model refused its answers: " + JSON.stringify(reply.body));
}

// Sends a question from the chat box, and waits until the turn it starts is over.
export async function ask(page, question) {
  await page.fill("#chat-input", question);
  await page.press("#chat-input", "Enter");
}
export const turnDone = (page) =>
  page.waitForFunction(() => !document.getElementById("chat-input").disabled, null, { timeout: 30000 });

// Holds the page's next call of `command` on its way to the core: `reached` resolves once it is
// held; `release()` lets it through to the core.
export async function holdCommand(page, command) {
  let reach;
  const reached = new Promise((resolve) => (reach = resolve));
  let release;
  const released = new Promise((resolve) => (release = resolve));
  const hold = async (route) => {
    reach();
    await released;
    await route.continue();
  };
  await page.route(new RegExp("/invoke/" + command + "$"), hold, { times: 1 });
  return { reached, release };
}

// Polls `probe` until it returns something other than undefined, null or false.
export async function eventually(probe, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== null && value !== false) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

// What a sign-in that never got through left on the card, for the failure's message.
function signInCardState(page) {
  return page.evaluate(() => {
    const shown = (id) => document.getElementById(id)?.checkVisibility() ?? null;
    const ids = ["login-form", "login-error", "enroll-form", "portal-login", "vault-setup-form", "vault-unlock-form", "app-screen"];
    return {
      shown: ids.filter(shown),
      error: document.getElementById("login-error").textContent,
      username: document.getElementById("login-username").value,
      passwordFilled: document.getElementById("login-password").value !== "",
      submitDisabled: document.getElementById("login-submit").disabled,
    };
  });
}

// Signs alice (or `username`) in and opens her vault: sets it up the first time (recovery code
// noted, the device key remembered when asked), unlocks it with the passphrase later, or finds it
// already open.
export async function signInWithVault(page, passphrase, { remember = false, username = "alice" } = {}) {
  await page.waitForSelector("#login-form", { state: "visible" });
  await page.fill("#login-username", username);
  await page.fill("#login-password", "secret");
  await page.click("#login-submit");
  try {
    await page.waitForSelector("#vault-setup-form:not([hidden]), #vault-unlock-form:not([hidden]), #app-screen:not([hidden])");
  } catch (error) {
    throw new Error(error.message + "\nsign-in card as it stands: " + JSON.stringify(await signInCardState(page)));
  }
  if (await page.isVisible("#vault-setup-form")) {
    await page.fill("#vault-setup-pass", passphrase);
    await page.fill("#vault-setup-confirm", passphrase);
    await page.setChecked("#vault-setup-remember", remember);
    await page.click("#vault-setup-submit");
    await page.waitForSelector("#vault-code-card", { state: "visible" });
    await page.check("#vault-code-noted");
    await page.click("#vault-code-continue");
  } else if (await page.isVisible("#vault-unlock-form")) {
    await page.fill("#vault-unlock-pass", passphrase);
    await page.click("#vault-unlock-submit");
  }
  await page.waitForSelector("#app-screen", { state: "visible" });
}

// Creates a read/write project named `name` on `folder` through the wizard (the folder picker
// answered by the page host) and waits until its chat box is ready.
export async function createFolderProject(page, host, folder, name) {
  await page.click("#new-session-button");
  await page.click('#wizard-type-cards .type-card[data-kind="read_write"]');
  await host.post("/test/dialog-answers", [folder]);
  await page.click("#wizard-pick-folder-button");
  await page.waitForFunction(() => !document.getElementById("wizard-folder-next").disabled);
  await page.click("#wizard-folder-next");
  await page.fill("#wizard-name-input", name);
  await page.click("#wizard-create-button");
  await page.waitForSelector("#project-wizard-overlay", { state: "hidden" });
  await page.waitForFunction(() => !document.getElementById("chat-input").disabled);
}

// Runs in the page: every error line the screen as it stands would show, with a text put in when
// it has none, and how its text reads against what lies behind it: its colour against the
// backgrounds of its ancestors, the translucent ones laid over those below. Gives
// [{id, ratio, colour, background}]; the lines are put back as they were.
export function errorLineContrasts() {
  const channels = (css) => {
    const [r, g, b, a = 1] = css.match(/[\d.]+/g).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => {
    const mix = (key) => top[key] * top.a + below[key] * (1 - top.a);
    return { r: mix("r"), g: mix("g"), b: mix("b"), a: 1 };
  };
  const behind = (el) => {
    const layers = [];
    for (let node = el; node; node = node.parentElement) {
      const colour = channels(getComputedStyle(node).backgroundColor);
      if (colour.a > 0) layers.push(colour);
      if (colour.a >= 1) break;
    }
    return layers.reduceRight((below, layer) => over(layer, below), { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const linear = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const css = ({ r, g, b }) => `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;
  const lines = [];
  for (const line of document.querySelectorAll(".error-line")) {
    const kept = { hidden: line.hidden, text: line.textContent };
    line.hidden = false;
    if (!line.textContent) line.textContent = "Erreur : le serveur ne répond pas.";
    if (line.checkVisibility()) {
      const background = behind(line);
      const colour = over(channels(getComputedStyle(line).color), background);
      const [light, dark] = [luminance(colour), luminance(background)].sort((a, b) => b - a);
      lines.push({ id: line.id, ratio: (light + 0.05) / (dark + 0.05), colour: css(colour), background: css(background) });
    }
    line.hidden = kept.hidden;
    line.textContent = kept.text;
  }
  return lines;
}

// Fails unless each error line of `lines` (errorLineContrasts) reads at 4.5:1 or better.
export function assertErrorLinesReadable(lines, what) {
  assert.ok(lines.length > 0, `${what}: no error line shown`);
  for (const line of lines) {
    assert.ok(line.ratio >= 4.5, `${what}: ${line.id || "an error line"} reads at ${line.ratio.toFixed(2)}:1 (${line.colour} on ${line.background})`);
  }
}

// Runs in the page: every text the screen as it stands shows, and how it reads against what lies
// behind it. A text is an element's own text (with a letter or a digit: an emoji's colour is its
// own) or the placeholder of an empty field. Its colour and the backgrounds of its ancestors are
// laid one over the other as the engine paints them: translucent colours over what lies below,
// and an element's opacity fading it, with all it holds, into what lies below it. Disabled
// controls are left out (nobody can act on them), so are texts kept for screen readers alone.
// Gives [{text, where, ratio, colour, background}].
export function textContrasts() {
  const channels = (css) => {
    const [r, g, b, a = 1] = (css.match(/[\d.]+/g) || ["0", "0", "0", "0"]).map(Number);
    return { r, g, b, a };
  };
  const over = (top, below) => {
    const mix = (key) => top[key] * top.a + below[key] * (1 - top.a);
    return { r: mix("r"), g: mix("g"), b: mix("b"), a: 1 };
  };
  const fade = (below, painted, opacity) => over({ ...painted, a: opacity }, below);
  // The colour of one pixel of `el`: the page's canvas, then each ancestor from the root down
  // (its background, its opacity over all it holds), then `top` (the text) when given.
  const canvas = channels(getComputedStyle(document.documentElement).backgroundColor);
  const pixel = (el, top) => {
    const chain = [];
    for (let node = el; node; node = node.parentElement) chain.unshift(node);
    const paint = (index, below) => {
      if (index === chain.length) return top ? over(top, below) : below;
      const style = getComputedStyle(chain[index]);
      const inside = paint(index + 1, over(channels(style.backgroundColor), below));
      return fade(below, inside, Number(style.opacity));
    };
    return paint(0, canvas.a > 0 ? over(canvas, { r: 255, g: 255, b: 255, a: 1 }) : { r: 255, g: 255, b: 255, a: 1 });
  };
  const luminance = ({ r, g, b }) => {
    const linear = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  };
  const css = ({ r, g, b }) => `rgb(${Math.round(r)}, ${Math.round(g)}, ${Math.round(b)})`;
  const where = (el) => {
    const name = el.id ? "#" + el.id : el.tagName.toLowerCase() + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : "");
    const parent = el.parentElement;
    return parent && !el.id ? (parent.id ? "#" + parent.id : parent.className && typeof parent.className === "string" ? "." + parent.className.trim().split(/\s+/)[0] : parent.tagName.toLowerCase()) + " > " + name : name;
  };
  const readable = /[\p{L}\p{N}]/u;
  const found = [];
  const measure = (el, text, colour) => {
    if (colour.a === 0) return; // a text made invisible on purpose (another shows in its place)
    const background = pixel(el);
    const shown = pixel(el, colour);
    const [light, dark] = [luminance(shown), luminance(background)].sort((a, b) => b - a);
    found.push({ text: text.trim().slice(0, 40), where: where(el), ratio: (light + 0.05) / (dark + 0.05), colour: css(shown), background: css(background) });
  };
  for (const el of document.body.querySelectorAll("*")) {
    if (["SCRIPT", "STYLE", "OPTION", "svg"].includes(el.tagName)) continue;
    if (!el.checkVisibility({ visibilityProperty: true })) continue;
    if (el.closest(".visually-hidden, .katex-mathml, :disabled")) continue;
    const box = el.getBoundingClientRect();
    if (box.width < 1 || box.height < 1) continue;
    const own = [...el.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE).map((node) => node.textContent).join("");
    if (readable.test(own)) measure(el, own, channels(getComputedStyle(el).color));
    const field = ["INPUT", "TEXTAREA"].includes(el.tagName) && !["checkbox", "radio", "file", "hidden"].includes(el.type);
    if (field && el.value === "" && readable.test(el.placeholder || "")) {
      measure(el, el.placeholder, channels(getComputedStyle(el, "::placeholder").color));
    }
    if (field && el.value !== "" && el.type !== "password") measure(el, el.value, channels(getComputedStyle(el).color));
    if (el.tagName === "SELECT" && el.selectedIndex >= 0) measure(el, el.options[el.selectedIndex].text, channels(getComputedStyle(el).color));
  }
  return found;
}

// Fails unless every text of `texts` (textContrasts) reads at 4.5:1 or better, naming those that
// do not.
export function assertTextsReadable(texts, what) {
  assert.ok(texts.length > 0, `${what}: no text shown`);
  const faint = texts.filter((text) => text.ratio < 4.5);
  assert.deepEqual(
    faint.map((t) => `« ${t.text} » (${t.where}) ${t.ratio.toFixed(2)}:1, ${t.colour} on ${t.background}`),
    [],
    `${what}: texts that read below 4.5:1`,
  );
}

// Runs in the page: the composer's visible tools whose row is not the first one's, and those
// whose text runs onto more than one line.
export function composerToolsOffRow() {
  const tools = [...document.querySelectorAll(".composer-toolbar > *")].filter(
    (el) => el.checkVisibility() && !el.classList.contains("composer-spacer"),
  );
  const middle = (el) => {
    const box = el.getBoundingClientRect();
    return box.top + box.height / 2;
  };
  const lines = (el) => {
    const tops = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const box of range.getClientRects()) {
        if (box.width > 0 && !tops.some((top) => Math.abs(top - box.top) < box.height / 2)) tops.push(box.top);
      }
    }
    return tops.length;
  };
  const name = (el) => el.id || el.textContent.trim();
  const row = middle(tools[0]);
  return [
    ...tools.filter((el) => Math.abs(middle(el) - row) > 4).map(name),
    ...tools.filter((el) => lines(el) > 1).map((el) => `${name(el)}: ${lines(el)} lines`),
  ];
}
