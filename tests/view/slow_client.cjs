// A client that subscribes and never reads, beside one that reads every
// message: the figures that show the first costs neither the stream nor
// the second anything. Used by the short test and by the 60 s benchmark.
"use strict";
const fs = require("node:fs");
const WebSocket = require("ws");
const v = require("./view_support.cjs");

function rssMiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(m[1]) / 1024;
}

function subscriber(url, topics, { read }) {
  const ws = new WebSocket(url, ["foxglove.websocket.v1"]);
  const got = { messages: 0, times: [] };
  const subscribed = new Promise((resolve, reject) => {
    ws.on("error", reject);
    ws.on("message", (data, binary) => {
      if (!binary) {
        const m = JSON.parse(data.toString());
        if (m.op !== "advertise") return;
        const subscriptions = m.channels.filter((c) => topics.includes(c.topic)).map((c) => ({ id: c.id, channelId: c.id }));
        ws.send(JSON.stringify({ op: "subscribe", subscriptions }), () => {
          // From here on this client takes nothing off its socket.
          if (!read) ws.pause();
          resolve();
        });
        return;
      }
      got.messages += 1;
      got.times.push(data.readBigUInt64LE(5));
    });
  });
  return { ws, got, subscribed };
}

async function framesAfter(port, seconds) {
  const s0 = await v.state(port);
  const t0 = Date.now();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const s1 = await v.state(port);
  const dt = (Date.now() - t0) / 1000;
  return { rate: (s1.modules[0].frames - s0.modules[0].frames) / dt, s0, s1 };
}

// Figures over `seconds` with the stuck client, against a baseline of
// `baseline` seconds without it; the window also lasts until the reader
// has got `minFrames` messages, for at most a minute.
async function measureSlowClient(seconds, baseline, onSample, minFrames = 0) {
  const view = await v.startView();
  const pid = view.child.pid;
  const all = ["/lirex/points", "/lirex/depth/image_raw", "/lirex/intensity/image_raw"];
  try {
    const reader = subscriber(view.ws, ["/lirex/points"], { read: true });
    await reader.subscribed;
    const before = await framesAfter(view.port, baseline);
    const stuck = subscriber(view.ws, all, { read: false });
    await stuck.subscribed;
    const rss = [rssMiB(pid)];
    const count0 = reader.got.messages;
    const s0 = await v.state(view.port);
    const t0 = Date.now();
    const windowOpen = () =>
      Date.now() - t0 < seconds * 1000 || (reader.got.messages - count0 < minFrames && Date.now() - t0 < 60000);
    while (windowOpen()) {
      await new Promise((r) => setTimeout(r, 1000));
      rss.push(rssMiB(pid));
      if (onSample) onSample(rss[rss.length - 1]);
    }
    const s1 = await v.state(view.port);
    const dt = (Date.now() - t0) / 1000;
    const frames = s1.modules[0].frames - s0.modules[0].frames;
    // Messages in flight at either end of the window.
    await v.until(() => reader.got.messages - count0 >= frames || undefined, 2000, "the reader to catch up").catch(() => {});
    const figures = {
      baseline_rate: before.rate,
      rate: frames / dt,
      frames,
      reader_messages: reader.got.messages - count0,
      server_dropped: s1.server.dropped - s0.server.dropped,
      rss_first_mib: rss[0],
      rss_max_mib: Math.max(...rss),
      rss_last_mib: rss[rss.length - 1],
      rss,
    };
    stuck.ws.terminate();
    reader.ws.close();
    return figures;
  } finally {
    await view.stop();
  }
}

module.exports = { measureSlowClient };
