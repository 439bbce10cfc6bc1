// The page shell in headless Chromium against the real core (through the page host): start-up,
// the sign-in card, the bridge and its events.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startPageHost, screenshotPath } from "./support.mjs";

const SCREENSHOT = screenshotPath("signin.png");

let chromium;
before(async () => {
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
});

const isHidden = (page, id) => page.$eval("#" + id, (el) => el.hidden);

describe("an enrolled workstation", () => {
  let host;
  before(async () => {
    host = await startPageHost({ config: { last_username: "alice" } });
  });
  after(async () => {
    await host?.stop();
  });

  test("starts on the sign-in card with the version and the last user name", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.waitForFunction(() => document.getElementById("enrollment-status").textContent !== "");
      assert.equal(await page.textContent("#enrollment-status"), "Version 0.0.62.");
      await page.waitForFunction(() => document.getElementById("login-username").value !== "");
      assert.equal(await page.inputValue("#login-username"), "alice");

      assert.equal(await page.title(), "orvel-desktopapp — Client local");
      assert.equal(await isHidden(page, "login-screen"), false);
      assert.equal(await isHidden(page, "app-screen"), true);
      assert.equal(await page.isVisible("#app-screen"), false);
      assert.equal(await page.isVisible("#login-form"), true);
      assert.equal(await page.isVisible("#enroll-form"), false);
      assert.equal(await page.isVisible("#portal-login"), false);
      assert.equal(await page.isVisible("#reconfigure-button"), true);
      // No device key is remembered, so the line that offers to forget it stays hidden.
      assert.equal(await page.isVisible("#forget-device"), false);
      for (const id of ["delete-session-overlay", "project-files-overlay", "settings-overlay", "workflows-overlay",
        "bug-report-overlay", "project-wizard-overlay", "transparency-overlay"]) {
        assert.equal(await page.isVisible("#" + id), false, id);
      }
      // The user name is filled in, so the password field takes the focus.
      await page.waitForFunction(() => document.activeElement?.id === "login-password");

      // The two classic scripts ran before the module; KaTeX arrives once the page has loaded.
      assert.deepEqual(
        await page.evaluate(() => [typeof OrveTransparency, typeof OrveSources]),
        ["object", "object"],
      );
      await page.waitForFunction(() => typeof globalThis.katex?.render === "function");
      // KaTeX and its fonts come from the embedded assets.
      const rendered = await page.evaluate(async () => {
        const box = document.createElement("div");
        document.body.append(box);
        katex.render("\\frac{a}{b}", box);
        await document.fonts.ready;
        const font = await fetch("vendor/katex/fonts/KaTeX_Main-Regular.woff2");
        const html = box.querySelector(".katex") !== null;
        box.remove();
        return { html, font: font.status };
      });
      assert.deepEqual(rendered, { html: true, font: 200 });

      await page.screenshot({ path: SCREENSHOT });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("runs under its content security policy: only its own scripts, KaTeX's inline styles", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.waitForFunction(() => document.getElementById("login-username").value === "alice");
      await page.waitForFunction(() => typeof globalThis.katex?.render === "function");
      const outcome = await page.evaluate(async () => {
        const violations = [];
        document.addEventListener("securitypolicyviolation", (event) => violations.push(event.effectiveDirective));
        // What a message could smuggle in: an inline script, an inline handler, a foreign script.
        const inline = document.createElement("script");
        inline.textContent = "window.__inlineRan = true";
        document.head.append(inline);
        const box = document.createElement("div");
        box.innerHTML = '<img src="data:," onerror="window.__handlerRan = true">';
        document.body.append(box);
        const foreign = document.createElement("script");
        foreign.src = "https://exemple.fr/x.js";
        const refused = new Promise((resolve) => (foreign.onerror = resolve));
        document.head.append(foreign);
        await refused;
        // KaTeX's output keeps its style attributes.
        const math = document.createElement("div");
        math.innerHTML = katex.renderToString("x^{2}");
        document.body.append(math);
        const strut = math.querySelector(".strut");
        const styled = strut.style.height !== "" && getComputedStyle(strut).height !== "auto";
        await new Promise((resolve) => setTimeout(resolve, 100));
        return { inline: window.__inlineRan === true, handler: window.__handlerRan === true, styled, violations };
      });
      assert.equal(outcome.inline, false);
      assert.equal(outcome.handler, false);
      assert.equal(outcome.styled, true);
      assert.deepEqual([...new Set(outcome.violations)].sort(), ["script-src-attr", "script-src-elem"]);
      // Chromium reports each refusal on the console: they are this test's own, nothing else.
      assert.ok(problems.length > 0 && problems.every((line) => /Content Security Policy|ERR_/.test(line)), problems.join("\n"));
    } finally {
      await context.close();
    }
  });

  test("a formula whose macros double each other renders as KaTeX's error within a second", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.waitForFunction(() => document.getElementById("login-username").value === "alice");
      await page.waitForFunction(() => typeof globalThis.katex?.render === "function");
      const outcome = await page.evaluate(async () => {
        const { renderMarkdown } = await import("/markdown.js");
        let formula = "\\edef\\a{xxxxxxxx}";
        let previous = "a";
        for (const name of "bcdefghijklm") {
          formula += "\\edef\\" + name + "{\\" + previous + "\\" + previous + "}";
          previous = name;
        }
        formula += "\\" + previous;
        const started = performance.now();
        const html = renderMarkdown("$" + formula + "$");
        return { ms: performance.now() - started, error: html.includes("katex-error"), length: formula.length };
      });
      assert.equal(outcome.length, 175);
      assert.ok(outcome.ms < 1000, outcome.ms + " ms");
      assert.equal(outcome.error, true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("formulas drawn before KaTeX arrives are typeset in place when it does", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.waitForFunction(() => typeof globalThis.katex?.render === "function");
      const outcome = await page.evaluate(async () => {
        const { renderMarkdown } = await import("/markdown.js");
        const { loadMathAfterPage } = await import("/math_loader.js");
        // As at start-up: KaTeX not there yet, and asked for.
        delete globalThis.katex;
        loadMathAfterPage();
        const box = document.createElement("div");
        box.innerHTML = renderMarkdown('Soit $x^2$ et [S1] :\n\n$$a < "b"$$');
        document.body.append(box);
        const before = [...box.querySelectorAll(".math-pending")].map((mark) => mark.textContent);
        const beforeText = box.textContent;
        await new Promise((resolve) => {
          const wait = () => (globalThis.__ORVEL_KATEX_PENDING__ ? setTimeout(wait, 10) : resolve());
          wait();
        });
        const after = {
          pending: box.querySelectorAll(".math-pending").length,
          annotations: [...box.querySelectorAll(".katex-mathml annotation")].map((a) => a.textContent),
          display: box.querySelectorAll(".katex-display").length,
          same: box.innerHTML === Object.assign(document.createElement("div"), {
            innerHTML: renderMarkdown('Soit $x^2$ et [S1] :\n\n$$a < "b"$$'),
          }).innerHTML,
        };
        box.remove();
        return { before, beforeText, after };
      });
      assert.deepEqual(outcome.before, ["$x^2$", '$$a < "b"$$']);
      assert.match(outcome.beforeText, /Soit \$x\^2\$ et \[S1\]/);
      assert.deepEqual(outcome.after, { pending: 0, annotations: ["x^2", 'a < "b"'], display: 1, same: true });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("an empty password is refused on the page", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.waitForFunction(() => document.getElementById("login-username").value === "alice");
      await page.click('#login-form button[type="submit"]');
      assert.equal(await page.textContent("#login-error"), "Renseigne un nom d'utilisateur et un mot de passe.");
      assert.equal(await page.isVisible("#login-error"), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the bridge passes replies, core errors and unknown commands", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      const outcome = await page.evaluate(async () => {
        const { invoke } = window.__ORVEL__.core;
        const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
        return {
          status: await settle(invoke("get_status", {})),
          noArgs: await settle(invoke("get_last_username")),
          unknown: await settle(invoke("no_such_command", {})),
          badArgs: await settle(invoke("enroll", {})),
        };
      });
      assert.equal(outcome.status.value.version, "0.0.62");
      assert.equal(outcome.status.value.enrolled, true);
      assert.deepEqual(outcome.noArgs, { value: "alice" });
      // Rejections are the core's plain texts, never Error objects.
      assert.deepEqual(outcome.unknown, { error: "Command no_such_command not found" });
      assert.equal(typeof outcome.badArgs.error, "string");
      assert.match(outcome.badArgs.error, /authProxyUrl/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("events reach every listener until it unsubscribes", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.evaluate(async () => {
        window.received = [];
        const { listen } = window.__ORVEL__.event;
        await listen("index-progress", (event) => window.received.push(["a", event.event, event.payload]));
        window.stopB = await listen("index-progress", (event) => window.received.push(["b", event.payload.done]));
        await listen("index-finished", (event) => window.received.push(["finished", event.payload]));
      });
      const payload = { session_id: "s1", done: 1, total: 3, detail: "rapport.docx" };
      await host.post("/test/emit", { event: "index-progress", payload });
      await page.waitForFunction(() => window.received.length === 2);
      await page.evaluate(() => window.stopB());
      await host.post("/test/emit", { event: "index-progress", payload: { ...payload, done: 2 } });
      await host.post("/test/emit", { event: "index-finished", payload: { session_id: "s1" } });
      await page.waitForFunction(() => window.received.length === 4);
      assert.deepEqual(await page.evaluate(() => window.received), [
        ["a", "index-progress", payload],
        ["b", 1],
        ["a", "index-progress", { ...payload, done: 2 }],
        ["finished", { session_id: "s1" }],
      ]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("an event emitted before a reply reaches the page before that reply", async () => {
    // The event stream is held back until the reply has arrived: the reply must still wait.
    let releaseStream;
    const streamHeld = new Promise((resolve) => (releaseStream = resolve));
    const { page, context, problems } = await openPage(chromium.browser, host.url, {
      beforeLoad: (page) =>
        page.route(/\/events(\?|$)/, async (route) => {
          await streamHeld;
          await route.continue();
        }),
    });
    try {
      await page.waitForFunction(() => document.getElementById("enrollment-status").textContent !== "");
      await page.evaluate(async () => {
        window.order = [];
        await window.__ORVEL__.event.listen("agent-progress", (event) => window.order.push("event " + event.payload.stage));
      });
      await host.post("/test/emit", { event: "agent-progress", payload: { stage: "model", detail: "" } });
      await page.evaluate(() => {
        window.__ORVEL__.core.invoke("get_status", {}).then(() => window.order.push("reply"));
      });
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.deepEqual(await page.evaluate(() => window.order), []);
      releaseStream();
      await page.waitForFunction(() => window.order.length === 2);
      assert.deepEqual(await page.evaluate(() => window.order), ["event model", "reply"]);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("without the event module the page still starts", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url, {
      beforeLoad: (page) =>
        page.route(host.url, async (route) => {
          const response = await route.fetch();
          const html = (await response.text()).replace("event: Object.freeze({ listen }),", "");
          await route.fulfill({ response, body: html });
        }),
    });
    try {
      assert.equal(await page.evaluate(() => "event" in window.__ORVEL__), false);
      await page.waitForFunction(() => document.getElementById("login-username").value === "alice");
      assert.equal(await page.textContent("#enrollment-status"), "Version 0.0.62.");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("a workstation that is not enrolled", () => {
  let host;
  before(async () => {
    // The platform client cannot be built when the certificate files are missing.
    host = await startPageHost({
      config: { last_username: "alice" },
      env: {
        AUTH_PROXY_URL: "https://127.0.0.1:9/",
        AUTH_PROXY_CERT: "/nonexistent/client.pem",
        AUTH_PROXY_KEY: "/nonexistent/client.key",
        AUTH_PROXY_CA: "/nonexistent/ca.pem",
      },
    });
  });
  after(async () => {
    await host?.stop();
  });

  test("starts on the enrolment form with the known address", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await page.waitForFunction(() => !document.getElementById("enroll-form").hidden);
      assert.equal(await page.textContent("#enrollment-status"), "Version 0.0.62.");
      assert.equal(await page.inputValue("#enroll-url"), "https://127.0.0.1:9/");
      for (const id of ["login-form", "portal-login", "email-form", "reconfigure-button", "enroll-error", "app-screen"]) {
        assert.equal(await page.isVisible("#" + id), false, id);
      }
      await page.waitForFunction(() => document.getElementById("login-username").value === "alice");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "enroll-url");
      await page.screenshot({ path: screenshotPath("enroll.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("the page host", () => {
  let host;
  before(async () => {
    host = await startPageHost({ config: { last_username: "alice" } });
  });
  after(async () => {
    await host?.stop();
  });

  test("records dialogs and opened addresses from the window's plug-ins", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await host.post("/test/dialog-answers", ["closed"]);
      await page.evaluate(() => window.alert("Impossible de changer ce réglage."));
      await page.evaluate(() => {
        const link = document.createElement("a");
        link.href = "https://exemple.fr/aide";
        link.target = "_blank";
        link.id = "test-link";
        link.textContent = "aide";
        document.body.append(link);
      });
      await page.click("#test-link");
      const deadline = Date.now() + 5000;
      let dialogs = [];
      let opened = [];
      while (Date.now() < deadline && (dialogs.length === 0 || opened.length === 0)) {
        dialogs = JSON.parse((await host.get("/test/dialogs")).text);
        opened = JSON.parse((await host.get("/test/opened")).text);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.equal(dialogs.length, 1);
      assert.equal(dialogs[0].message, "Impossible de changer ce réglage.");
      assert.deepEqual(opened, [{ kind: "url", target: "https://exemple.fr/aide" }]);
      assert.equal(page.url(), host.url, "the page stays where it was");
      const refused = await page.evaluate(() =>
        window.__ORVEL__.opener.openUrl("file:///etc/passwd").then(() => "opened", (error) => error),
      );
      assert.equal(refused, "Not allowed to open url file:///etc/passwd");
      const setTitle = await page.evaluate(() =>
        window.__ORVEL__.core.invoke("plugin:window|set_title", { title: "x" }).then(() => "done", (error) => error),
      );
      assert.equal(setTitle, "Command plugin:window|set_title not allowed");
      const updater = await page.evaluate(() => window.__ORVEL__.updater.check().then(() => "done", (error) => error));
      assert.match(updater, /not allowed/);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("ends cleanly on SIGTERM", async () => {
    await host.stop();
    assert.equal(host.exitCode(), 0);
    host = null;
  });
});
