// Player page test harness: serves src/ and a controllable feed on loopback,
// drives Debian's chromium through playwright-core, and injects a stand-in
// host bridge that records every call and can reject or hold any of them.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const assert = require("node:assert/strict");
const { before, after } = require("node:test");
const { chromium } = require("playwright-core");

// KMR_PAGE_DIR points the tests at another copy of the page files.
const SRC_DIR = process.env.KMR_PAGE_DIR || path.resolve(__dirname, "../../src");
// The logo's copies for each box and scale (logo-SIZE.png), which the build
// makes from logo.png: KMR_PAGE_BUILT_DIR is the build's folder of them.
const BUILT_DIR = process.env.KMR_PAGE_BUILT_DIR || "";
const BUILT_NAME = /^logo-[0-9]+\.png$/;
const ARTIFACTS_DIR = path.join(__dirname, "artifacts");
const CHROMIUM = process.env.KMR_CHROMIUM || "/usr/bin/chromium";
// The version the build writes into the script (project(VERSION)), by the
// build's own rewrite (tools/pagegen/rewrites.json): the served script
// carries it as the build's does.
const VERSION = fs.readFileSync(path.resolve(__dirname, "../../CMakeLists.txt"), "utf8")
  .match(/^project\(\S+ VERSION (\S+)/m)[1];
const REWRITES = JSON.parse(fs.readFileSync(path.resolve(__dirname, "../../tools/pagegen/rewrites.json"), "utf8"));

// `script` with the build's rewrite `name` done: each match becomes its first
// group followed by `value`.
function rewritten(script, name, value) {
  return script.replace(new RegExp(REWRITES[name].pattern, "g"), (match, prefix) => prefix + value);
}

const MEDIA_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`));
  });
}

function closeServer(server) {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// The content security policy the host sends with the document (the one
// expected by every test of the page), with the hash of the script as served.
const EXPECTED_POLICY = fs.readFileSync(path.resolve(__dirname, "../support/expected-csp.txt"), "utf8").trim();

function policyFor(script) {
  const hash = crypto.createHash("sha256").update(script).digest("base64");
  return EXPECTED_POLICY.replace("SCRIPT_HASH", `'sha256-${hash}'`);
}

function servedScript(feedUrl) {
  const script = fs.readFileSync(path.join(SRC_DIR, "main.js"), "utf8");
  return Buffer.from(rewritten(script.replace(/nowPlayingUrl: "[^"]*"/, `nowPlayingUrl: "${feedUrl}"`),
    "version", VERSION), "utf8");
}

// Serves the page files as the host does, the document under the
// host's policy. main.js goes out with its `nowPlayingUrl` line rewritten to
// `feedUrl` and its fallback version set, the same textual rewrites the build
// applies.
async function startPageServer() {
  const state = { feedUrl: "" };
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/$/, "/index.html");
    const base = path.basename(name);
    const file = path.join(BUILT_NAME.test(base) && BUILT_DIR ? BUILT_DIR : SRC_DIR, base);
    const type = MEDIA_TYPES[path.extname(file)];
    if (!type || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": type, "Cache-Control": "no-store" };
    let body = fs.readFileSync(file);
    if (name === "/main.js") {
      body = servedScript(state.feedUrl);
    } else if (name === "/index.html") {
      headers["Content-Security-Policy"] = policyFor(servedScript(state.feedUrl));
    }
    res.writeHead(200, headers).end(body);
  });
  const url = await listen(server);
  return { url, state, close: () => closeServer(server) };
}

// A now-playing feed whose answer each test sets with `respond`.
async function startFeedServer() {
  const feed = { requests: 0, handler: null };
  const server = http.createServer((req, res) => {
    feed.requests += 1;
    feed.handler(req, res);
  });
  feed.url = (await listen(server)) + "/nowplaying.json";
  feed.respond = (handler) => { feed.handler = handler; };
  feed.close = () => closeServer(server);
  return feed;
}

// A feed handler: `body` is sent as JSON unless it is a string; `cors` false
// leaves out the header that lets the page's origin read the answer.
function answer({ status = 200, body, cors = true }) {
  const text = typeof body === "string" ? body : JSON.stringify(body);
  return (req, res) => {
    const headers = { "Content-Type": "application/json", "Cache-Control": "no-store" };
    if (cors) {
      headers["Access-Control-Allow-Origin"] = "*";
    }
    res.writeHead(status, headers).end(text);
  };
}

// An address on which nothing listens: a port just bound and released.
async function unreachableUrl() {
  const server = http.createServer();
  const url = await listen(server);
  await closeServer(server);
  return url + "/nowplaying.json";
}

// Chromium with a home of its own (its crash-report settings and the desktop
// settings it reads would otherwise be written under the tester's home),
// removed when the browser goes.
async function launchBrowser() {
  fs.accessSync(CHROMIUM, fs.constants.X_OK); // a missing browser fails the run
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "kmr-chromium-home-"));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, "config"),
      XDG_CACHE_HOME: path.join(home, "cache"),
      XDG_DATA_HOME: path.join(home, "data"),
    },
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
      "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
    ],
  });
  browser.on("disconnected", () => fs.rmSync(home, { recursive: true, force: true }));
  return browser;
}

// Installed before the page script: the host's globals, with every call
// recorded in `__stub.calls` as [name, ...args]. `__stub.reject[name]` makes
// that call reject with an Error of that text; `__stub.hold[name]` keeps it
// pending until `__stub.release(name)`.
function installBridge(options) {
  const stub = {
    calls: [],
    reject: Object.assign({}, options.reject),
    hold: {},
    held: [],
    results: { get_version: options.version },
    listeners: {},
  };
  stub.release = (name) => {
    const waiting = stub.held.filter((h) => h.name === name);
    stub.held = stub.held.filter((h) => h.name !== name);
    delete stub.hold[name];
    waiting.forEach((h) => h.resolve());
  };
  stub.emit = (event, payload) => (stub.listeners[event] || []).forEach((fn) => fn(payload));
  const call = (name, args, result) => {
    stub.calls.push([name, ...args]);
    const settle = () => (stub.reject[name]
      ? Promise.reject(new Error(stub.reject[name]))
      : Promise.resolve(result === undefined ? null : result));
    if (stub.hold[name]) {
      return new Promise((resolve) => stub.held.push({ name, resolve })).then(settle);
    }
    return settle();
  };
  const windowOp = (name) => (...args) => call(name, args);
  window.__stub = stub;
  window.__BRIDGE_INTERNALS__ = {};
  window.__BRIDGE__ = {
    invoke: (command, args) => call(command, [args], stub.results[command]),
    openExternal: (url) => call("openExternal", [url]),
    currentWindow: () => ({
      minimize: windowOp("minimize"),
      close: windowOp("close"),
      hide: windowOp("hide"),
      show: windowOp("show"),
      setSize: windowOp("setSize"),
      setAlwaysOnTop: windowOp("setAlwaysOnTop"),
    }),
    listen: (event, handler) => {
      stub.calls.push(["listen", event]);
      (stub.listeners[event] = stub.listeners[event] || []).push(handler);
      return () => {
        stub.listeners[event] = stub.listeners[event].filter((fn) => fn !== handler);
      };
    },
  };
}

// The page's own window.open and window.close, recorded in `__own` instead of
// opening or closing anything.
function recordOwnWindowCalls() {
  window.__own = [];
  window.open = (...args) => { window.__own.push(["open", ...args]); return null; };
  window.close = () => { window.__own.push(["close"]); };
}

// Opens the page in a fresh context, closed when test `t` ends; the test then
// also fails if the page threw, left a promise rejection unhandled or broke
// the host's content security policy.
// `bridge` false loads it as an ordinary browser would; `clock` installs a
// fake clock before the page runs; `reducedMotion` "reduce" is the desktop's
// reduce-animation setting as the browser reports it. Every request to a
// host other than 127.0.0.1 (the web fonts) is aborted.
async function openPage(t, browser, site, { bridge = true, reject = {}, viewport = { width: 400, height: 460 }, clock = false, reducedMotion = "no-preference" } = {}) {
  const context = await browser.newContext({ viewport, reducedMotion });
  context.setDefaultTimeout(5000);
  await context.route((url) => url.hostname !== "127.0.0.1", (route) => route.abort());
  const page = await context.newPage();
  const logs = [];
  const errors = [];
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], "page errors or unhandled rejections");
    assert.deepEqual(logs.filter((l) => l.text.includes("Content Security Policy")).map((l) => l.text), []);
  });
  page.on("console", (msg) => logs.push({ type: msg.type(), text: msg.text(), args: msg.args() }));
  page.on("pageerror", (err) => errors.push(err.message));
  await page.addInitScript(recordOwnWindowCalls);
  if (clock) {
    // Time stands still until the test moves it with page.clock.runFor.
    const start = Date.parse("2026-01-01T00:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
  }
  if (bridge) {
    await page.addInitScript(installBridge, { reject, version: VERSION });
  }
  await page.goto(site.url + "/index.html");
  if (!clock) {
    await page.waitForFunction(() => document.getElementById("version-label").textContent !== "");
  }
  return {
    page,
    logs,
    calls: () => page.evaluate(() => window.__stub.calls),
    ownCalls: () => page.evaluate(() => window.__own),
    // The page's "[KMR]" console lines as [level, first argument, number of
    // arguments].
    kmrLines: () => Promise.all(logs.filter((l) => l.text.startsWith("[KMR]"))
      .map(async (l) => [l.type, await l.args[0].jsonValue(), l.args.length])),
  };
}

// One browser, page server and feed server per test file; the feed gives
// `feedAnswer` until a test says otherwise.
function useSuite(feedAnswer) {
  const env = {};
  before(async () => {
    env.browser = await launchBrowser();
    env.site = await startPageServer();
    env.feed = await startFeedServer();
    env.feed.respond(feedAnswer);
    env.site.state.feedUrl = env.feed.url;
  });
  after(async () => {
    await env.browser?.close();
    await env.site?.close();
    await env.feed?.close();
  });
  env.open = (t, options) => openPage(t, env.browser, env.site, options);
  return env;
}

// Polls `predicate` on the test's side until it holds (5 s at most).
async function waitUntil(predicate, what) {
  for (let i = 0; i < 500; i++) {
    if (await predicate()) {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

async function waitForStatusSet(page) {
  await page.waitForFunction(() => document.getElementById("stream-status").classList.length > 1);
}

function statusOf(page) {
  return page.evaluate(() => {
    const el = document.getElementById("stream-status");
    return {
      classes: [...el.classList].filter((c) => c !== "status-indicator"),
      text: el.querySelector(".status-text").textContent,
    };
  });
}

function text(page, id) {
  return page.evaluate((i) => document.getElementById(i).textContent, id);
}

// Ends every running transition and finite animation (the entrance fade), so
// boxes and computed styles show their end state.
function settle(page) {
  return page.evaluate(() => document.getAnimations()
    .filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
    .forEach((a) => a.finish()));
}

function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return path.join(ARTIFACTS_DIR, name);
}

module.exports = {
  VERSION,
  answer,
  artifactPath,
  settle,
  statusOf,
  text,
  unreachableUrl,
  useSuite,
  waitForStatusSet,
  waitUntil,
};
