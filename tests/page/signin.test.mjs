// The sign-in card in headless Chromium against the real core (page host) and the fake platform:
// enrolment, password and portal sign-in, the e-mail request, the password settings, the
// tutorials and the logout, and how the card is drawn.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { assertErrorLinesReadable, errorLineContrasts, eventually, installCertificates, launchBrowser, openPage, startFakePlatform, startPageHost, screenshotPath } from "./support.mjs";

const SIGNIN_SCREENSHOT = screenshotPath("signin-card.png");

let chromium;
before(async () => {
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
});

const visible = (page, id) => page.isVisible("#" + id);
const text = (page, id) => page.textContent("#" + id);
const waitVisible = (page, id) => page.waitForSelector("#" + id, { state: "visible" });
const waitHidden = (page, id) => page.waitForSelector("#" + id, { state: "hidden" });

// Records the commands the page sends, by name, in order.
async function recordCommands(page) {
  const sent = [];
  await page.route(/\/invoke\/[^/]+$/, async (route) => {
    sent.push(decodeURIComponent(new URL(route.request().url()).pathname.split("/").pop()));
    await route.continue();
  });
  return sent;
}

async function openedAddresses(host) {
  return JSON.parse((await host.get("/test/opened")).text).map((entry) => entry.target);
}

async function signInWithPassword(page, username, password) {
  await page.fill("#login-username", username);
  await page.fill("#login-password", password);
  await page.click("#login-submit");
}

// The key vault comes between the sign-in and the application: set up on the first sign-in
// (remembered on this workstation), unlocked when the core asks for it.
const PASSPHRASE = "une phrase assez longue";
async function passVault(page) {
  for (;;) {
    await page.waitForSelector("#vault-setup-form:not([hidden]), #vault-unlock-form:not([hidden]), #app-screen:not([hidden])");
    if (await visible(page, "vault-setup-form")) {
      await page.fill("#vault-setup-pass", PASSPHRASE);
      await page.fill("#vault-setup-confirm", PASSPHRASE);
      await page.click("#vault-setup-submit");
      await waitVisible(page, "vault-code-card");
      await page.check("#vault-code-noted");
      await page.click("#vault-code-continue");
      await waitHidden(page, "vault-code-card");
    } else if (await visible(page, "vault-unlock-form")) {
      await page.fill("#vault-unlock-pass", PASSPHRASE);
      await page.click("#vault-unlock-submit");
      await waitHidden(page, "vault-unlock-form");
    } else {
      return;
    }
  }
}

async function expectSignedIn(page, username) {
  await passVault(page);
  await waitVisible(page, "app-screen");
  assert.equal(await visible(page, "login-screen"), false);
  assert.equal(await text(page, "current-user"), username);
  assert.equal(await page.getAttribute("#current-user", "title"), "Connecté : " + username);
  assert.equal(await visible(page, "empty-state"), true);
  assert.equal(await visible(page, "session-workspace"), false);
}

async function signOut(page) {
  await page.click("#logout-button");
  await waitVisible(page, "login-screen");
  assert.equal(await visible(page, "app-screen"), false);
  assert.equal(await visible(page, "login-error"), false);
  assert.equal(await page.inputValue("#login-password"), "");
}

describe("a new workstation", () => {
  let platform;
  let portalPlatform;
  let host;
  let certificates;
  let files;
  before(async () => {
    platform = await startFakePlatform();
    portalPlatform = await startFakePlatform({ portal: true });
    // The workstation's certificate files only appear once the page host has started, so that it
    // starts without a platform client and asks for the server address.
    certificates = mkdtempSync(join(tmpdir(), "orvel-certificates-"));
    files = {
      AUTH_PROXY_CERT: join(certificates, "poste", "client.pem"),
      AUTH_PROXY_KEY: join(certificates, "poste", "client.key"),
      AUTH_PROXY_CA: join(certificates, "poste", "ca.pem"),
    };
    host = await startPageHost({ env: { AUTH_PROXY_URL: "https://127.0.0.1:9/", ...files } });
    installCertificates(platform, files);
  });
  after(async () => {
    await host?.stop();
    await platform?.stop();
    await portalPlatform?.stop();
    if (certificates) rmSync(certificates, { recursive: true, force: true });
  });

  test("is enrolled with the server address, then signs in and out", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    const sent = await recordCommands(page);
    try {
      await waitVisible(page, "enroll-form");
      assert.equal(await visible(page, "login-subtitle"), false);
      assert.equal(await visible(page, "reconfigure-button"), false);

      // Blank: refused on the page, nothing reaches the core.
      await page.fill("#enroll-url", "   ");
      await page.click("#enroll-submit");
      assert.equal(await text(page, "enroll-error"), "Indique l'adresse du serveur.");
      assert.equal(await visible(page, "enroll-error"), true);
      assert.equal(sent.includes("enroll"), false);

      // Refused by the core: its text unchanged, the form open with the address as typed.
      await page.fill("#enroll-url", "ftp://127.0.0.1/");
      await page.click("#enroll-submit");
      await page.waitForFunction(() => document.getElementById("enroll-error").textContent.startsWith("L'adresse"));
      assert.equal(await text(page, "enroll-error"), "L'adresse doit commencer par https:// (ou http:// pour un test local).");
      assert.equal(await page.inputValue("#enroll-url"), "ftp://127.0.0.1/");
      assert.equal(await visible(page, "enroll-form"), true);
      assert.equal(await page.isEnabled("#enroll-submit"), true);

      await page.fill("#enroll-url", "  " + platform.url + "  ");
      await page.click("#enroll-submit");
      await page.waitForFunction(() => document.getElementById("enrollment-status").textContent === "Poste configuré.");
      for (const id of ["enroll-form", "portal-login", "email-form", "login-error"]) {
        assert.equal(await visible(page, id), false, id);
      }
      for (const id of ["login-form", "login-subtitle", "reconfigure-button"]) {
        assert.equal(await visible(page, id), true, id);
      }
      assert.equal(sent.filter((name) => name === "enroll").length, 2);

      await signInWithPassword(page, "alice", "secret");
      await expectSignedIn(page, "alice");
      await signOut(page);
      assert.equal(await page.inputValue("#login-username"), "alice");
      assert.equal(await visible(page, "login-form"), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("offers to change the server address, prefilled with the current one", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      await page.click("#reconfigure-button");
      await waitVisible(page, "enroll-form");
      assert.equal(await page.inputValue("#enroll-url"), platform.url);
      for (const id of ["login-form", "reconfigure-button", "enroll-error"]) {
        assert.equal(await visible(page, id), false, id);
      }
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("after enrolling with a server that signs in through its portal, shows the portal button", async () => {
    // This server has its own authority: the workstation receives its certificates first.
    installCertificates(portalPlatform, files);
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      await page.click("#reconfigure-button");
      await page.fill("#enroll-url", portalPlatform.url);
      await page.click("#enroll-submit");
      await page.waitForFunction(() => document.getElementById("enrollment-status").textContent === "Poste configuré.");
      assert.equal(await visible(page, "portal-login"), true);
      assert.equal(await visible(page, "login-form"), false);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "portal-login-button");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

// The page's start-up is over once its last call, for the last user's name, is answered.
async function openStartedPage(url) {
  let answered;
  const opened = await openPage(chromium.browser, url, {
    beforeLoad: (page) => {
      answered = page.waitForResponse(/\/invoke\/get_last_username$/);
    },
  });
  await answered;
  await opened.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50))));
  return opened;
}

describe("the first start on an enrolled workstation", () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform();
    host = await startPageHost({ env: platform.env });
  });
  after(async () => {
    await host?.stop();
    await platform?.stop();
  });

  test("no name is remembered: the name field has the focus and the printed steps sign in; then the password has it", async () => {
    let { page, context, problems } = await openStartedPage(host.url);
    try {
      assert.equal(await page.inputValue("#login-username"), "");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "login-username");
      // What a newcomer is told to do: type alice, Tab, secret, Enter.
      await page.keyboard.type("alice");
      await page.keyboard.press("Tab");
      await page.keyboard.type("secret");
      await page.keyboard.press("Enter");
      await expectSignedIn(page, "alice");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
    // The next start fills in the name: the password is what is left to type.
    ({ page, context, problems } = await openStartedPage(host.url));
    try {
      assert.equal(await page.inputValue("#login-username"), "alice");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "login-password");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("password sign-in", () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform();
    host = await startPageHost({ env: platform.env });
  });
  after(async () => {
    await host?.stop();
    await platform?.stop();
  });

  // Typed before the answer: part of the name, or nothing yet (the field only gone into).
  for (const typedBefore of ["bo", ""]) {
    test(`a name field gone into before the last user's name arrives is left to the typing ("${typedBefore}" typed)`, async () => {
      let answer;
      const held = new Promise((resolve) => (answer = resolve));
      const { page, context, problems } = await openPage(chromium.browser, host.url, {
        beforeLoad: (page) => page.route(/\/invoke\/get_last_username$/, async (route) => {
          await held;
          await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify("alice") });
        }),
      });
      try {
        await waitVisible(page, "login-form");
        await page.click("#login-username");
        await page.keyboard.type(typedBefore);
        const lastCall = page.waitForResponse(/\/invoke\/get_last_username$/);
        answer();
        await lastCall;
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
        // The start-up's end neither puts a name under the caret nor moves the typing to the
        // password field.
        await page.keyboard.type("bob".slice(typedBefore.length));
        assert.equal(await page.inputValue("#login-username"), "bob");
        assert.equal(await page.inputValue("#login-password"), "");
        assert.deepEqual(problems, []);
      } finally {
        await context.close();
      }
    });
  }

  test("a sign-in sent while the page still loads is not sent back to the card", async () => {
    let answer;
    const held = new Promise((resolve) => (answer = resolve));
    const { page, context, problems } = await openPage(chromium.browser, host.url, {
      beforeLoad: (page) => page.route(/\/invoke\/get_status$/, async (route) => {
        await held;
        await route.continue();
      }),
    });
    try {
      await signInWithPassword(page, "alice", "secret");
      await page.waitForSelector("#vault-setup-form:not([hidden]), #vault-unlock-form:not([hidden])");
      // The page's start-up goes on once the status comes: its last call is for the last user's name.
      const lastCall = page.waitForResponse(/\/invoke\/get_last_username$/);
      answer();
      await lastCall;
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
      assert.equal(await visible(page, "login-form"), false);
      assert.ok((await visible(page, "vault-setup-form")) || (await visible(page, "vault-unlock-form")));
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("shows why a sign-in failed and leaves the card as it was", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      // A 401 never carries the platform's words: the core says "non authentifié".
      await signInWithPassword(page, "alice", "mauvais");
      await waitVisible(page, "login-error");
      assert.equal(await text(page, "login-error"), "Échec de connexion : non authentifié");
      // Another refusal carries the platform's own text.
      await signInWithPassword(page, "bob", "secret");
      await page.waitForFunction(() => document.getElementById("login-error").textContent.includes("compte verrouillé"));
      const locked = await text(page, "login-error");
      assert.match(locked, /^Échec de connexion : .*403.*compte verrouillé/);
      assert.equal(await visible(page, "login-form"), true);
      assert.equal(await visible(page, "app-screen"), false);
      assert.equal(await page.inputValue("#login-username"), "bob");
      assert.equal(await page.isEnabled("#login-submit"), true);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("signs in, changes the password, opens the tutorials and signs out", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      await signInWithPassword(page, "  alice ", "secret");
      await expectSignedIn(page, "alice");
      // A password sign-in never asks for the e-mail address.
      assert.equal(await visible(page, "email-form"), false);

      await page.click("#open-settings-button");
      await waitVisible(page, "settings-overlay");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "settings-current-password");
      assert.equal(await page.inputValue("#settings-default-storage"), "server");
      const change = async (current, next, confirmation) => {
        await page.fill("#settings-current-password", current);
        await page.fill("#settings-new-password", next);
        await page.fill("#settings-confirm-password", confirmation);
        await page.click('#settings-password-form button[type="submit"]');
      };
      const refusals = [
        [["secret", "", ""], "Remplis les trois champs."],
        [["secret", "7chars!", "7chars!"], "Le nouveau mot de passe doit contenir au moins 8 caractères."],
        [["secret", "nouveau-secret", "nouveau-secreT"], "Le nouveau mot de passe et sa confirmation ne correspondent pas."],
      ];
      for (const [fields, expected] of refusals) {
        await change(...fields);
        assert.equal(await text(page, "settings-password-error"), expected);
        assert.equal(await visible(page, "settings-password-error"), true);
      }
      assert.equal(await visible(page, "settings-password-status"), false);

      await change("faux-secret", "nouveau-secret", "nouveau-secret");
      await page.waitForFunction(() => document.getElementById("settings-password-error").textContent.startsWith("Erreur : "));
      assert.match(await text(page, "settings-password-error"), /^Erreur : .*mot de passe actuel incorrect/);
      assert.equal(await page.inputValue("#settings-new-password"), "nouveau-secret");

      await change("secret", "nouveau-secret", "nouveau-secret");
      await waitVisible(page, "settings-password-status");
      assert.equal(await text(page, "settings-password-status"), "Mot de passe changé.");
      assert.equal(await visible(page, "settings-password-error"), false);
      assert.equal(await page.inputValue("#settings-current-password"), "");

      // A click on the dimmed overlay closes it and empties the form; reopening starts afresh.
      await page.fill("#settings-current-password", "brouillon");
      await page.mouse.click(5, 5);
      await waitHidden(page, "settings-overlay");
      await page.click("#open-settings-button");
      assert.equal(await page.inputValue("#settings-current-password"), "");
      assert.equal(await visible(page, "settings-password-status"), false);
      await page.click("#close-settings-button");
      await waitHidden(page, "settings-overlay");

      const before = (await openedAddresses(host)).length;
      await page.click("#open-tutorials-button");
      await page.click("#empty-state-tutorials");
      const opened = await eventually(async () => {
        const all = await openedAddresses(host);
        return all.length >= before + 2 && all.slice(before);
      }, { what: "the tutorials address" });
      assert.deepEqual(opened, ["https://127.0.0.1/tutoriels", "https://127.0.0.1/tutoriels"]);

      await signOut(page);
      assert.equal(await visible(page, "login-form"), true);
      assert.equal(await visible(page, "settings-overlay"), false);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "login-password");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("an expired sign-in brings the card back from an open dialog", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      await signInWithPassword(page, "alice", "secret");
      await expectSignedIn(page, "alice");
      await page.click("#open-settings-button");
      await waitVisible(page, "settings-overlay");
      // The core forgets the sign-in behind the page's back.
      assert.equal((await host.post("/invoke/logout", {})).status, 200);
      await page.fill("#settings-current-password", "secret");
      await page.fill("#settings-new-password", "nouveau-secret");
      await page.fill("#settings-confirm-password", "nouveau-secret");
      await page.click('#settings-password-form button[type="submit"]');
      await waitVisible(page, "login-screen");
      assert.equal(await text(page, "login-error"), "Session expirée, reconnecte-toi.");
      assert.equal(await visible(page, "settings-overlay"), false);
      assert.equal(await visible(page, "app-screen"), false);
      assert.equal(await page.inputValue("#login-password"), "");
      assert.equal(await visible(page, "settings-password-error"), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("the sign-in card is drawn as the style sheet intends", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "login-form");
      await page.waitForFunction(() => document.getElementById("enrollment-status").textContent !== "");
      const card = await page.$eval(".login-card", (el) => {
        const style = getComputedStyle(el);
        const box = el.getBoundingClientRect();
        return {
          width: box.width,
          centre: [box.left + box.width / 2, box.top + box.height / 2],
          radius: style.borderRadius,
          border: style.borderTopColor + " " + style.borderTopWidth,
          background: style.backgroundColor,
          align: style.textAlign,
          padding: style.paddingTop,
        };
      });
      assert.equal(card.width, 360);
      assert.ok(Math.abs(card.centre[0] - 400) <= 1 && Math.abs(card.centre[1] - 300) <= 1, String(card.centre));
      assert.equal(card.radius, "12px");
      assert.equal(card.border, "rgb(221, 221, 221) 1px");
      assert.equal(card.background, "rgb(255, 255, 255)");
      assert.equal(card.align, "center");
      assert.equal(card.padding, "32px");
      const styles = await page.evaluate(() => {
        const of = (selector) => getComputedStyle(document.querySelector(selector));
        return {
          body: [of("body").color, of("html").backgroundColor, of("body").fontSize, of("body").overflow],
          input: [of("#login-password").borderRadius, of("#login-password").boxShadow],
          formGap: of("#login-form").rowGap,
          subtitle: of("#login-subtitle").color,
          status: [of("#enrollment-status").color, of("#enrollment-status").fontSize],
          link: [of("#reconfigure-button").color, of("#reconfigure-button").backgroundColor],
        };
      });
      assert.deepEqual(styles.body, ["rgb(15, 15, 15)", "rgb(246, 246, 246)", "16px", "hidden"]);
      assert.deepEqual(styles.input, ["8px", "rgba(0, 0, 0, 0.2) 0px 2px 2px 0px"]);
      assert.equal(styles.formGap, "9.6px");
      assert.equal(styles.subtitle, "rgb(102, 102, 102)");
      // The status lines' grey is the subtitle's: #888 reads below 4.5:1 on the white card.
      assert.deepEqual(styles.status, ["rgb(102, 102, 102)", "13.6px"]);
      assert.deepEqual(styles.link, ["rgb(57, 108, 216)", "rgba(0, 0, 0, 0)"]);

      await page.fill("#login-username", "alice");
      await page.click("#login-submit");
      await waitVisible(page, "login-error");
      assert.equal(await page.$eval("#login-error", (el) => getComputedStyle(el).color), "rgb(179, 38, 30)");
      assertErrorLinesReadable(await page.evaluate(errorLineContrasts), "light");
      await page.screenshot({ path: SIGNIN_SCREENSHOT });

      // The dark variant follows the system setting.
      await page.emulateMedia({ colorScheme: "dark" });
      const dark = await page.evaluate(() => {
        const of = (selector) => getComputedStyle(document.querySelector(selector));
        return [of("html").backgroundColor, of(".login-card").backgroundColor, of("#login-username").color];
      });
      assert.deepEqual(dark, ["rgb(47, 47, 47)", "rgb(38, 38, 38)", "rgb(255, 255, 255)"]);
      assertErrorLinesReadable(await page.evaluate(errorLineContrasts), "dark");
      await page.screenshot({ path: SIGNIN_SCREENSHOT.replace(".png", "-dark.png") });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});

describe("portal sign-in", () => {
  let platform;
  let host;
  before(async () => {
    platform = await startFakePlatform({ portal: true, needsEmail: true });
    host = await startPageHost({ env: platform.env });
  });
  after(async () => {
    await host?.stop();
    await platform?.stop();
  });

  // Waits for the core to open the portal in the "system browser", then comes back to the
  // core's loopback listener as the portal would.
  async function finishInBrowser(openedBefore) {
    const start = await eventually(async () => (await openedAddresses(host))[openedBefore], { what: "the portal address" });
    assert.ok(start.startsWith(platform.url + "/auth/desktop/start?client=desktop&port="), start);
    const query = new URL(start).searchParams;
    const answer = await fetch(
      `http://127.0.0.1:${query.get("port")}/callback?state=${query.get("state")}&code=code-portail`,
    );
    assert.equal(answer.status, 200);
  }

  async function signInThroughPortal(page) {
    const openedBefore = (await openedAddresses(host)).length;
    await page.click("#portal-login-button");
    await waitVisible(page, "portal-waiting");
    await finishInBrowser(openedBefore);
  }

  test("shows the portal button instead of the password form", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "portal-login");
      assert.equal(await visible(page, "login-form"), false);
      assert.equal(await visible(page, "portal-waiting"), false);
      await page.waitForFunction(() => document.activeElement?.id === "portal-login-button");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("cancelling the wait returns to the portal button without a message", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "portal-login");
      await page.click("#portal-login-button");
      await waitVisible(page, "portal-waiting");
      assert.equal(await page.isEnabled("#portal-login-button"), false);
      await page.click("#portal-cancel");
      await waitHidden(page, "portal-waiting");
      assert.equal(await page.isEnabled("#portal-login-button"), true);
      assert.equal(await visible(page, "login-error"), false);
      assert.equal(await visible(page, "app-screen"), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("asks for the e-mail address of an account without one, then enters", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "portal-login");
      await signInThroughPortal(page);
      await waitVisible(page, "email-form");
      for (const id of ["portal-login", "login-form", "reconfigure-button", "login-subtitle", "email-code",
        "email-change", "email-feedback", "app-screen"]) {
        assert.equal(await visible(page, id), false, id);
      }
      assert.equal(await page.getAttribute("#email-form", "data-step"), "address");
      assert.equal(await page.inputValue("#email-address"), "");
      assert.equal(await page.evaluate(() => document.activeElement?.id), "email-address");

      // The platform's refusal, unchanged, under the form.
      await page.fill("#email-address", "pas-une-adresse");
      await page.click("#email-submit");
      await page.waitForFunction(() => document.getElementById("email-feedback").textContent.includes("adresse e-mail invalide"));
      assert.equal(await visible(page, "email-feedback"), true);
      assert.equal(await page.getAttribute("#email-form", "data-step"), "address");

      await page.fill("#email-address", "  alice.martin@exemple.fr ");
      await page.click("#email-submit");
      await page.waitForFunction(() => document.getElementById("email-form").dataset.step === "code");
      assert.equal(await text(page, "email-feedback"), "Code envoyé. Pense à regarder dans les indésirables.");
      assert.equal(await text(page, "email-submit"), "Vérifier");
      assert.equal(await page.$eval("#email-address", (el) => el.readOnly), true);
      assert.equal(await visible(page, "email-code"), true);
      assert.equal(await visible(page, "email-change"), true);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "email-code");

      await page.fill("#email-code", "000000");
      await page.click("#email-submit");
      await page.waitForFunction(() => document.getElementById("email-feedback").textContent.includes("code invalide"));
      assert.equal(await visible(page, "email-form"), true);

      // Back to the address, then the code again.
      await page.click("#email-change");
      assert.equal(await page.getAttribute("#email-form", "data-step"), "address");
      assert.equal(await page.$eval("#email-address", (el) => el.readOnly), false);
      assert.equal(await visible(page, "email-code"), false);
      assert.equal(await text(page, "email-submit"), "Envoyer le code");
      await page.click("#email-submit");
      await page.waitForFunction(() => document.getElementById("email-form").dataset.step === "code");
      assert.equal(await page.inputValue("#email-code"), "");
      await page.fill("#email-code", "123456");
      await page.click("#email-submit");
      await expectSignedIn(page, "alice");

      await signOut(page);
      assert.equal(await visible(page, "portal-login"), true);
      assert.equal(await visible(page, "email-form"), false);
      await page.waitForFunction(() => document.activeElement?.id === "portal-login-button");
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test("\"Plus tard\" puts the request off for the rest of the run", async () => {
    const { page, context, problems } = await openPage(chromium.browser, host.url);
    try {
      await waitVisible(page, "portal-login");
      await signInThroughPortal(page);
      await waitVisible(page, "email-form");
      await page.click("#email-later");
      await expectSignedIn(page, "alice");
      await signOut(page);

      await signInThroughPortal(page);
      await expectSignedIn(page, "alice");
      assert.equal(await visible(page, "email-form"), false);
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });
});
