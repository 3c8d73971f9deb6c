// The short form of bench/view/slow_client.cjs: a stuck subscriber's queue
// drops (counted by the server), the stream goes on well past what the
// stuck client's socket and queue could hold, the reading client gets every
// frame, and the server's memory does not follow the backlog. The frame
// rate against the rate without the stuck client is the benchmark's figure:
// on a loaded machine it varies with the load, not with the server.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { measureSlowClient } = require("./slow_client.cjs");

test("a subscriber that never reads costs neither the stream nor the other subscriber", async () => {
  // Forty frames of the three topics are about 70 MB: more than the stuck
  // client's socket buffers could ever take (4 MB to send, 32 MB to
  // receive at most on Linux's defaults) and its queues in the server
  // hold, so a server that waited for that client would never get there.
  const frames = 40;
  const f = await measureSlowClient(3, 1.5, undefined, frames);
  const summary = JSON.stringify({ ...f, rss: undefined });
  assert.ok(f.server_dropped > 0, `the stuck client's queue dropped: ${summary}`);
  assert.ok(f.reader_messages >= frames, `the stream went on past the stuck client: ${summary}`);
  assert.ok(f.reader_messages >= f.frames - 1, `the reader got every frame: ${summary}`);
  // Three seconds of this stream are about 150 MiB: a server that kept
  // them for the stuck client would show it.
  if (process.env.LIREX_VIEW_MEMORY_FIGURES !== "0")
    assert.ok(f.rss_max_mib - f.rss_first_mib < 48, `memory bounded: ${summary}`);
});
