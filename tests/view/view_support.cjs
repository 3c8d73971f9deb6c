// Runs `lirexctl view` against the virtual module for a test: a free
// loopback port, its own state folder, and a clean end on SIGINT.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const http = require("node:http");

const LIREXCTL = process.env.LIREXCTL;
if (!LIREXCTL) throw new Error("LIREXCTL names the tool under test");

// Folders made for a test; removed with everything in them when the test
// file's process ends.
const madeDirs = [];
process.on("exit", () => {
  for (const dir of madeDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  madeDirs.push(dir);
  return dir;
}

// Starts the tool; resolves once it printed the page's address.
function startView(extraArgs = [], { stateDir = tempDir("lirex-view-state-"), globalArgs = ["--virtual"] } = {}) {
  const output = tempDir("lirex-view-out-");
  const args = [...globalArgs, "view", "--listen", "127.0.0.1:0", "--output", output, ...extraArgs];
  const child = spawn(LIREXCTL, args, { env: { ...process.env, XDG_STATE_HOME: stateDir }, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "", stderr = "";
  child.stdout.on("data", (d) => { stdout += d; });
  child.stderr.on("data", (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return new Promise((resolve, reject) => {
    const check = () => {
      const m = /open (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))/.exec(stdout);
      if (!m) return;
      child.stdout.off("data", check);
      resolve({
        child, page: m[1], port: Number(m[2]), token: m[3], output, stateDir,
        origin: `http://127.0.0.1:${m[2]}`, ws: `ws://127.0.0.1:${m[2]}`,
        stderr: () => stderr,
        // Ctrl-C: the tool must end by itself, cleanly.
        async stop() {
          child.kill("SIGINT");
          const r = await exited;
          if (r.code !== 0) throw new Error(`lirexctl view ended with ${JSON.stringify(r)}: ${stderr}`);
        },
      });
    };
    child.stdout.on("data", check);
    exited.then((r) => reject(new Error(`lirexctl view ended early (${JSON.stringify(r)}): ${stderr}`)));
  });
}

// One HTTP request with the path exactly as given (no normalisation).
function request(port, { method = "GET", path: p = "/", headers = {}, body } = {}) {
  // The server takes a body of a stated length, not a chunked one.
  if (body !== undefined) headers = { ...headers, "Content-Length": Buffer.byteLength(body) };
  return new Promise((resolve, reject) => {
    const r = http.request({ host: "127.0.0.1", port, method, path: p, headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    r.on("error", reject);
    if (body !== undefined) r.write(body);
    r.end();
  });
}

async function state(port) {
  const r = await request(port, { path: "/api/state" });
  if (r.status !== 200) throw new Error(`state: ${r.status}`);
  return JSON.parse(r.body.toString());
}

function post(port, what, token, body) {
  const headers = { "Content-Type": "application/json" };
  if (token !== undefined) headers["X-Lirex-Token"] = token;
  return request(port, { method: "POST", path: "/api/" + what, headers, body: JSON.stringify(body) })
    .then((r) => ({ status: r.status, json: JSON.parse(r.body.toString()) }));
}

// The decoders of a third party, given the schema text the server sent.
function readerFor(schema) {
  const { parse } = require("@foxglove/rosmsg");
  const { MessageReader } = require("@foxglove/rosmsg2-serialization");
  return new MessageReader(parse(schema, { ros2: true }));
}

// Resolves when check() returns a value other than undefined, or rejects
// after limitMs. Polls: the page and the server have no event for a test.
async function until(check, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await check();
    if (v !== undefined && v !== false) return v;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// The colour scale of the tool's previews, written again from its
// definition (near to far over the non-zero range; 0 black).
const SCALE = [[0.10, 0.05, 0.45], [0.05, 0.35, 0.95], [0.05, 0.85, 0.90],
               [0.35, 0.90, 0.25], [0.98, 0.85, 0.10], [0.85, 0.10, 0.05]];
function colourMap(values) {
  let lo = 65535, hi = 0;
  for (const v of values) if (v) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  const span = hi > lo ? hi - lo : 1;
  const rgb = new Uint8Array(values.length * 3);
  values.forEach((v, i) => {
    if (!v) return;
    const pos = Math.min(Math.max((v - lo) / span, 0), 1) * (SCALE.length - 1);
    const k = Math.min(Math.floor(pos), SCALE.length - 2);
    const f = pos - k;
    for (let c = 0; c < 3; ++c)
      rgb[i * 3 + c] = Math.round(Math.min(Math.max(SCALE[k][c] + (SCALE[k + 1][c] - SCALE[k][c]) * f, 0), 1) * 255);
  });
  return rgb;
}

// A PNG's pixels (8-bit RGB or 16-bit grey, not interlaced): enough to
// read back the tool's own files.
function readPng(buffer) {
  const zlib = require("node:zlib");
  let at = 8, width = 0, height = 0, depth = 0, type = 0;
  const idat = [];
  while (at < buffer.length) {
    const len = buffer.readUInt32BE(at), kind = buffer.toString("latin1", at + 4, at + 8);
    const data = buffer.subarray(at + 8, at + 8 + len);
    if (kind === "IHDR") { width = data.readUInt32BE(0); height = data.readUInt32BE(4); depth = data[8]; type = data[9]; }
    if (kind === "IDAT") idat.push(data);
    at += 12 + len;
  }
  const channels = type === 2 ? 3 : 1, bpp = channels * depth / 8, stride = width * bpp;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; ++x) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= bpp ? out[y * stride + x - bpp] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= bpp && y > 0 ? out[(y - 1) * stride + x - bpp] : 0;
      let p = 0;
      if (filter === 1) p = a; else if (filter === 2) p = b; else if (filter === 3) p = (a + b) >> 1;
      else if (filter === 4) { const e = a + b - c, pa = Math.abs(e - a), pb = Math.abs(e - b), pc = Math.abs(e - c); p = pa <= pb && pa <= pc ? a : pb <= pc ? b : c; }
      out[y * stride + x] = (v + p) & 0xff;
    }
  }
  if (depth === 16) {
    const values = new Uint16Array(width * height);
    for (let i = 0; i < values.length; ++i) values[i] = out.readUInt16BE(i * 2);
    return { width, height, values };
  }
  return { width, height, rgb: new Uint8Array(out) };
}

module.exports = { startView, request, state, post, readerFor, until, colourMap, readPng, tempDir };
