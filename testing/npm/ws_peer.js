// A long-connection server written with the npm "ws" package and protobufjs, independent of
// the daemon's WebSocket and frame code, on 127.0.0.1:
//
//   node ws_peer.js SERVICE PAYLOAD_FILE
//
// Prints "PORT <n>" once listening. On the first connection it sends a WebSocket ping and a
// data frame (seq 42, the given service, type "event", message_id "m-42") whose payload is
// the file's content, answers the client's ping frames with a control frame, and waits for
// the acknowledgement of its data frame and for one ping frame of the client. Then it
// prints "RESULT ok" (or "RESULT fail: …") and ends the connection with a closing handshake.
// It gives up after ten seconds.
'use strict';
const fs = require('fs');
const protobuf = require('protobufjs');
const { WebSocketServer } = require('ws');

const schema = `
syntax = "proto2";
message Header { required string key = 1; required string value = 2; }
message Frame {
  required uint64 seq_id = 1; required uint64 log_id = 2; required int32 service = 3; required int32 method = 4;
  repeated Header headers = 5; optional string payload_encoding = 6; optional string payload_type = 7;
  optional bytes payload = 8; optional string log_id_new = 9;
}`;
const Frame = protobuf.parse(schema, { keepCase: true }).root.lookupType('Frame');

const service = Number(process.argv[2]);
const payload = fs.readFileSync(process.argv[3]);
const dataHeaders = [{ key: 'type', value: 'event' }, { key: 'message_id', value: 'm-42' }];

const failures = [];
let acked = false, pinged = false, ponged = false, done = false;

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
wss.on('listening', () => process.stdout.write(`PORT ${wss.address().port}\n`));
wss.once('connection', (sock) => {
  const finish = () => {
    if (done || !acked || !pinged || !ponged) return;
    done = true;
    process.stdout.write(failures.length ? `RESULT fail: ${failures.join('; ')}\n` : 'RESULT ok\n');
    sock.close(1000);
    wss.close();
  };
  sock.on('pong', () => { ponged = true; finish(); });
  sock.on('message', (data, isBinary) => {
    if (!isBinary) { failures.push('text message from the client'); return; }
    let f;
    try { f = Frame.decode(data); } catch (e) { failures.push('undecodable frame: ' + e.message); return; }
    const type = (f.headers.find((h) => h.key === 'type') || {}).value;
    if (f.method === 0 && type === 'ping') {
      if (f.service !== service) failures.push(`ping with service ${f.service}`);
      pinged = true;
      const pong = { seq_id: 0, log_id: 0, service, method: 0, headers: [{ key: 'type', value: 'pong' }] };
      sock.send(Frame.encode(Frame.fromObject(pong)).finish(), { binary: true });
    } else if (f.method === 1) {
      if (String(f.seq_id) !== '42') failures.push(`ack of seq ${f.seq_id}`);
      if (f.service !== service) failures.push(`ack with service ${f.service}`);
      if (JSON.stringify(f.headers.map((h) => [h.key, h.value])) !== JSON.stringify(dataHeaders.map((h) => [h.key, h.value])))
        failures.push('ack headers ' + JSON.stringify(f.headers));
      if (Buffer.from(f.payload).toString() !== '{"code":200}') failures.push('ack payload ' + Buffer.from(f.payload));
      acked = true;
    } else {
      failures.push(`unexpected frame method ${f.method}`);
    }
    finish();
  });
  sock.ping();
  const frame = { seq_id: 42, log_id: 7, service, method: 1, headers: dataHeaders, payload };
  sock.send(Frame.encode(Frame.fromObject(frame)).finish(), { binary: true });
});
setTimeout(() => {
  if (!done) process.stdout.write(`RESULT fail: timed out (acked=${acked} pinged=${pinged} ponged=${ponged})\n`);
  process.exit(0);
}, 10000).unref();
