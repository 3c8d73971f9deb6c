// Reads a PointCloud2 sample as a ROS 2 node received it, with a decoder
// written by a third party for ROS 2 data (@foxglove/rosmsg parses the
// public message definition, @foxglove/rosmsg2-serialization decodes the
// CDR), and checks that it gives the fields the project's subscriber
// decoded and the library's metric points.
//
// usage: node decode_cloud.cjs NPM_DIR SAMPLE_DIR
// SAMPLE_DIR holds sample.cdr, sample.json, sample-data.bin and expected.bin.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const assert = require("node:assert/strict");
const { createRequire } = require("node:module");

const npmRequire = createRequire(path.join(path.resolve(process.argv[2]), "node_modules", "x.js"));
const { parse } = npmRequire("@foxglove/rosmsg");
const { MessageReader } = npmRequire("@foxglove/rosmsg2-serialization");

const dir = process.argv[3];
const definition = fs.readFileSync(path.join(__dirname, "PointCloud2.msg"), "utf8");
const reader = new MessageReader(parse(definition, { ros2: true }));
const cdr = fs.readFileSync(path.join(dir, "sample.cdr"));
const m = reader.readMessage(cdr);
const want = JSON.parse(fs.readFileSync(path.join(dir, "sample.json"), "utf8"));

assert.equal(m.header.stamp.sec, want.header.stamp.sec, "stamp sec");
assert.equal(m.header.stamp.nanosec, want.header.stamp.nanosec, "stamp nanosec");
assert.equal(m.header.frame_id, want.header.frame_id, "frame_id");
for (const k of ["height", "width", "is_bigendian", "point_step", "row_step", "is_dense"]) {
  assert.equal(m[k], want[k], k);
}
assert.equal(m.fields.length, want.fields.length, "field count");
m.fields.forEach((f, i) => {
  for (const k of ["name", "offset", "datatype", "count"]) assert.equal(f[k], want.fields[i][k], `field ${i} ${k}`);
});
assert.deepEqual(Buffer.from(m.data), fs.readFileSync(path.join(dir, "sample-data.bin")), "data bytes");

// The data read as the fields say, against the library's points.
const expected = new Float32Array(new Uint8Array(fs.readFileSync(path.join(dir, "expected.bin"))).buffer);
const view = new DataView(m.data.buffer, m.data.byteOffset, m.data.byteLength);
const offsets = Object.fromEntries(m.fields.map((f) => [f.name, f.offset]));
const points = m.width * m.height;
assert.equal(expected.length, points * 4, "point count");
let valid = 0;
for (let p = 0; p < points; p++) {
  ["x", "y", "z", "intensity"].forEach((name, c) => {
    const v = view.getFloat32(p * m.point_step + offsets[name], !m.is_bigendian);
    const e = expected[p * 4 + c];
    if (Number.isNaN(e)) assert.ok(Number.isNaN(v), `point ${p} ${name} should be NaN`);
    else assert.equal(v, e, `point ${p} ${name}`);
  });
  if (!Number.isNaN(expected[p * 4])) valid++;
}
// Nothing after the message but the padding the encapsulation header announces.
assert.equal(cdr.length - reader.lastReadByteLength(), cdr[3] & 3, "bytes beyond the message and its padding");
console.log(`independent decoder: ${m.width} x ${m.height} cloud, ${valid} valid points, frame ${m.header.frame_id}, ` +
  `stamp ${m.header.stamp.sec}.${String(m.header.stamp.nanosec).padStart(9, "0")}: same fields and points`);
