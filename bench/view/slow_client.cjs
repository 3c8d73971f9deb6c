// lirexctl view with a subscriber that never reads, for 60 s (or the
// seconds given), beside one that reads: prints the stream's frame rate
// against the rate without the stuck client, the messages the reader got
// against the frames sent, the messages the server dropped for the stuck
// client, and the server's resident memory each second. Exits 1 when the
// rate falls by more than 5 %, the reader misses a frame, or the memory of
// the last third of the run exceeds that of the first third by more than
// 16 MiB (a backlog that grows).
//
// usage: LIREXCTL=TOOL NODE_PATH=BUILD/npm/node_modules node slow_client.cjs [SECONDS]
"use strict";
const path = require("node:path");
const { measureSlowClient } = require(path.join(__dirname, "../../tests/view/slow_client.cjs"));

const seconds = Number(process.argv[2] || 60);
measureSlowClient(seconds, 5, (rss) => process.stdout.write(`rss ${rss.toFixed(1)} MiB\n`)).then((f) => {
  const third = Math.max(1, Math.floor(f.rss.length / 3));
  const early = Math.max(...f.rss.slice(0, third));
  const late = Math.max(...f.rss.slice(-third));
  console.log(`frame rate ${f.rate.toFixed(2)}/s with the stuck client, ${f.baseline_rate.toFixed(2)}/s without`);
  console.log(`reader got ${f.reader_messages} of ${f.frames} frames; the server dropped ${f.server_dropped} messages for the stuck client`);
  console.log(`resident memory ${f.rss_first_mib.toFixed(1)} MiB at the start, at most ${early.toFixed(1)} in the first third, ` +
              `${late.toFixed(1)} in the last, ${f.rss_max_mib.toFixed(1)} at most`);
  const ok = f.rate >= 0.95 * f.baseline_rate && f.reader_messages >= f.frames - 1 && late - early <= 16;
  console.log(ok ? "within the goals" : "GOAL MISSED");
  process.exit(ok ? 0 : 1);
}, (e) => { console.error(e); process.exit(2); });
