// The short form of bench/view/slow_client.cjs: a stuck subscriber's queue
// drops (counted by the server), the stream keeps its rate, the reading
// client gets every frame, and the server's memory does not follow the
// backlog.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const { measureSlowClient } = require("./slow_client.cjs");

test("a subscriber that never reads costs neither the stream nor the other subscriber", async () => {
  const f = await measureSlowClient(3, 1.5);
  const summary = JSON.stringify({ ...f, rss: undefined });
  assert.ok(f.server_dropped > 0, `the stuck client's queue dropped: ${summary}`);
  assert.ok(f.rate >= 0.95 * f.baseline_rate, `frame rate within 5 %: ${summary}`);
  assert.ok(f.reader_messages >= f.frames - 1, `the reader got every frame: ${summary}`);
  // Three seconds of this stream are about 150 MiB: a server that kept
  // them for the stuck client would show it.
  if (process.env.LIREX_VIEW_MEMORY_FIGURES !== "0")
    assert.ok(f.rss_max_mib - f.rss_first_mib < 48, `memory bounded: ${summary}`);
});
