// The long-connection frame written and read by protobufjs, an implementation independent of
// the daemon's hand-written codec, from a proto2 schema of the two wire tables.
//
//   node frame_peer.js encode IN.json OUT   IN: a JSON array of frames; OUT: one hex line each
//   node frame_peer.js decode IN OUT.json   IN: hex lines; OUT: a JSON array of frames
//
// A frame in JSON: seq_id and log_id as decimal texts, service and method as numbers, headers
// as [{key, value}], each optional field only when present (payload as payload_hex), and,
// for encoding only, "unknown": true to add fields the daemon does not know (a varint, a
// group holding a nested group, fixed 32- and 64-bit values, bytes, and a field inside each
// header), which the reader must skip.
'use strict';
const fs = require('fs');
const protobuf = require('protobufjs');

const schema = `
syntax = "proto2";
package feishu;
message Header {
  required string key = 1;
  required string value = 2;
}
message Frame {
  required uint64 seq_id = 1;
  required uint64 log_id = 2;
  required int32 service = 3;
  required int32 method = 4;
  repeated Header headers = 5;
  optional string payload_encoding = 6;
  optional string payload_type = 7;
  optional bytes payload = 8;
  optional string log_id_new = 9;
}
message HeaderX {
  required string key = 1;
  required string value = 2;
  optional sint64 extra = 3;
}
message FrameX {
  required uint64 seq_id = 1;
  required uint64 log_id = 2;
  required int32 service = 3;
  required int32 method = 4;
  repeated HeaderX headers = 5;
  optional string payload_encoding = 6;
  optional string payload_type = 7;
  optional bytes payload = 8;
  optional string log_id_new = 9;
  optional uint64 f10 = 10;
  optional group G = 11 {
    optional int32 a = 1;
    optional group H = 2 { optional string s = 1; }
  }
  optional fixed64 f12 = 12;
  optional fixed32 f13 = 13;
  optional bytes f14 = 14;
}
`;

const root = protobuf.parse(schema, { keepCase: true }).root;
const Frame = root.lookupType('feishu.Frame');
const FrameX = root.lookupType('feishu.FrameX');
const optional = ['payload_encoding', 'payload_type', 'log_id_new'];

function toMessage(f) {
  const type = f.unknown ? FrameX : Frame;
  const m = {
    seq_id: protobuf.util.Long.fromString(f.seq_id, true),
    log_id: protobuf.util.Long.fromString(f.log_id, true),
    service: f.service,
    method: f.method,
    headers: f.headers.map((h) => (f.unknown ? { key: h.key, value: h.value, extra: -5 } : h)),
  };
  for (const k of optional) if (k in f) m[k] = f[k];
  if ('payload_hex' in f) m.payload = Buffer.from(f.payload_hex, 'hex');
  if (f.unknown) {
    m.f10 = protobuf.util.Long.fromString('18446744073709551615', true);
    m.g = { a: -1, h: { s: 'nested' } };
    m.f12 = protobuf.util.Long.fromString('1', true);
    m.f13 = 7;
    m.f14 = Buffer.from([0xff, 0x00]);
  }
  return type.encode(type.fromObject(m)).finish();
}

function toJson(bytes) {
  const m = Frame.decode(bytes);
  const has = (k) => Object.prototype.hasOwnProperty.call(m, k);
  const out = {
    seq_id: protobuf.util.Long.fromValue(m.seq_id).toUnsigned().toString(),
    log_id: protobuf.util.Long.fromValue(m.log_id).toUnsigned().toString(),
    service: m.service,
    method: m.method,
    headers: m.headers.map((h) => ({ key: h.key, value: h.value })),
  };
  for (const k of optional) if (has(k)) out[k] = m[k];
  if (has('payload')) out.payload_hex = Buffer.from(m.payload).toString('hex');
  return out;
}

const [mode, input, output] = process.argv.slice(2);
if (mode === 'encode') {
  const frames = JSON.parse(fs.readFileSync(input, 'utf8'));
  fs.writeFileSync(output, frames.map((f) => Buffer.from(toMessage(f)).toString('hex') + '\n').join(''));
} else if (mode === 'decode') {
  const lines = fs.readFileSync(input, 'utf8').split('\n').filter((l) => l.length > 0);
  fs.writeFileSync(output, JSON.stringify(lines.map((l) => toJson(Buffer.from(l, 'hex')))));
} else {
  process.stderr.write('usage: frame_peer.js encode|decode IN OUT\n');
  process.exit(2);
}
