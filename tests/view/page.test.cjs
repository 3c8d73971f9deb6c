// The page in a real browser (Debian's chromium, headless, software
// rendering) against the virtual module: the images and the 3D view are
// drawn, the depth canvas holds the frame's colour-mapped depth, and a
// setting changed on the page changes the module's.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { chromium } = require("playwright-core");
const v = require("./view_support.cjs");

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    for (const name of ["chromium", "chromium-browser"]) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  return null;
}

async function launch() {
  const executablePath = findChromium();
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--use-angle=swiftshader", "--enable-unsafe-swiftshader"];
  // The sandbox needs an unprivileged user; as root Chromium refuses to
  // start with it.
  if (process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launchPersistentContext(v.tempDir("lirex-view-browser-"), {
    executablePath, headless: true, args, viewport: { width: 1280, height: 1000 },
  });
}

// The depth messages of the stream by log time, decoded by a third party.
function depthRecorder(url) {
  const client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
  const frames = new Map();
  client.on("advertise", (channels) => {
    const c = channels.find((ch) => ch.topic === "/lirex/depth/image_raw");
    const reader = v.readerFor(c.schema);
    const id = client.subscribe(c.id);
    client.on("message", (m) => {
      if (m.subscriptionId !== id) return;
      frames.set(m.timestamp.toString(), reader.readMessage(new Uint8Array(m.data.buffer, m.data.byteOffset, m.data.byteLength)));
      if (frames.size > 200) frames.delete(frames.keys().next().value);
    });
  });
  return { client, frames };
}

test("the page shows the module live and changes its settings", { skip: findChromium() ? false : "no chromium" }, async (t) => {
  const stateDir = v.tempDir("lirex-view-state-");
  const view = await v.startView([], { stateDir });
  let stopped = false;
  t.after(async () => { if (!stopped) await view.stop(); });
  const recorder = depthRecorder(view.ws);
  t.after(() => recorder.client.close());
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  // A refused setting is a 4xx answer by design; a file the page misses is not.
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) problems.push(m.text()); });
  page.on("response", (r) => { if (!r.url().includes("/api/") && r.status() !== 200) problems.push(`${r.url()}: ${r.status()}`); });
  await page.goto(view.page);

  const panel = page.locator("section.module").first();
  await page.waitForFunction(() => {
    const p = document.querySelector("section.module");
    return p && p.querySelector("canvas.depth").dataset.logTime && Number(p.dataset.cloudPoints) > 0;
  }, null, { timeout: 10000 });

  // The 3D view is drawn: most of a blank canvas is the background.
  const lit = await page.evaluate(() => {
    const gl = document.querySelector(".cloud canvas");
    const c = document.createElement("canvas");
    c.width = gl.width; c.height = gl.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(gl, 0, 0);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 30) ++n;
    return n;
  });
  assert.ok(lit > 2000, `the 3D view lights ${lit} pixels`);

  // Held still, the depth canvas holds the colour map of the frame it
  // names, as the independent client decoded that frame.
  await page.check("#pause");
  await new Promise((r) => setTimeout(r, 200));
  const drawn = await page.evaluate(() => {
    const c = document.querySelector("section.module canvas.depth");
    return { logTime: c.dataset.logTime, width: c.width, height: c.height,
             rgba: Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data) };
  });
  const frame = await v.until(() => recorder.frames.get(drawn.logTime), 5000, "the drawn frame at the independent client");
  assert.equal(drawn.width, frame.width);
  assert.equal(drawn.height, frame.height);
  const depth = new Uint16Array(Buffer.from(frame.data).buffer.slice(0), 0, frame.width * frame.height);
  const expected = v.colourMap(depth);
  let worst = 0, nonBlack = 0;
  for (let i = 0; i < depth.length; ++i) {
    for (let c = 0; c < 3; ++c) worst = Math.max(worst, Math.abs(drawn.rgba[i * 4 + c] - expected[i * 3 + c]));
    if (depth[i]) ++nonBlack;
  }
  assert.ok(worst <= 1, `depth pixels differ from the colour map by up to ${worst}`);
  assert.ok(nonBlack > depth.length / 2, "the frame has depth to show");
  await page.uncheck("#pause");

  const screenshot = process.env.LIREX_VIEW_SCREENSHOT || path.join(v.tempDir("lirex-view-shot-"), "view.png");
  await page.screenshot({ path: screenshot });
  assert.ok(fs.statSync(screenshot).size > 20000);

  // A setting changed on the page: the module's answer is shown, and the
  // module holds it (read back by the server, and by another run of the
  // tool from the virtual module's saved state).
  const before = JSON.parse(await panel.getAttribute("data-settings"))["data-format"];
  const format = before === 2 ? 1 : 2;
  await panel.locator("select[name=data-format]").selectOption(String(format));
  await panel.locator("button[data-setting=data-format]").click();
  await v.until(async () => /set to/.test(await panel.locator("output.answer").textContent()), 5000, "the module's answer");
  assert.equal((await v.state(view.port)).modules[0].settings["data-format"], format);

  // A value the frame pipeline cannot fold (checked before anything is
  // sent): the error is shown, the setting stays.
  await panel.locator("input[name=interleave]").fill("3");
  await panel.locator("button[data-setting=pulsing]").click();
  await v.until(async () => (await panel.locator("output.answer").getAttribute("class")) === "answer error", 5000, "the refusal");
  assert.match(await panel.locator("output.answer").textContent(), /interleave must be 1, 2 or 4/);
  assert.notEqual((await v.state(view.port)).modules[0].settings.pulsing.interleave, 3);

  assert.deepEqual(problems, []);
  await view.stop();
  stopped = true;
  const saved = execFileSync(process.env.LIREXCTL, ["--virtual", "--json", "get", "data-format"],
                             { env: { ...process.env, XDG_STATE_HOME: stateDir } }).toString();
  assert.equal(JSON.parse(saved)["data-format"], format);
});

// Two modules by serial number: a panel each, side by side, each drawing
// its own module's scene, and a setting changed in one panel changes that
// module alone.
test("two modules side by side, each changed on its own", { skip: findChromium() ? false : "no chromium" }, async (t) => {
  const view = await v.startView([], { globalArgs: ["--virtual", "2", "--module", "LXV-0001", "--module", "LXV-0002"] });
  t.after(() => view.stop());
  const browser = await launch();
  t.after(() => browser.close());
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(view.page);
  await page.waitForFunction(() => {
    const ps = document.querySelectorAll("section.module");
    return ps.length === 2 && [...ps].every((p) => p.querySelector("canvas.depth").dataset.logTime && Number(p.dataset.cloudPoints) > 0);
  }, null, { timeout: 10000 });

  await page.check("#pause");
  const panels = await page.evaluate(() => [...document.querySelectorAll("section.module")].map((p) => {
    const c = p.querySelector("canvas.depth");
    const box = p.getBoundingClientRect();
    return { serial: p.dataset.serial, title: p.querySelector(".title").textContent, left: box.left, top: box.top,
             width: box.width, depth: Array.from(c.getContext("2d").getImageData(0, 0, c.width, c.height).data) };
  }));
  assert.deepEqual(panels.map((p) => p.serial), ["LXV-0001", "LXV-0002"]);
  assert.match(panels[1].title, /LXV-0002.*\/lirex\/LXV_0002/);
  assert.equal(panels[0].top, panels[1].top, "the panels share a row");
  assert.ok(panels[1].left >= panels[0].left + panels[0].width, "the second panel is right of the first");
  // Each module's box sits in its own part of the scene: the images differ.
  let differing = 0;
  for (let i = 0; i < panels[0].depth.length; i += 4) if (panels[0].depth[i] !== panels[1].depth[i]) ++differing;
  assert.ok(differing > panels[0].depth.length / 4 / 50, `the two depth images differ in ${differing} pixels`);
  await page.uncheck("#pause");
  if (process.env.LIREX_VIEW_SCREENSHOT_MODULES)
    await page.screenshot({ path: process.env.LIREX_VIEW_SCREENSHOT_MODULES });

  const second = page.locator("section.module").nth(1);
  const settings = async () => (await v.state(view.port)).modules.map((m) => m.settings["data-format"]);
  const [first, before] = await settings();
  const format = before === 2 ? 1 : 2;
  await second.locator("select[name=data-format]").selectOption(String(format));
  await second.locator("button[data-setting=data-format]").click();
  await v.until(async () => /set to/.test(await second.locator("output.answer").textContent()), 5000, "the module's answer");
  assert.deepEqual(await settings(), [first, format]);
  assert.deepEqual(problems, []);
});
