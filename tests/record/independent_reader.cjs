// Reads recordings with third-party libraries only: @mcap/core for the
// file (its indexed reader through the summary, and its stream reader
// with CRC checks over every record), @foxglove/rosmsg to parse each
// channel's ros2msg schema and @foxglove/rosmsg2-serialization to decode
// the CDR messages from it. Prints one line per decoded message; the test
// that runs it compares the lines with what the project's reader decodes.
//
// usage: node independent_reader.cjs NPM_DIR FILE.mcap...
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { createRequire } = require("node:module");

const npmRequire = createRequire(path.join(path.resolve(process.argv[2]), "node_modules", "x.js"));
const { McapIndexedReader, McapStreamReader } = npmRequire("@mcap/core");
const { parse } = npmRequire("@foxglove/rosmsg");
const { MessageReader } = npmRequire("@foxglove/rosmsg2-serialization");
const fzstd = npmRequire("fzstd");
const lz4 = npmRequire("lz4js");

const decompressHandlers = {
  zstd: (data, size) => fzstd.decompress(data, new Uint8Array(Number(size))),
  lz4: (data, size) => {
    const out = new Uint8Array(Number(size));
    const n = lz4.decompressFrame(data, out);
    if (n !== Number(size)) throw new Error(`lz4 chunk gave ${n} bytes, expected ${size}`);
    return out;
  },
};

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) {
    h ^= bytes[i];
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}

const stampNs = (s) => BigInt(s.sec) * 1000000000n + BigInt(s.nanosec);

function describe(schemaName, m) {
  switch (schemaName) {
    case "lirex_msgs/msg/RawFrame":
      return `raw ${m.sequence} ${m.monotonic_ns} ${m.realtime_ns} ${stampNs(m.header.stamp)} ${m.header.frame_id} ` +
        `${m.dropped_before} ${m.data_format} ${m.channels} ${m.pulses_effective}x${m.lines_effective} ` +
        `${m.samples} ${m.data.length} ${fnv1a(m.data)}`;
    case "lirex_msgs/msg/Settings":
      return `settings ${m.reason} ${m.module_settings} ${m.data_format} ${m.pulses_effective}x${m.lines_effective} ` +
        `${m.pulses_per_line} ${m.host_interleave} ${m.stream_formats.length} ${m.stream_format_index} ` +
        `${m.calibration.length} ${fnv1a(m.calibration)}`;
    case "sensor_msgs/msg/PointCloud2":
      return `points ${stampNs(m.header.stamp)} ${m.header.frame_id} ${m.width}x${m.height} ` +
        `${m.fields.map((f) => `${f.name}:${f.offset}:${f.datatype}:${f.count}`).join(",")} ` +
        `${m.is_bigendian} ${m.point_step} ${m.row_step} ${m.is_dense} ${m.data.length} ${fnv1a(m.data)}`;
    case "sensor_msgs/msg/Image":
      return `image ${stampNs(m.header.stamp)} ${m.header.frame_id} ${m.width}x${m.height} ${m.encoding} ` +
        `${m.is_bigendian} ${m.step} ${m.data.length} ${fnv1a(m.data)}`;
    case "tf2_msgs/msg/TFMessage": {
      const bits = (v) => {
        const b = new DataView(new ArrayBuffer(8));
        b.setFloat64(0, v, true);
        return b.getBigUint64(0, true).toString(16);
      };
      return `tf ${m.transforms.length}` + m.transforms.map((t) => {
        const { translation: p, rotation: q } = t.transform;
        return ` ${stampNs(t.header.stamp)}:${t.header.frame_id}>${t.child_frame_id}:` +
          [p.x, p.y, p.z, q.x, q.y, q.z, q.w].map(bits).join(",");
      }).join("");
    }
    default:
      throw new Error(`unexpected schema ${schemaName}`);
  }
}

function readerFor(schema) {
  if (schema.encoding !== "ros2msg") throw new Error(`schema ${schema.name} is ${schema.encoding}`);
  const text = new TextDecoder().decode(schema.data);
  return new MessageReader(parse(text, { ros2: true }));
}

async function indexed(file, bytes) {
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const compressions = [...new Set(reader.chunkIndexes.map((c) => c.compression || "none"))].sort();
  console.log(`file ${path.basename(file)} complete ${reader.header.profile} ${compressions.join(",") || "-"} ` +
    `chunks ${reader.chunkIndexes.length} messages ${reader.statistics.messageCount}`);
  const readers = new Map();
  for (const [id, channel] of reader.channelsById) {
    const schema = reader.schemasById.get(channel.schemaId);
    readers.set(id, { schema: schema.name, reader: readerFor(schema), topic: channel.topic });
    console.log(`channel ${channel.topic} ${schema.name} ${channel.messageEncoding} ` +
      `${reader.statistics.channelMessageCounts.get(id) ?? 0n}`);
  }
  for await (const msg of reader.readMessages()) {
    const r = readers.get(msg.channelId);
    console.log(`msg ${r.topic} ${msg.sequence} ${msg.logTime} ${describe(r.schema, r.reader.readMessage(msg.data))}`);
  }
}

// Every record in file order, CRCs checked; a cut file ends early.
function streamed(file, bytes) {
  const reader = new McapStreamReader({ decompressHandlers, validateCrcs: true });
  reader.append(bytes);
  let messages = 0;
  const channels = new Map();
  for (let rec; (rec = reader.nextRecord()); ) {
    if (rec.type === "Schema") channels.set(`s${rec.id}`, rec);
    if (rec.type === "Channel") channels.set(rec.id, rec);
    if (rec.type === "Message") {
      const channel = channels.get(rec.channelId);
      const schema = channels.get(`s${channel.schemaId}`);
      describe(schema.name, readerFor(schema).readMessage(rec.data));
      messages++;
    }
  }
  console.log(`stream ${path.basename(file)} ${reader.done() ? "done" : "ends-early"} messages ${messages}`);
  return reader.done();
}

async function main() {
  for (const file of process.argv.slice(3)) {
    const bytes = new Uint8Array(fs.readFileSync(file));
    // A cut file has no summary for the indexed reader to start from.
    if (streamed(file, bytes)) await indexed(file, bytes);
  }
}

main().catch((e) => {
  console.error(`independent reader: ${e.stack || e}`);
  process.exit(1);
});
