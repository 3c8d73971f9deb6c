// A third party's Foxglove WebSocket client against `lirexctl view`: the
// channels it advertises, and messages that decode to the frame the tool
// saves from the library at the same instant.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const WebSocket = require("ws");
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const v = require("./view_support.cjs");

const TOPICS = {
  "/lirex/points": "sensor_msgs/msg/PointCloud2",
  "/lirex/depth/image_raw": "sensor_msgs/msg/Image",
  "/lirex/intensity/image_raw": "sensor_msgs/msg/Image",
};

function connect(url) {
  const client = new FoxgloveClient({ ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]) });
  const serverInfo = new Promise((resolve) => client.on("serverInfo", resolve));
  const channels = new Promise((resolve) => client.on("advertise", resolve));
  return { client, serverInfo, channels };
}

test("advertises the bus's topics and sends messages equal to the library's frame; none after unsubscribe", async (t) => {
  const view = await v.startView();
  t.after(() => view.stop());
  const { client, serverInfo, channels: advertised } = connect(view.ws);
  t.after(() => client.close());

  const info = await serverInfo;
  assert.equal(info.name, "lirex");
  const channels = await advertised;
  assert.deepEqual(Object.fromEntries(channels.map((c) => [c.topic, c.schemaName])), TOPICS);
  const byId = new Map();
  for (const c of channels) {
    assert.equal(c.encoding, "cdr");
    assert.equal(c.schemaEncoding, "ros2msg");
    byId.set(c.id, { topic: c.topic, reader: v.readerFor(c.schema) });
  }

  // Every message decoded, by topic and log time.
  const received = new Map(Object.keys(TOPICS).map((topic) => [topic, new Map()]));
  const topicOf = new Map();
  client.on("message", (m) => {
    const topic = topicOf.get(m.subscriptionId);
    assert.ok(topic, `a message for subscription ${m.subscriptionId}, which is not one`);
    const bytes = new Uint8Array(m.data.buffer, m.data.byteOffset, m.data.byteLength);
    received.get(topic).set(m.timestamp, byId.get([...byId].find(([, c]) => c.topic === topic)[0]).reader.readMessage(bytes));
  });
  for (const [id, c] of byId) topicOf.set(client.subscribe(id), c.topic);

  await v.until(() => [...received.values()].every((m) => m.size >= 2), 5000, "messages on every topic");
  const saved = await v.post(view.port, "save", view.token, {});
  assert.equal(saved.status, 200, JSON.stringify(saved.json));
  const stamp = BigInt(saved.json.log_time);
  await v.until(() => [...received.values()].every((m) => m.has(stamp)), 5000, "the saved frame on every topic");

  const cloud = received.get("/lirex/points").get(stamp);
  const depth = received.get("/lirex/depth/image_raw").get(stamp);
  const intensity = received.get("/lirex/intensity/image_raw").get(stamp);
  const file = (suffix) => saved.json.files.find((f) => f.endsWith(suffix));

  // The PCD holds the frame's points as Lirex_FrameGetPoints gave them.
  const pcd = fs.readFileSync(file(".pcd"));
  const dataAt = pcd.indexOf("DATA binary\n") + "DATA binary\n".length;
  assert.equal(cloud.width * cloud.height, depth.width * depth.height);
  assert.equal(cloud.point_step, 16);
  assert.deepEqual(cloud.fields.map((f) => f.name), ["x", "y", "z", "intensity"]);
  assert.equal(cloud.is_dense, false);
  assert.ok(Buffer.from(cloud.data).equals(pcd.subarray(dataAt)), "points equal to the frame's");
  assert.equal(Number(BigInt(cloud.header.stamp.sec) * 1000000000n + BigInt(cloud.header.stamp.nanosec)), Number(stamp));

  for (const [image, suffix, encoding] of [[depth, "-depth.png", "16UC1"], [intensity, "-intensity.png", "mono16"]]) {
    const png = v.readPng(fs.readFileSync(file(suffix)));
    assert.equal(image.encoding, encoding);
    assert.equal(image.width, png.width);
    assert.equal(image.height, png.height);
    assert.equal(image.step, image.width * 2);
    const pixels = new Uint16Array(Buffer.from(image.data).buffer.slice(0), 0, image.width * image.height);
    assert.deepEqual(Array.from(pixels), Array.from(png.values), `${encoding} pixels equal to the frame's`);
  }
  // A frame with no return somewhere: NaN points and depth 0 where they are.
  const floats = new Float32Array(Buffer.from(cloud.data).buffer.slice(0));
  for (let i = 0; i < floats.length / 4; ++i)
    if (Number.isNaN(floats[i * 4 + 2])) assert.equal(depth.data[i * 2] | depth.data[i * 2 + 1], 0);

  // After unsubscribe and the server's answer to a later request (the
  // stream is ordered), nothing more for those subscriptions.
  for (const id of topicOf.keys()) client.unsubscribe(id);
  const answered = new Promise((resolve) => client.on("status", resolve));
  client.unsubscribe(9999);
  assert.match((await answered).message, /no subscription 9999/);
  topicOf.clear();  // a message now fails the handler above
  const before = (await v.state(view.port)).modules[0].frames;
  await v.until(async () => (await v.state(view.port)).modules[0].frames >= before + 5, 5000, "five more frames");
});

test("a subscription to a channel that does not exist is answered with an error status", async (t) => {
  const view = await v.startView();
  t.after(() => view.stop());
  const { client, channels } = connect(view.ws);
  t.after(() => client.close());
  await channels;
  const status = new Promise((resolve) => client.on("status", resolve));
  client.subscribe(424242);
  const s = await status;
  assert.equal(s.level, 2);
  assert.match(s.message, /no channel 424242/);
});

// The default module's stream and a module opened by serial number
// restart each in their own way.
for (const [globalArgs, topic] of [[["--virtual"], "/lirex/points"], [["--virtual", "--module", "LXV-0001"], "/lirex/LXV_0001/points"]]) {
  test(`a preset chosen over the API restarts the stream in its layout, on the same channels (${topic})`, async (t) => {
    const view = await v.startView([], { globalArgs });
    t.after(() => view.stop());
    const { client, channels } = connect(view.ws);
    t.after(() => client.close());
    const points = (await channels).find((c) => c.topic === topic);
    const reader = v.readerFor(points.schema);
    const sizes = [];
    client.on("message", (m) => {
      const cloud = reader.readMessage(new Uint8Array(m.data.buffer, m.data.byteOffset, m.data.byteLength));
      sizes.push(`${cloud.width}x${cloud.height}`);
    });
    client.subscribe(points.id);
    await v.until(() => sizes.length > 0, 5000, "a cloud");
    for (const preset of [50, 20]) {
      const r = await v.post(view.port, "settings", view.token, { setting: "preset", value: preset });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      const { pulses, lines } = r.json.settings.layout;
      assert.equal(r.json.settings.preset, preset);
      sizes.length = 0;
      await v.until(() => sizes.includes(`${pulses}x${lines}`), 5000, `a ${pulses} x ${lines} cloud`);
    }
    assert.equal((await v.post(view.port, "settings", view.token, { setting: "preset", value: 30 })).status, 400);
  });
}

test("two modules: each one's three topics under its own prefix (given or made from its serial number), named by the state", async (t) => {
  const view = await v.startView([], { globalArgs: ["--virtual", "2", "-m", "LXV-0001", "-m", "LXV-0002=/rear"] });
  t.after(() => view.stop());
  const { client, channels } = connect(view.ws);
  t.after(() => client.close());
  const advertised = await channels;
  const expected = [];
  for (const prefix of ["/lirex/LXV_0001", "/rear"])
    for (const [topic, schema] of Object.entries(TOPICS)) expected.push([prefix + topic.slice("/lirex".length), schema]);
  assert.deepEqual(advertised.map((c) => [c.topic, c.schemaName]).sort(), expected.sort());
  // The state names each module and its channels.
  const s = await v.state(view.port);
  assert.deepEqual(s.modules.map((m) => [m.serial, m.prefix]), [["LXV-0001", "/lirex/LXV_0001"], ["LXV-0002", "/rear"]]);
  for (const m of s.modules)
    assert.equal(advertised.find((c) => c.id === m.channels.points).topic, m.prefix + "/points");
});
