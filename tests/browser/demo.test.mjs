// The whole path a web developer takes, in Debian's Chromium: a fresh HOME whose browser trust
// comes from the project's own script (no certificate flags), the real agent with the stand-in
// scanners and a store filled with mirelok-certstore, the demo page served by scripts/demo.sh.
// Every action of the page is clicked and its answer checked on the page; the signatures are
// verified with OpenSSL; the same page on a refused origin must show the refusal.
//
//   node demo.test.mjs            (MIRELOK_BUILD_DIR, MIRELOK_SOURCE_DIR, BROWSER_NODE_MODULES set by ctest)
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import * as fs from "node:fs";
import * as net from "node:net";
import * as os from "node:os";
import * as path from "node:path";
import assert from "node:assert/strict";

const source = process.env.MIRELOK_SOURCE_DIR;
const build = process.env.MIRELOK_BUILD_DIR;
const require = createRequire(path.join(process.env.BROWSER_NODE_MODULES, "index.js"));
const puppeteer = require("puppeteer-core");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const artifacts = path.join(build, "test-output");
fs.mkdirSync(artifacts, { recursive: true });

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "mirelok-browser-"));
const home = path.join(tmp, "home");
fs.mkdirSync(home, { mode: 0o700 });

// The environment of a user whose HOME is brand new: nothing of the caller's settings leaks in.
const env = { ...process.env, HOME: home };
for (const name of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "MIRELOK_CONFIG", "MIRELOK_TLS_DIR", "MIRELOK_ASKPASS", "PATH_DRAVIKEXE"])
  delete env[name];

const children = [];
function step(name) {
  console.log(`--- ${name}`);
}

function run(program, args, { input, extraEnv = {} } = {}) {
  const r = spawnSync(program, args, { env: { ...env, ...extraEnv }, input, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`${program} ${args.join(" ")} failed (${r.status}):\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

function start(name, program, args, extraEnv = {}) {
  const log = fs.openSync(path.join(tmp, `${name}.out`), "w");
  const child = spawn(program, args, { env: { ...env, ...extraEnv }, stdio: ["ignore", log, log], cwd: extraEnv.CWD });
  children.push(child);
  return child;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

async function waitListening(host, port, what) {
  for (let i = 0; i < 200; ++i) {
    const up = await new Promise((resolve) => {
      const socket = net.connect(port, host, () => (socket.end(), resolve(true)));
      socket.on("error", () => resolve(false));
    });
    if (up) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${what} did not listen on ${host}:${port}; see ${tmp}`);
}

async function waitForFile(file, text) {
  for (let i = 0; i < 200; ++i) {
    if (fs.existsSync(file) && fs.readFileSync(file, "utf8").includes(text)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${file} never held ${text}`);
}

let browser;
let failed = false;
try {
  step("browser trust from scripts/dev-tls-identity.sh on a fresh HOME");
  const trust = run("bash", [path.join(source, "scripts/dev-tls-identity.sh")]);
  assert.match(trust, new RegExp(`trusted in ${home}/.pki/nssdb`), trust);
  assert.doesNotMatch(trust, /NOT trusted/, trust);

  step("a signing certificate in the store with mirelok-certstore");
  const settingsFile = path.join(home, ".config/mirelok/settings.json");
  const settings = JSON.parse(fs.readFileSync(settingsFile, "utf8"));
  settings.capi = { dataDir: path.join(tmp, "capi") };
  settings.agent.tray = false;
  // Beside the script's own "localhost:*" and "127.0.0.1:*": the refused page's host and port, for
  // https only, so its refusal shows that a pattern's scheme must match too.
  settings.agent.allowedOrigins.push("https://127.0.0.2:*");
  fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2), { mode: 0o600 });
  const signerKey = path.join(tmp, "signer.key");
  const signerCrt = path.join(tmp, "signer.crt");
  run("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "30", "-subj", "/CN=Demo Signer",
                  "-keyout", signerKey, "-out", signerCrt]);
  run("openssl", ["pkcs12", "-export", "-inkey", signerKey, "-in", signerCrt, "-out", path.join(tmp, "signer.p12"),
                  "-passout", "pass:demo-pass"]);
  const imported = run(path.join(build, "bin/mirelok-certstore"), ["import", path.join(tmp, "signer.p12")], { input: "demo-pass\n" });
  const thumbprint = run("openssl", ["x509", "-in", signerCrt, "-noout", "-fingerprint", "-sha1"])
    .replace(/.*=/, "").replace(/:/g, "").trim().toLowerCase();
  assert.match(imported, new RegExp(thumbprint));

  step("the agent, the demo page on an allowed and on a refused origin");
  const agentPort = await freePort();
  const pagePort = await freePort();
  const foreignPort = await freePort();
  const work = path.join(tmp, "work");
  fs.mkdirSync(work);
  fs.copyFileSync(path.join(source, "src/agent/versioninfo.json"), path.join(work, "versioninfo.json"));
  const callLog = path.join(tmp, "scanner-calls.log");
  const agent = start("agent", path.join(build, "bin/mirelok"), [String(agentPort)], {
    CWD: work,
    STANDIN_FUTRONIC_FINGER_DELAY_MS: "100",
    STANDIN_SUPREMA_FINGER_DELAY_MS: "-1", // the finger never comes: this capture is the one stopped
    STANDIN_CALL_LOG: callLog,
  });
  start("demo", "bash", [path.join(source, "scripts/demo.sh"), String(pagePort)]);
  start("foreign", "bash", [path.join(source, "scripts/demo.sh"), String(foreignPort)], { MIRELOK_DEMO_BIND: "127.0.0.2" });
  await waitListening("127.0.0.1", agentPort, "the agent");
  await waitListening("127.0.0.1", pagePort, "scripts/demo.sh");
  await waitListening("127.0.0.2", foreignPort, "scripts/demo.sh on 127.0.0.2");
  assert.match(fs.readFileSync(path.join(tmp, "demo.out"), "utf8"), new RegExp(`http://localhost:${pagePort}/demo/`));

  const flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync"];
  if (process.getuid?.() === 0) flags.push("--no-sandbox"); // Chromium's sandbox refuses root
  browser = await puppeteer.launch({
    executablePath: chromium, headless: true, args: flags, env, userDataDir: path.join(tmp, "profile"),
    ignoreDefaultArgs: ["--disable-extensions"],
  });
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 1600 });
  page.on("console", (m) => console.log(`page: ${m.text()}`));
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  const agentUrl = `wss://localhost:${agentPort}/services`;
  const text = (selector) => page.$eval(selector, (e) => e.textContent);
  const waitText = (selector, pattern) =>
    page.waitForFunction((s, p) => new RegExp(p).test(document.querySelector(s)?.textContent ?? ""), { timeout: 30000 },
                         selector, pattern.source);

  await page.goto(`http://localhost:${pagePort}/demo/?agent=${encodeURIComponent(agentUrl)}`);
  await page.click("#connect");
  await waitText("#status", /^connected$/);

  step("versions and machine identity");
  await page.click("#versions");
  await page.waitForSelector("#version-finger");
  assert.equal(await text("#version-mirelok td:last-child"), "2.0.0");
  assert.equal(await text("#version-crypto td:last-child"), "2.0.0");
  assert.equal(await text("#version-finger td:last-child"), "2.0.0");
  assert.match(await text("#version-dravik td:last-child"), /^\d+\.\d+\.\d+$/);
  await page.click("#machine");
  await page.waitForSelector("#machine-mac");
  assert.match(await text("#machine-dna td:last-child"), /^[A-Za-z0-9+/]{43}=$/);
  assert.match(await text("#machine-otCode td:last-child"), /^[0-9A-F]{32}$/);
  assert.equal(await text("#machine-hostname td:last-child"), os.hostname());
  assert.match(await text("#machine-mac td:last-child"), /^([0-9a-f]{2}(:[0-9a-f]{2}){5})?$/);

  step("certificates and signatures, verified with OpenSSL");
  await page.click("#listCertificates");
  await waitText("#signStatus", /1 certificate/);
  assert.match(await text("#certificates"), /Demo Signer/);
  assert.equal(await page.$eval("input[name=cert]:checked", (e) => e.value), thumbprint);
  const documentText = "Signed in Chromium: ação, 日本, <&>";
  await page.$eval("#document", (e, v) => (e.value = v), documentText);
  await page.click("#signPkcs7");
  await waitText("#signStatus", /PKCS#7 SignedData/);
  const p7 = path.join(tmp, "document.p7s");
  fs.writeFileSync(p7, Buffer.from(await text("#signature"), "base64"));
  const verified = path.join(tmp, "document.verified");
  run("openssl", ["cms", "-verify", "-binary", "-inform", "DER", "-in", p7, "-CAfile", signerCrt, "-purpose", "any", "-out", verified]);
  assert.equal(fs.readFileSync(verified, "utf8"), documentText);
  fs.copyFileSync(p7, path.join(artifacts, "browser-demo.p7s"));

  await page.click("#signPkcs1");
  await waitText("#signStatus", /PKCS#1 signature, 256 bytes/);
  const sig = path.join(tmp, "document.sig");
  const doc = path.join(tmp, "document.txt");
  fs.writeFileSync(sig, Buffer.from(await text("#signature"), "base64"));
  fs.writeFileSync(doc, documentText);
  fs.writeFileSync(path.join(tmp, "signer.pub"), run("openssl", ["x509", "-in", signerCrt, "-noout", "-pubkey"]));
  assert.match(run("openssl", ["dgst", "-sha256", "-verify", path.join(tmp, "signer.pub"), "-signature", sig, doc]), /Verified OK/);

  step("readers, a capture shown as an image, a capture stopped from a second connection");
  await page.click("#readers");
  await waitText("#readerList", /FUT.*SEC.*SUP/);
  await page.select("#acronym", "FUT");
  await page.click("#capture");
  await waitText("#captureStatus", /^right index: 320 x 480$/);
  await page.waitForFunction(() => document.querySelector("#fingerImage").complete &&
                                   document.querySelector("#fingerImage").naturalWidth > 0, { timeout: 30000 });
  const size = await page.$eval("#fingerImage", (e) => [e.naturalWidth, e.naturalHeight, +e.dataset.width, +e.dataset.height]);
  assert.deepEqual(size, [320, 480, 320, 480]);

  for (const [button, expected] of [["#ledGreen", "FUT green on: true"], ["#ledRed", "FUT red on: true"], ["#ledOff", "FUT green off: true"]]) {
    await page.click(button);
    await waitText("#ledResult", new RegExp(`^${expected}$`));
  }

  await page.select("#acronym", "SUP");
  await page.click("#capture");
  // The call before the one that waits for the finger, then a moment to be inside that call.
  await waitForFile(callLog, "UFS_ClearCaptureImageBuffer");
  await new Promise((r) => setTimeout(r, 300));
  // A stop that lands before the scanner call has begun waiting is lost, as with the real
  // library: on a loaded machine, press Stop again, as a user would.
  for (let attempt = 1; ; ++attempt) {
    await page.click("#stop");
    await page.waitForFunction(() => document.querySelector("#stop").dataset.result === "true", { timeout: 30000 });
    const ended = await page.waitForFunction(() => /^400: /.test(document.querySelector("#captureStatus").textContent),
                                             { timeout: 5000 }).then(() => true, () => false);
    if (ended) break;
    assert.ok(attempt < 5, "the capture never ended after five stops");
  }
  assert.equal(await page.$eval("#captureStatus", (e) => e.className), "error");
  await waitText("#status", /^connected$/); // the stop's own connection closed cleanly, the page's stays

  await page.screenshot({ path: path.join(artifacts, "browser-demo.png"), fullPage: true });

  step("the client's errors: an error answer, a connection ended by the agent, an agent not running");
  const outcomes = await page.evaluate(async (url, deadUrl) => {
    const { connect, MirelokError, MirelokConnectError } = await import("/mirelok.js");
    const client = await connect(url);
    const out = {};
    try {
      await client.request("listener-Crypto", "Plugin.GetVersion");
    } catch (e) {
      out.unknownPlugin = [e instanceof MirelokError, e.status, e.answer?.error.message, e.answer?.ipAddress !== undefined];
    }
    // Still usable after an error answer; answers matched to their requests when sent back to back.
    const [a, b] = await Promise.all([client.finger.getVersion(), client.crypto.listCSPs()]);
    out.backToBack = [a.plugin, Array.isArray(b.csps)];
    // A request queued behind a message the agent cannot read: rejected with the close code.
    client.socket.send('{"plugin":"listener-crypto","action":"Plugin.GetVersion","content":{},"nonce":1}');
    try {
      await client.crypto.getVersion();
    } catch (e) {
      out.afterBadMessage = [e instanceof MirelokError, e.status];
    }
    try {
      await client.crypto.getVersion();
    } catch (e) {
      out.afterClose = [e instanceof MirelokError, e.message];
    }
    try {
      await connect(deadUrl);
    } catch (e) {
      out.notRunning = [e instanceof MirelokConnectError, e.reason];
    }
    return out;
  }, agentUrl, `wss://localhost:${await freePort()}/services`);
  assert.deepEqual(outcomes, {
    unknownPlugin: [true, 400, "this plugin not exists.", true],
    backToBack: ["2.0.0", true],
    afterBadMessage: [true, 1007],
    afterClose: [true, "Plugin.GetVersion: the connection is closed"],
    notRunning: [true, "unreachable"],
  });

  step("the same page on a refused origin (http://127.0.0.2, allowed for https only)");
  const foreign = await browser.newPage();
  await foreign.goto(`http://127.0.0.2:${foreignPort}/demo/?agent=${encodeURIComponent(agentUrl)}`);
  await foreign.click("#connect");
  await foreign.waitForFunction(() => /refused this page/.test(document.querySelector("#status").textContent), { timeout: 30000 });
  assert.match(await foreign.$eval("#status", (e) => e.textContent), /origin http:\/\/127\.0\.0\.2:\d+ is not among/);
  await foreign.screenshot({ path: path.join(artifacts, "browser-demo-refused.png") });
  const log = fs.readFileSync(path.join(work, "websocket-mirelok.log"), "utf8");
  assert.match(log, /request Origin \\"127\.0\.0\.2:\d+\\" is not authorized/);
  assert.equal(agent.exitCode, null, "the agent is still running");
  console.log("browser test passed");
} catch (error) {
  failed = true;
  console.error(error);
  for (const name of ["agent", "demo", "foreign"]) {
    const file = path.join(tmp, `${name}.out`);
    if (fs.existsSync(file)) console.error(`--- ${name} output\n${fs.readFileSync(file, "utf8").slice(-4000)}`);
  }
} finally {
  await browser?.close().catch(() => {});
  for (const child of children) child.kill("SIGTERM");
  await new Promise((r) => setTimeout(r, 300));
  if (!failed && !process.env.KEEP) fs.rmSync(tmp, { recursive: true, force: true });
  else console.error(`files kept in ${tmp}`);
}
process.exit(failed ? 1 : 0);
