// Checks what a ROS 2 node that joined late received from the publisher,
// with a decoder written by a third party for ROS 2 data and the public
// message definitions: the static transforms (REP 103 body and optical
// frames, the cloud carried into the depth image's frame has the image's
// depth at every valid pixel) and the node on ros_discovery_info with the
// Gids of the publisher's writers.
//
// usage: node graph_check.cjs NPM_DIR PROBE_DIR humble|jazzy [PREFIX_BASE]
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const assert = require("node:assert/strict");
const { createRequire } = require("node:module");

const npmRequire = createRequire(path.join(path.resolve(process.argv[2]), "node_modules", "x.js"));
const { parse } = npmRequire("@foxglove/rosmsg");
const { MessageReader } = npmRequire("@foxglove/rosmsg2-serialization");

const dir = process.argv[3];
const distro = process.argv[4];
const base = process.argv[5] || "lirex";
const reader = (msg) => new MessageReader(parse(fs.readFileSync(path.join(__dirname, msg), "utf8"), { ros2: true }));
const read = (msg, file) => reader(msg).readMessage(fs.readFileSync(path.join(dir, file)));

// Rigid transforms as {t: [x, y, z], q: [x, y, z, w]}.
const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
function rotate(q, v) {
  const u = [q[0], q[1], q[2]];
  const t = cross(u, v).map((c) => 2 * c);
  const c = cross(u, t);
  return [0, 1, 2].map((i) => v[i] + q[3] * t[i] + c[i]);
}
const qmul = (a, b) => [
  a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
  a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0],
  a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3],
  a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2],
];
const compose = (ab, bc) => ({ t: rotate(ab.q, bc.t).map((v, i) => v + ab.t[i]), q: qmul(ab.q, bc.q) });
const inverse = (ab) => {
  const q = [-ab.q[0], -ab.q[1], -ab.q[2], ab.q[3]];
  return { t: rotate(q, ab.t).map((v) => -v), q };
};
const apply = (ab, p) => rotate(ab.q, p).map((v, i) => v + ab.t[i]);

// --- /tf_static
const tf = read("TFMessage.msg", "tf_static.cdr");
const parent = new Map();
for (const t of tf.transforms) {
  const { translation: tr, rotation: r } = t.transform;
  assert.ok(Math.abs(Math.hypot(r.x, r.y, r.z, r.w) - 1) < 1e-9, `unit quaternion for ${t.child_frame_id}`);
  assert.ok(!parent.has(t.child_frame_id), `${t.child_frame_id} has one parent`);
  parent.set(t.child_frame_id, { frame: t.header.frame_id, T: { t: [tr.x, tr.y, tr.z], q: [r.x, r.y, r.z, r.w] } });
}
// The pose of a frame in the tree's root.
function inRoot(frame) {
  let T = { t: [0, 0, 0], q: [0, 0, 0, 1] };
  for (let f = frame, hops = 0; parent.has(f); f = parent.get(f).frame, hops++) {
    assert.ok(hops < 16, "the transforms form a tree");
    T = compose(parent.get(f).T, T);
  }
  return T;
}
const body = `${base}_link`, optical = `${base}_optical_frame`, reference = `${base}_reference`;
for (const f of [optical, reference]) assert.ok(parent.has(f), `/tf_static places ${f}`);
// REP 103: the optical frame looks along the body's x, its x is the body's
// right (-y) and its y the body's down (-z).
const bodyOptical = compose(inverse(inRoot(body)), inRoot(optical));
const near = (a, b, what) => a.forEach((v, i) => assert.ok(Math.abs(v - b[i]) < 1e-9, `${what}: ${a} vs ${b}`));
near(rotate(bodyOptical.q, [0, 0, 1]), [1, 0, 0], "optical z is the body's x");
near(rotate(bodyOptical.q, [1, 0, 0]), [0, -1, 0], "optical x is the body's -y");
near(rotate(bodyOptical.q, [0, 1, 0]), [0, 0, -1], "optical y is the body's -z");

// --- the cloud carried into the depth image's frame
const cloud = read("PointCloud2.msg", "points.cdr");
const depth = read("Image.msg", "depth.cdr");
assert.equal(cloud.header.frame_id, reference, "the cloud is in the reference plane's frame");
assert.equal(depth.header.frame_id, optical, "the depth image is in the optical frame");
assert.deepEqual(cloud.header.stamp, depth.header.stamp, "one frame");
assert.equal(depth.encoding, "16UC1");
assert.equal(depth.width * depth.height, cloud.width * cloud.height, "one pixel a point");
const T = compose(inverse(inRoot(depth.header.frame_id)), inRoot(cloud.header.frame_id));
const points = new DataView(cloud.data.buffer, cloud.data.byteOffset, cloud.data.byteLength);
const depths = new DataView(depth.data.buffer, depth.data.byteOffset, depth.data.byteLength);
const offset = Object.fromEntries(cloud.fields.map((f) => [f.name, f.offset]));
let valid = 0, worst = 0;
for (let p = 0; p < cloud.width * cloud.height; p++) {
  const at = p * cloud.point_step;
  const xyz = ["x", "y", "z"].map((k) => points.getFloat32(at + offset[k], true));
  const d = depths.getUint16(Math.floor(p / depth.width) * depth.step + (p % depth.width) * 2, true);
  if (Number.isNaN(xyz[0])) {
    assert.equal(d, 0, `pixel ${p}: no point, no depth`);
    continue;
  }
  const z = apply(T, xyz)[2];
  assert.ok(d > 0, `pixel ${p}: a point at ${z} m and no depth`);
  const error = Math.abs(d / 1000 - z);
  assert.ok(error <= 0.001, `pixel ${p}: the point's depth ${z} m, the image's ${d} mm`);
  worst = Math.max(worst, error);
  valid++;
}
assert.ok(valid > 0, "a frame with valid points");

// --- ros_discovery_info
const gidBytes = distro === "humble" ? 24 : 16;
const info = read(`ParticipantEntitiesInfo-${distro}.msg`, "discovery.cdr");
const hex = (g) => Buffer.from(g.data).toString("hex");
const announced = fs.readFileSync(path.join(dir, "writers.txt"), "utf8").trim().split("\n").map((l) => l.split(" "));
const participantGuid = announced.pop()[1];
const writers = announced.map(([guid]) => guid);
const padding = "00".repeat(gidBytes - 16);
assert.equal(info.gid.data.length, gidBytes, "the participant's Gid size");
assert.equal(hex(info.gid), participantGuid + padding, "the participant's Gid is its GUID");
assert.equal(info.node_entities_info_seq.length, 1, "one node");
const node = info.node_entities_info_seq[0];
assert.equal(node.node_namespace, "/");
assert.equal(node.node_name, `${base}_publisher`);
assert.equal(node.reader_gid_seq.length, 0);
for (const g of node.writer_gid_seq) assert.equal(g.data.length, gidBytes, "a writer's Gid size");
assert.deepEqual(node.writer_gid_seq.map(hex).sort(), writers.map((w) => w + padding).sort(),
  "the node's writers are the participant's writers");
for (const topic of ["points", "depth/image_raw", "range/image_raw", "intensity/image_raw"].map((t) => `rt/${base}/${t}`)
  .concat(["rt/tf_static"]))
  assert.ok(announced.some(([, t]) => t === topic), `the node writes ${topic}`);

console.log(`graph check (${distro}): /tf_static ${[...parent.keys()].map((c) => `${parent.get(c).frame} -> ${c}`).join(", ")}; ` +
  `${valid} valid points of ${cloud.width} x ${cloud.height} at their depth (worst ${(worst * 1000).toFixed(3)} mm); ` +
  `node /${node.node_name} with ${node.writer_gid_seq.length} writers, ${gidBytes}-byte Gids`);
