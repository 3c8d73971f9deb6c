// The live view: one panel per module, each subscribing to its module's
// channels over the Foxglove WebSocket protocol on the page's own server.
"use strict";

const token = new URLSearchParams(location.search).get("token") || "";
const panels = new Map();  // channel id -> { panel, kind }
const paused = () => document.getElementById("pause").checked;

// The colour scale of the tool's preview images, near to far.
const SCALE = [[0.10, 0.05, 0.45], [0.05, 0.35, 0.95], [0.05, 0.85, 0.90],
               [0.35, 0.90, 0.25], [0.98, 0.85, 0.10], [0.85, 0.10, 0.05]];
function scaleColour(t, out, at) {
  const pos = Math.min(Math.max(t, 0), 1) * (SCALE.length - 1);
  const i = Math.min(Math.floor(pos), SCALE.length - 2);
  const f = pos - i;
  for (let c = 0; c < 3; ++c) {
    const v = SCALE[i][c] + (SCALE[i + 1][c] - SCALE[i][c]) * f;
    out[at + c] = Math.floor(Math.min(Math.max(v, 0), 1) * 255 + 0.5);
  }
}

// 16-bit values spread from the smallest to the largest non-zero one over
// the scale; 0 (no return) black.
function drawImage(canvas, image, lowLabel, highLabel) {
  const values = new Uint16Array(image.data.buffer.slice(image.data.byteOffset, image.data.byteOffset + image.width * image.height * 2));
  let lo = 65535, hi = 0;
  for (const v of values) if (v !== 0) { if (v < lo) lo = v; if (v > hi) hi = v; }
  const span = hi > lo ? hi - lo : 1;
  canvas.width = image.width;
  canvas.height = image.height;
  const ctx = canvas.getContext("2d");
  const pixels = ctx.createImageData(image.width, image.height);
  const rgb = [0, 0, 0];
  for (let i = 0; i < values.length; ++i) {
    const p = i * 4;
    pixels.data[p + 3] = 255;
    if (values[i] === 0) continue;
    scaleColour((values[i] - lo) / span, rgb, 0);
    pixels.data[p] = rgb[0]; pixels.data[p + 1] = rgb[1]; pixels.data[p + 2] = rgb[2];
  }
  ctx.putImageData(pixels, 0, 0);
  lowLabel.textContent = hi > 0 ? String(lo) : "";
  highLabel.textContent = hi > 0 ? String(hi) : "";
}

function drawScaleBar(canvas) {
  const ctx = canvas.getContext("2d");
  const bar = ctx.createImageData(canvas.width, canvas.height);
  for (let x = 0; x < canvas.width; ++x) {
    const rgb = [0, 0, 0];
    scaleColour(x / (canvas.width - 1), rgb, 0);
    for (let y = 0; y < canvas.height; ++y) {
      const p = (y * canvas.width + x) * 4;
      bar.data[p] = rgb[0]; bar.data[p + 1] = rgb[1]; bar.data[p + 2] = rgb[2]; bar.data[p + 3] = 255;
    }
  }
  ctx.putImageData(bar, 0, 0);
}

class Cloud {
  constructor(container) {
    this.renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(1);
    container.appendChild(this.renderer.domElement);
    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x000000);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 50);
    // z is the height above the reference plane toward the module: z up.
    this.camera.up.set(0, 0, 1);
    this.controls = new THREE.OrbitControls(this.camera, this.renderer.domElement);
    this.framed = false;
    this.geometry = new THREE.BufferGeometry();
    this.positions = new Float32Array(0);
    this.colours = new Float32Array(0);
    this.points = new THREE.Points(this.geometry, new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: THREE.VertexColors }));
    this.scene.add(this.points);
    this.container = container;
    this.controls.addEventListener("change", () => this.render());
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }
  resize() {
    const w = this.container.clientWidth, h = this.container.clientHeight;
    this.renderer.setSize(w, h);
    this.camera.aspect = w / Math.max(h, 1);
    this.camera.updateProjectionMatrix();
    this.render();
  }
  show(cloud) {
    const n = cloud.width * cloud.height;
    if (this.positions.length !== n * 3) {
      this.positions = new Float32Array(n * 3);
      this.colours = new Float32Array(n * 3);
      this.geometry.setAttribute("position", new THREE.BufferAttribute(this.positions, 3));
      this.geometry.setAttribute("color", new THREE.BufferAttribute(this.colours, 3));
    }
    const view = new DataView(cloud.data.buffer, cloud.data.byteOffset, cloud.data.byteLength);
    const off = {};
    for (const f of cloud.fields) off[f.name] = f.offset;
    let valid = 0, zlo = Infinity, zhi = -Infinity;
    for (let i = 0; i < n; ++i) {
      const at = i * cloud.pointStep;
      const x = view.getFloat32(at + off.x, true), y = view.getFloat32(at + off.y, true), z = view.getFloat32(at + off.z, true);
      if (Number.isNaN(x) || Number.isNaN(y) || Number.isNaN(z)) continue;
      this.positions[valid * 3] = x; this.positions[valid * 3 + 1] = y; this.positions[valid * 3 + 2] = z;
      if (z < zlo) zlo = z;
      if (z > zhi) zhi = z;
      ++valid;
    }
    const rgb = [0, 0, 0];
    for (let i = 0; i < valid; ++i) {
      scaleColour(zhi > zlo ? (this.positions[i * 3 + 2] - zlo) / (zhi - zlo) : 0.5, rgb, 0);
      this.colours[i * 3] = rgb[0] / 255; this.colours[i * 3 + 1] = rgb[1] / 255; this.colours[i * 3 + 2] = rgb[2] / 255;
    }
    this.geometry.setDrawRange(0, valid);
    this.geometry.attributes.position.needsUpdate = true;
    this.geometry.attributes.color.needsUpdate = true;
    this.geometry.computeBoundingSphere();
    if (!this.framed && valid > 0) {
      // The first cloud sets where the camera looks: at its middle, from
      // in front of it and above.
      const { center, radius } = this.geometry.boundingSphere;
      this.controls.target.copy(center);
      this.camera.position.set(center.x, center.y - 1.3 * radius, center.z + 0.9 * radius);
      this.camera.near = radius / 100;
      this.camera.far = radius * 20;
      this.camera.updateProjectionMatrix();
      this.controls.update();
      this.framed = true;
    }
    this.render();
    return valid;
  }
  render() { this.renderer.render(this.scene, this.camera); }
}

class Panel {
  constructor(module) {
    this.module = module;
    const node = document.getElementById("module-template").content.firstElementChild.cloneNode(true);
    this.node = node;
    node.dataset.prefix = module.prefix;
    if (module.serial) node.dataset.serial = module.serial;
    node.querySelector(".title").textContent = module.serial ? `${module.serial} (${module.prefix})` : module.prefix;
    document.getElementById("modules").appendChild(node);
    this.q = (s) => node.querySelector(s);
    drawScaleBar(this.q(".depth-scale"));
    drawScaleBar(this.q(".intensity-scale"));
    this.cloud = typeof THREE !== "undefined" ? new Cloud(this.q(".cloud")) : null;
    this.arrivals = [];
    for (const b of node.querySelectorAll("button[data-setting]"))
      b.addEventListener("click", () => this.apply(b.dataset.setting));
    this.q(".save").addEventListener("click", () => this.post("save", { module: this.module.prefix }));
    this.showSettings(module.settings);
  }
  showSettings(s) {
    const form = this.q(".settings");
    if (s.pulsing) for (const k of ["mode", "pulses", "interleave", "param"]) form.elements[k].value = s.pulsing[k];
    if (s["data-format"] !== undefined) form.elements["data-format"].value = String(s["data-format"]);
    if (s.preset !== undefined) form.elements.preset.value = String(s.preset);
    this.node.dataset.settings = JSON.stringify(s);
  }
  showState(m, server) {
    this.q(".dropped-module").textContent = String(m.dropped_before_host);
    this.q(".dropped-host").textContent = String(m.dropped_in_host);
    this.q(".dropped-clients").textContent = String(server.dropped);
  }
  apply(setting) {
    const form = this.q(".settings");
    let value;
    if (setting === "pulsing") {
      value = {};
      for (const k of ["mode", "pulses", "interleave", "param"]) value[k] = Number(form.elements[k].value);
    } else {
      value = Number(form.elements[setting].value);
    }
    this.post("settings", { module: this.module.prefix, setting, value });
  }
  async post(what, body) {
    const out = this.q(".answer");
    out.textContent = "…";
    out.classList.remove("error");
    try {
      const r = await fetch("/api/" + what, { method: "POST", headers: { "Content-Type": "application/json", "X-Lirex-Token": token }, body: JSON.stringify(body) });
      const a = await r.json();
      out.textContent = a.ok ? (a.answer || "saved " + a.files.join(", ")) : a.error;
      out.classList.toggle("error", !a.ok);
      if (a.settings) this.showSettings(a.settings);
    } catch (e) {
      out.textContent = String(e);
      out.classList.add("error");
    }
  }
  message(kind, logTime, buffer, offset, length) {
    if (kind === "points") {
      const now = performance.now();
      this.arrivals.push(now);
      while (this.arrivals.length && this.arrivals[0] < now - 2000) this.arrivals.shift();
      const seconds = this.arrivals.length > 1 ? (this.arrivals[this.arrivals.length - 1] - this.arrivals[0]) / 1000 : 0;
      this.q(".rate").textContent = seconds > 0 ? ((this.arrivals.length - 1) / seconds).toFixed(1) : "-";
      this.q(".latency").textContent = (Date.now() - Number(logTime / 1000000n)).toFixed(0);
    }
    if (paused()) return;
    if (kind === "points") {
      if (this.cloud) this.node.dataset.cloudPoints = String(this.cloud.show(decodePointCloud2(buffer, offset, length)));
    } else {
      const canvas = this.q("." + kind);
      drawImage(canvas, decodeImage(buffer, offset, length), this.q("." + kind + "-lo"), this.q("." + kind + "-hi"));
      canvas.dataset.logTime = logTime.toString();
    }
  }
}

async function fetchState() {
  const r = await fetch("/api/state");
  if (!r.ok) throw new Error("state: " + r.status);
  return r.json();
}

function connect(modules) {
  const ws = new WebSocket("ws://" + location.host + "/", "foxglove.websocket.v1");
  ws.binaryType = "arraybuffer";
  const status = document.getElementById("connection");
  ws.onopen = () => { status.textContent = "connected"; status.classList.add("up"); };
  ws.onclose = () => { status.textContent = "disconnected"; status.classList.remove("up"); setTimeout(() => connect(modules), 1000); };
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      const m = JSON.parse(event.data);
      if (m.op !== "advertise") return;
      const subscriptions = [];
      for (const c of m.channels) {
        for (const p of modules) {
          for (const [kind, id] of Object.entries(p.module.channels)) {
            if (id === c.id) {
              panels.set(c.id, { panel: p, kind });
              subscriptions.push({ id: c.id, channelId: c.id });
            }
          }
        }
      }
      ws.send(JSON.stringify({ op: "subscribe", subscriptions }));
      return;
    }
    const view = new DataView(event.data);
    if (view.getUint8(0) !== 1) return;
    const target = panels.get(view.getUint32(1, true));
    if (target) target.panel.message(target.kind, view.getBigUint64(5, true), event.data, 13, event.data.byteLength - 13);
  };
}

async function start() {
  let state;
  for (;;) {
    try { state = await fetchState(); break; } catch (e) { await new Promise((r) => setTimeout(r, 500)); }
  }
  const modules = state.modules.map((m) => new Panel(m));
  connect(modules);
  setInterval(async () => {
    try {
      const s = await fetchState();
      s.modules.forEach((m, i) => { if (modules[i]) modules[i].showState(m, s.server); });
    } catch (e) { /* shown by the connection state */ }
  }, 1000);
}

start();
