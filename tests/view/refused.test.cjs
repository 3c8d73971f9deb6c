// What `lirexctl view` refuses: other sites' pages, changes without the
// token, and any file outside its own.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { spawnSync } = require("node:child_process");
const WebSocket = require("ws");
const v = require("./view_support.cjs");

const ALLOWED = "http://viewer.example.test:9000";

// Resolves with the HTTP status of an upgrade: 101 when it was taken.
function upgradeStatus(url, headers, protocols = ["foxglove.websocket.v1"]) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocols, { headers });
    ws.on("open", () => { ws.close(); resolve(101); });
    ws.on("unexpected-response", (req, res) => { resolve(res.statusCode); req.destroy(); });
    ws.on("error", (e) => { if (!String(e).includes("Unexpected server response")) reject(e); });
  });
}

let view;
test.before(async () => { view = await v.startView(["--allow-origin", ALLOWED]); });
test.after(() => view.stop());

test("WebSocket upgrades: other origins get 403; none, the page's own and an allowed one are taken", async () => {
  const cases = [
    [{ Origin: "http://example.invalid" }, 403],
    [{ Origin: "null" }, 403],
    [{ Origin: view.origin + ".example.invalid" }, 403],
    // A name that resolves to this machine is still someone else's page.
    [{ Origin: `http://rebind.example.invalid:${view.port}`, Host: `rebind.example.invalid:${view.port}` }, 403],
    [{}, 101],
    [{ Origin: view.origin }, 101],
    [{ Origin: ALLOWED }, 101],
  ];
  for (const [headers, status] of cases)
    assert.equal(await upgradeStatus(view.ws, headers), status, JSON.stringify(headers));
  assert.equal(await upgradeStatus(view.ws, {}, ["some.other.protocol"]), 400, "an upgrade without the Foxglove subprotocol");
});

test("HTTP requests from other origins get 403", async () => {
  for (const p of ["/", "/api/state", "/view.js"]) {
    const r = await v.request(view.port, { path: p, headers: { Origin: "http://example.invalid" } });
    assert.equal(r.status, 403, p);
  }
  const r = await v.request(view.port, { path: "/api/state", headers: { Origin: ALLOWED } });
  assert.equal(r.status, 200);
});

test("changing a setting or saving needs the token; the module keeps its setting", async () => {
  const before = (await v.state(view.port)).modules[0].settings["data-format"];
  const change = { setting: "data-format", value: before === 2 ? 1 : 2 };
  for (const token of [undefined, "", "0".repeat(64), view.token.slice(0, -1), view.token + "0", view.token.toUpperCase()]) {
    const r = await v.post(view.port, "settings", token, change);
    assert.equal(r.status, 403, `token ${token}`);
  }
  assert.equal((await v.post(view.port, "save", undefined, {})).status, 403);
  assert.equal((await v.state(view.port)).modules[0].settings["data-format"], before);

  const ok = await v.post(view.port, "settings", view.token, change);
  assert.equal(ok.status, 200, JSON.stringify(ok.json));
  assert.equal(ok.json.settings["data-format"], change.value);
  const refused = await v.post(view.port, "settings", view.token, { setting: "data-format", value: 9 });
  assert.equal(refused.status, 400);
  assert.match(refused.json.error, /data-format/);
});

test("only the server's own files: no path outside its folders, in any spelling", async () => {
  const outside = [
    "/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/%2E%2E/%2E%2E/etc/passwd", "/..%2f..%2fetc%2fpasswd",
    "/..%2F..%2Fetc%2Fpasswd", "/%252e%252e/%252e%252e/etc/passwd", "/..%5c..%5cetc%5cpasswd", "/.%2e/.%2e/etc/passwd",
    "/three/../../../../etc/passwd", "/three/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd",
    "/etc/passwd", "/view.js%00.png", "/%", "/three/", "/.hidden",
  ];
  for (const p of outside) {
    const r = await v.request(view.port, { path: p });
    assert.ok(r.status === 404 || r.status === 400, `${p}: ${r.status}`);
    assert.ok(!r.body.toString().includes("root:"), p);
  }
  const kinds = [["/", "text/html"], ["/view.js", "text/javascript"], ["/view.css", "text/css"],
                 ["/three/three.min.js", "text/javascript"], ["/three/examples/js/controls/OrbitControls.js", "text/javascript"]];
  for (const [p, type] of kinds) {
    const r = await v.request(view.port, { path: p });
    assert.equal(r.status, 200, p);
    assert.ok(r.headers["content-type"].startsWith(type), `${p}: ${r.headers["content-type"]}`);
    assert.match(r.headers["content-security-policy"], /default-src 'none'/);
    assert.equal(r.headers["x-content-type-options"], "nosniff");
  }
  assert.equal((await v.request(view.port, { method: "DELETE", path: "/" })).status, 405);
});

test("a Host header adds nothing to the page's security policy", async () => {
  for (const host of [`127.0.0.1:${view.port}; script-src *`, `127.0.0.1:${view.port} 'unsafe-inline'`]) {
    const r = await v.request(view.port, { path: "/", headers: { Host: host } });
    const policy = r.headers["content-security-policy"];
    assert.ok(policy && !policy.includes("*") && !policy.includes("unsafe"), `${host}: ${policy}`);
    assert.match(policy, /script-src 'self';/);
  }
});

test("a change or save for a module the tool does not show is refused", async () => {
  for (const module of ["/other", 3, null]) {
    const r = await v.post(view.port, "settings", view.token, { module, setting: "data-format", value: 1 });
    assert.equal(r.status, 404, JSON.stringify(module));
  }
  assert.equal((await v.post(view.port, "save", view.token, { module: "/other" })).status, 404);
});

// Any address other machines can reach is announced. The tool listens on
// all addresses only inside a network namespace of its own (nothing but
// its loopback there), so the test opens nothing to the network.
const ownNetwork = spawnSync("unshare", ["-rn", "true"]).status === 0;
test("listening beyond loopback warns; on loopback it does not", { skip: ownNetwork ? false : "no network namespace" }, () => {
  assert.doesNotMatch(view.stderr(), /warning/);
  const r = spawnSync("unshare", ["-rn", process.env.LIREXCTL, "--virtual", "view", "--listen", "0.0.0.0:0", "--seconds", "1",
                                  "--output", v.tempDir("lirex-view-out-")],
                      { env: { ...process.env, XDG_STATE_HOME: v.tempDir("lirex-view-state-") }, timeout: 60000 });
  assert.equal(r.status, 0, r.stderr.toString());
  assert.match(r.stderr.toString(), /warning: listening on 0\.0\.0\.0, which other machines can reach/);
});

test("--module: an unknown serial number, two modules under one prefix and a stream format are refused", () => {
  const cases = [
    [["--module", "LXV-0009"], [], 3, /no module LXV-0009/],
    [["--virtual", "2", "--module", "LXV-0001=/lirex/a", "--module", "LXV-0002=/lirex/a"], [], 2, /same prefix/],
    [["--module", "LXV-0001=/lirex/x-y"], [], 2, /prefix/],
    [["--module", "LXV-0001"], ["--format", "0"], 2, /preset/],
  ];
  for (const [globalArgs, args, code, message] of cases) {
    const r = spawnSync(process.env.LIREXCTL, ["--virtual", ...globalArgs, "view", "--listen", "127.0.0.1:0", "--seconds", "1", ...args],
                        { env: { ...process.env, XDG_STATE_HOME: v.tempDir("lirex-view-state-") }, timeout: 60000 });
    assert.equal(r.status, code, `${globalArgs.join(" ")} view ${args.join(" ")}: ${r.stderr}`);
    assert.match(r.stderr.toString(), message);
  }
});
