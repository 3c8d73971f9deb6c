// Reads the two ROS 2 messages the server sends (sensor_msgs/msg/Image and
// sensor_msgs/msg/PointCloud2) from little-endian CDR: after the 4-byte
// encapsulation header, each value is aligned to its own size counted from
// the end of the header.
"use strict";

class CdrReader {
  constructor(buffer, offset, length) {
    this.view = new DataView(buffer, offset, length);
    this.bytes = new Uint8Array(buffer, offset, length);
    if (length < 4 || this.bytes[1] !== 1) throw new Error("not little-endian CDR");
    this.at = 4;
  }
  align(n) { this.at += (n - ((this.at - 4) % n)) % n; }
  u8() { return this.view.getUint8(this.at++); }
  u32() { this.align(4); const v = this.view.getUint32(this.at, true); this.at += 4; return v; }
  i32() { this.align(4); const v = this.view.getInt32(this.at, true); this.at += 4; return v; }
  string() {
    const n = this.u32();
    const s = new TextDecoder().decode(this.bytes.subarray(this.at, this.at + n - 1));
    this.at += n;
    return s;
  }
  // A uint8[] in place: a view, no copy.
  bytesView() {
    const n = this.u32();
    if (this.at + n > this.bytes.length) throw new Error("message cut short");
    const v = this.bytes.subarray(this.at, this.at + n);
    this.at += n;
    return v;
  }
  header() { return { sec: this.i32(), nanosec: this.u32(), frameId: this.string() }; }
}

function decodeImage(buffer, offset, length) {
  const r = new CdrReader(buffer, offset, length);
  const m = { header: r.header(), height: r.u32(), width: r.u32(), encoding: r.string() };
  m.isBigendian = r.u8();
  m.step = r.u32();
  m.data = r.bytesView();
  return m;
}

function decodePointCloud2(buffer, offset, length) {
  const r = new CdrReader(buffer, offset, length);
  const m = { header: r.header(), height: r.u32(), width: r.u32(), fields: [] };
  const count = r.u32();
  for (let i = 0; i < count; ++i)
    m.fields.push({ name: r.string(), offset: r.u32(), datatype: r.u8(), count: r.u32() });
  m.isBigendian = r.u8() !== 0;
  m.pointStep = r.u32();
  m.rowStep = r.u32();
  m.data = r.bytesView();
  m.isDense = r.u8() !== 0;
  return m;
}
