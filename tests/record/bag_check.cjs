// Reads a recording as ROS 2's tools would, with third-party libraries
// only: the "rosbag2" metadata record parses as rosbag2's YAML and agrees
// with the file's channels, QoS and message counts; /tf_static decodes
// from the file's schema; and the lirex_msgs schemas the file carries are
// exactly the .msg files of the ROS 2 message package.
//
// usage: node bag_check.cjs NPM_DIR FILE.mcap MSG_DIR
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const assert = require("node:assert/strict");
const { createRequire } = require("node:module");

const npmRequire = createRequire(path.join(path.resolve(process.argv[2]), "node_modules", "x.js"));
const { McapIndexedReader } = npmRequire("@mcap/core");
const { parse } = npmRequire("@foxglove/rosmsg");
const { MessageReader } = npmRequire("@foxglove/rosmsg2-serialization");
const YAML = npmRequire("yaml");
const fzstd = npmRequire("fzstd");
const lz4 = npmRequire("lz4js");

const file = process.argv[3];
const msgDir = process.argv[4];
const decompressHandlers = {
  zstd: (data, size) => fzstd.decompress(data, new Uint8Array(Number(size))),
  lz4: (data, size) => {
    const out = new Uint8Array(Number(size));
    lz4.decompressFrame(data, out);
    return out;
  },
};

async function main() {
  const bytes = fs.readFileSync(file);
  const readable = {
    size: async () => BigInt(bytes.length),
    read: async (offset, length) => bytes.subarray(Number(offset), Number(offset + length)),
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  const text = new TextDecoder();

  // What the file holds, counted message by message.
  const counts = new Map();
  let first = null, last = null;
  const decoded = new Map();
  for await (const m of reader.readMessages()) {
    counts.set(m.channelId, (counts.get(m.channelId) ?? 0) + 1);
    if (first === null || m.logTime < first) first = m.logTime;
    if (last === null || m.logTime > last) last = m.logTime;
    const channel = reader.channelsById.get(m.channelId);
    if (channel.topic === "/tf_static") {
      const schema = reader.schemasById.get(channel.schemaId);
      decoded.set("/tf_static", new MessageReader(parse(text.decode(schema.data), { ros2: true })).readMessage(m.data));
    }
  }

  // The rosbag2 metadata record.
  let metadata = null;
  for await (const r of reader.readMetadata({ name: "rosbag2" })) metadata = r;
  assert.ok(metadata, "a rosbag2 metadata record");
  // Nanosecond times need more than a double's 53 bits.
  const doc = YAML.parse(metadata.metadata.get("serialized_metadata"), { intAsBigInt: true });
  const info = doc.rosbag2_bagfile_information;
  assert.ok(info, "rosbag2_bagfile_information");
  assert.equal(info.storage_identifier, "mcap");
  assert.ok(info.version >= 5n, "a metadata version");
  const total = [...counts.values()].reduce((a, b) => a + b, 0);
  assert.equal(info.message_count, BigInt(total), "message_count");
  assert.equal(BigInt(info.starting_time.nanoseconds_since_epoch), first, "starting_time");
  assert.equal(BigInt(info.duration.nanoseconds), last - first, "duration");
  assert.deepEqual(info.relative_file_paths, [path.basename(file)]);
  assert.equal(info.files[0].message_count, BigInt(total));

  const channels = [...reader.channelsById.values()];
  assert.equal(info.topics_with_message_count.length, channels.length, "one topic a channel");
  const qosKeys = ["history", "depth", "reliability", "durability", "deadline", "lifespan", "liveliness",
    "liveliness_lease_duration", "avoid_ros_namespace_conventions"];
  for (const t of info.topics_with_message_count) {
    const meta = t.topic_metadata;
    const channel = channels.find((c) => c.topic === meta.name);
    assert.ok(channel, `a channel of ${meta.name}`);
    assert.equal(meta.type, reader.schemasById.get(channel.schemaId).name, `${meta.name} type`);
    assert.equal(meta.serialization_format, channel.messageEncoding, `${meta.name} serialization`);
    assert.equal(t.message_count, BigInt(counts.get(channel.id) ?? 0), `${meta.name} message_count`);
    assert.equal(meta.offered_qos_profiles, channel.metadata.get("offered_qos_profiles"), `${meta.name} QoS`);
    const profiles = YAML.parse(meta.offered_qos_profiles);
    assert.ok(Array.isArray(profiles) && profiles.length === 1, `${meta.name}: one QoS profile`);
    assert.deepEqual(Object.keys(profiles[0]).sort(), [...qosKeys].sort(), `${meta.name} QoS keys`);
    // Latched /tf_static: reliable (1), transient local (1), keep last 1.
    if (meta.name === "/tf_static") assert.deepEqual([profiles[0].reliability, profiles[0].durability, profiles[0].depth], [1, 1, 1]);
    else assert.deepEqual([profiles[0].reliability, profiles[0].durability], [2, 2], `${meta.name}: sensor data`);
  }

  // The static transforms, as the file's own schema decodes them.
  const tf = decoded.get("/tf_static");
  assert.ok(tf, "a /tf_static message");
  const tree = tf.transforms.map((t) => `${t.header.frame_id} -> ${t.child_frame_id}`);
  assert.deepEqual(tree, ["lirex_link -> lirex_optical_frame", "lirex_optical_frame -> lirex_reference"]);

  // The lirex_msgs schemas against the package's .msg files.
  const separator = "=".repeat(80) + "\n";
  const seen = new Map();
  for (const schema of reader.schemasById.values()) {
    if (!schema.name.startsWith("lirex_msgs/msg/")) continue;
    const [own, ...deps] = text.decode(schema.data).split(separator);
    seen.set(schema.name.slice("lirex_msgs/msg/".length), own);
    for (const d of deps) {
      const [line, ...rest] = d.split("\n");
      if (line.startsWith("MSG: lirex_msgs/")) seen.set(line.slice("MSG: lirex_msgs/".length), rest.join("\n"));
    }
  }
  const files = fs.readdirSync(msgDir).filter((f) => f.endsWith(".msg")).map((f) => f.slice(0, -4)).sort();
  assert.deepEqual([...seen.keys()].sort(), files, "one .msg file per lirex_msgs type the recording carries");
  for (const [name, definition] of seen)
    assert.equal(fs.readFileSync(path.join(msgDir, `${name}.msg`), "utf8"), definition, `${name}.msg`);

  console.log(`bag check: ${info.topics_with_message_count.length} topics, ${total} messages, ` +
    `/tf_static ${tree.join(", ")}; ${files.map((f) => f + ".msg").join(", ")} equal the recording's schemas`);
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
