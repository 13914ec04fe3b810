// The now-playing feed and the start-up status check in a real browser,
// against a loopback feed server whose answers, status codes and CORS header
// each test sets.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { answer, useSuite, statusOf, unreachableUrl, waitForStatusSet, waitUntil } = require("./harness");

const env = useSuite(answer({ body: {} }));

const FIELDS = ["np-artist", "np-title", "np-next-track", "np-rating", "segment-name", "mini-track"];
const LOAD_TEXTS = { "np-artist": "—", "np-title": "Waiting for data...", "np-next-track": "—", "np-rating": "", "segment-name": "—", "mini-track": "—" };

function fields(page) {
  return page.evaluate((ids) => Object.fromEntries(ids.map((id) => [id, document.getElementById(id).textContent])), FIELDS);
}

// Serves `doc` and has the page read it once, the way the poll does.
async function feedOnce(page, handler) {
  env.feed.respond(handler);
  await page.evaluate(() => fetchNowPlaying());
}

async function debugLines(p) {
  return Promise.all(p.logs.filter((l) => l.type === "debug")
    .map(async (l) => Promise.all(l.args.map((a) => a.jsonValue()))));
}

test("character references decode into text, never into markup; the segment stays as sent", async (t) => {
  const rows = [
    {
      doc: { artist: "Tom &amp; Jerry", title: "Cat &amp; Mouse", next_artist: "A &amp; B", next_title: "&#233;t&#xE9;", segment: "Rock &amp; Roll" },
      want: { "np-artist": "Tom & Jerry", "np-title": "Cat & Mouse", "np-next-track": "A & B — été", "segment-name": "Rock &amp; Roll", "mini-track": "Tom & Jerry — Cat & Mouse" },
    },
    {
      doc: { artist: "<b>Bold</b>", title: "&lt;i&gt;lean&lt;/i&gt;" },
      want: { "np-artist": "<b>Bold</b>", "np-title": "<i>lean</i>", "mini-track": "<b>Bold</b> — <i>lean</i>" },
    },
    {
      doc: { artist: "</textarea><img src=x onerror=\"window.__pwned=1\">", title: "<script>window.__pwned=2</script>" },
      want: { "np-artist": "</textarea><img src=x onerror=\"window.__pwned=1\">", "np-title": "<script>window.__pwned=2</script>" },
    },
  ];
  const p = await env.open(t);
  for (const row of rows) {
    await feedOnce(p.page, answer({ body: row.doc }));
    const seen = await fields(p.page);
    for (const [id, want] of Object.entries(row.want)) {
      assert.equal(seen[id], want, `${id} for ${JSON.stringify(row.doc)}`);
    }
  }
  const injected = await p.page.evaluate(() => ({
    elements: ["np-artist", "np-title", "np-next-track", "segment-name", "mini-track"].map((id) => document.getElementById(id).children.length),
    pwned: window.__pwned,
  }));
  assert.deepEqual(injected, { elements: [0, 0, 0, 0, 0], pwned: undefined });
});

test("a partial document changes only the members it carries", async (t) => {
  const base = { artist: "Base Artist", title: "Base Title", next_artist: "Next Artist", next_title: "Next Title", rating: 4, segment: "Base Segment" };
  const baseShown = { "np-artist": "Base Artist", "np-title": "Base Title", "np-next-track": "Next Artist — Next Title", "np-rating": "★★☆☆☆", "segment-name": "Base Segment", "mini-track": "Base Artist — Base Title" };
  const rows = [
    { doc: { title: "Only Title" }, changed: { "np-title": "Only Title" } },
    { doc: { artist: "Only Artist" }, changed: { "np-artist": "Only Artist" } },
    { doc: { next_artist: "Lonely", next_title: "" }, changed: {} },
    { doc: { next_title: "Lonely" }, changed: {} },
    { doc: { artist: "", title: null, segment: 0, next_artist: false }, changed: {} },
    { doc: { rating: 9 }, changed: { "np-rating": "★★★★⯪" } },
    { doc: { segment: "Late Show" }, changed: { "segment-name": "Late Show" } },
    { doc: { unrelated: 1 }, changed: {} },
  ];
  const p = await env.open(t);
  for (const row of rows) {
    await feedOnce(p.page, answer({ body: base }));
    assert.deepEqual(await fields(p.page), baseShown);
    await feedOnce(p.page, answer({ body: row.doc }));
    assert.deepEqual(await fields(p.page), { ...baseShown, ...row.changed }, JSON.stringify(row.doc));
  }
});

// Every poll reads the same document most of the time; writing it again would
// lay out and paint the texts and wake the host for nothing.
test("an answer the page already shows writes nothing and reports nothing; a change writes and reports only itself", async (t) => {
  const doc = { artist: "Same Artist", title: "Same Title", next_artist: "Next", next_title: "Up", rating: 7, segment: "Same Segment" };
  const p = await env.open(t);
  await feedOnce(p.page, answer({ body: doc }));
  const reports = async () => (await p.calls()).filter(([name]) => name === "player_state").length;
  const watch = () => p.page.evaluate((ids) => {
    window.__written = [];
    window.__watcher = new MutationObserver((records) => {
      for (const r of records) {
        window.__written.push((r.target.nodeType === Node.ELEMENT_NODE ? r.target : r.target.parentElement).closest("[id]").id);
      }
    });
    for (const id of ids) {
      window.__watcher.observe(document.getElementById(id), { childList: true, characterData: true, subtree: true });
    }
  }, FIELDS);
  const written = () => p.page.evaluate(() => [...new Set(window.__written.concat(window.__watcher.takeRecords().map((r) => r.target.id)))].sort());

  const reportsBefore = await reports();
  await watch();
  await feedOnce(p.page, answer({ body: doc }));
  assert.deepEqual(await written(), []);
  assert.equal(await reports(), reportsBefore);

  await watch();
  await feedOnce(p.page, answer({ body: { ...doc, title: "New Title", rating: 8 } }));
  assert.deepEqual(await written(), ["mini-track", "np-rating", "np-title"]);
  assert.equal(await reports(), reportsBefore + 1);
  assert.equal((await fields(p.page))["np-rating"], "★★★★☆");
});

test("the star row for every rating: five symbols, empty stars dim", async (t) => {
  const rows = [
    [0, "☆☆☆☆☆"], [1, "⯪☆☆☆☆"], [2, "★☆☆☆☆"], [3, "★⯪☆☆☆"], [4, "★★☆☆☆"], [5, "★★⯪☆☆"],
    [6, "★★★☆☆"], [7, "★★★⯪☆"], [8, "★★★★☆"], [9, "★★★★⯪"], [10, "★★★★★"],
    [null, "☆☆☆☆☆"], [7.5, "★★★☆☆"],
    // Out of range or not a number: held to 0..10.
    [11, "★★★★★"], [1e9, "★★★★★"], [-2, "☆☆☆☆☆"], [-1e9, "☆☆☆☆☆"], ["many", "☆☆☆☆☆"], [{}, "☆☆☆☆☆"],
  ];
  const p = await env.open(t);
  for (const [rating, row] of rows) {
    await feedOnce(p.page, answer({ body: { rating } }));
    const seen = await p.page.evaluate(() => {
      const el = document.getElementById("np-rating");
      const dim = [...el.querySelectorAll("span")];
      return {
        text: el.textContent,
        dim: dim.map((s) => [s.textContent, s.getAttribute("style"), getComputedStyle(s).color]),
        colour: getComputedStyle(el).color,
      };
    });
    const empties = [...row].filter((c) => c === "☆").length;
    assert.equal(seen.text, row, `rating ${JSON.stringify(rating)}`);
    assert.deepEqual(seen.dim, Array(empties).fill(["☆", "color:var(--text-dim)", "rgb(85, 85, 112)"]), `rating ${rating}`);
    assert.equal(seen.colour, "rgb(255, 215, 0)");
  }
  // A document without a rating leaves the row standing.
  await feedOnce(p.page, answer({ body: { title: "x" } }));
  assert.equal((await fields(p.page))["np-rating"], "☆☆☆☆☆");
});

test("failed reads leave the display unchanged; all but an error status log the debug line", async (t) => {
  const good = { artist: "Kept Artist", title: "Kept Title", rating: 6 };
  const rows = [
    { name: "status 500", handler: answer({ status: 500, body: { artist: "Server Error" } }), line: null },
    { name: "status 404", handler: answer({ status: 404, body: "" }), line: null },
    { name: "not JSON", handler: answer({ body: "<html>oops</html>" }), line: /JSON/ },
    { name: "JSON null", handler: answer({ body: "null" }), line: /null/ },
    { name: "no CORS header", handler: answer({ body: { artist: "Hidden" }, cors: false }), line: /fetch/i },
    { name: "connection dropped", handler: (req) => req.socket.destroy(), line: /fetch/i },
  ];
  const p = await env.open(t);
  await feedOnce(p.page, answer({ body: good }));
  const shown = await fields(p.page);
  for (const row of rows) {
    p.logs.length = 0;
    await feedOnce(p.page, row.handler);
    assert.deepEqual(await fields(p.page), shown, row.name);
    const lines = await debugLines(p);
    if (row.line) {
      assert.equal(lines.length, 1, row.name);
      assert.equal(lines[0][0], "[KMR] Now Playing fetch failed:");
      assert.equal(typeof lines[0][1], "string", "the message text, not the error object");
      assert.match(lines[0][1], row.line, row.name);
    } else {
      assert.deepEqual(lines, [], row.name);
    }
  }
});

test("an unreachable feed: OFFLINE at start, the debug line, load texts; play still turns LIVE", async (t) => {
  const saved = env.site.state.feedUrl;
  env.site.state.feedUrl = await unreachableUrl();
  t.after(() => { env.site.state.feedUrl = saved; });
  const p = await env.open(t);
  await waitForStatusSet(p.page);
  assert.deepEqual(await statusOf(p.page), { classes: ["offline"], text: "OFFLINE" });
  assert.deepEqual(await fields(p.page), LOAD_TEXTS);
  await waitUntil(() => p.logs.some((l) => l.type === "debug"), "the debug line");
  assert.equal((await debugLines(p))[0][0], "[KMR] Now Playing fetch failed:");
  await p.page.click("#btn-playstop");
  await p.page.waitForFunction(() => document.getElementById("stream-status").classList.contains("live"));
  assert.equal((await statusOf(p.page)).text, "LIVE");
});

test("start-up status from the feed's answer", async (t) => {
  const rows = [
    { name: "200 with CORS", handler: answer({ body: {} }), status: "READY" },
    { name: "204 with CORS", handler: answer({ status: 204, body: "" }), status: "READY" },
    { name: "not JSON but 200", handler: answer({ body: "nope" }), status: "READY" },
    { name: "500", handler: answer({ status: 500, body: "" }), status: "OFFLINE" },
    { name: "404", handler: answer({ status: 404, body: "" }), status: "OFFLINE" },
    { name: "200 without CORS", handler: answer({ body: {}, cors: false }), status: "OFFLINE" },
  ];
  for (const row of rows) {
    await t.test(row.name, async (t) => {
      env.feed.respond(row.handler);
      const p = await env.open(t);
      await waitForStatusSet(p.page);
      assert.equal((await statusOf(p.page)).text, row.status);
      const lines = (await p.kmrLines()).filter(([level]) => level !== "debug");
      assert.deepEqual(lines.map(([, first]) => first), ["[KMR] Kalimora Player starting (Icecast mode)...", "[KMR] Version:"], "the check writes no line");
    });
  }
  env.feed.respond(answer({ body: {} }));
});

test("a hanging read is abandoned after 8 s (OFFLINE, debug line) and the poll goes on every 10 s", async (t) => {
  env.feed.respond(() => {}); // accepts and never answers
  t.after(() => env.feed.respond(answer({ body: {} })));
  const before = env.feed.requests;
  const p = await env.open(t, { clock: true });
  await p.page.waitForFunction(() => document.readyState === "complete");
  // The status check and the first read.
  await waitUntil(() => env.feed.requests === before + 2, "the status check and the first read");
  await p.page.clock.runFor(7900);
  assert.equal((await statusOf(p.page)).text, "CONNECTING...");
  await p.page.clock.runFor(200);
  await p.page.waitForFunction(() => document.getElementById("stream-status").classList.contains("offline"));
  await waitUntil(() => p.logs.some((l) => l.type === "debug"), "the debug line");
  const [line] = await debugLines(p);
  assert.equal(line[0], "[KMR] Now Playing fetch failed:");
  assert.match(line[1], /timed out/);
  await p.page.clock.runFor(2000);
  await waitUntil(() => env.feed.requests === before + 3, "the second read");
  env.feed.respond(answer({ body: { artist: "Tick" } }));
  await p.page.clock.runFor(10000);
  await waitUntil(() => env.feed.requests === before + 4, "the third read");
  await p.page.waitForFunction(() => document.getElementById("np-artist").textContent === "Tick");
});
