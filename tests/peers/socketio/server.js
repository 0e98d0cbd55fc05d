// socket.io server that the socket.io client layer is tested against.
//
//   node server.js --cert localhost [--port N] [--ping-interval ms] [--ping-timeout ms] [--old-tls]
//                  [--proto FILE]
//
// Serves wss on 127.0.0.1 with $CAMERA_TEST_CA/<cert>.pem and .key. Reports
// what it sees as one JSON object per line on stdout ({"ev": ...}) and takes
// commands as one JSON object per line on stdin ({"cmd": ...}). Binary values
// travel as {"$bin": "<hex>"} in both directions. Events of the cloud
// protocol are also reported decoded with the camera's own .proto, and the
// "emit_proto" command encodes a message with it.
"use strict";
const fs = require("fs");
const path = require("path");
const https = require("https");
const readline = require("readline");
const { Server } = require("socket.io");
const protobuf = require("protobufjs");

function arg(name, fallback) {
  const i = process.argv.indexOf("--" + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const caDir = process.env.CAMERA_TEST_CA;
const certName = arg("cert", "localhost");
const port = Number(arg("port", "0"));
const pingInterval = Number(arg("ping-interval", "25000"));
const pingTimeout = Number(arg("ping-timeout", "20000"));
// --old-tls: TLS 1.1 at most, which the client must refuse.
const oldTls = process.argv.includes("--old-tls");

const protoFile = arg("proto", path.join(__dirname, "..", "..", "..", "src", "socketio_comm", "camera_protocol.proto"));
const protoRoot = new protobuf.Root().loadSync(protoFile, { keepCase: true });
// The message type each event of the cloud protocol carries.
const eventTypes = {
  camera_authentication: "CameraAuthentication",
  protobuf_version: "ProtobufVersion",
  features: "CameraFeatures",
  status: "CameraInfo",
  client_trigger: "ClientTrigger",
  file_list: "TimelapseFileList",
  webrtc_connection_info: "WebRtcConnectionInfo",
  webrtc: "WebRtcMessage",
  trigger: "Trigger",
  configuration: "Configuration",
};

function protoType(name) {
  return protoRoot.lookupType("camera_protocol." + name);
}

function decodeEvent(name, args) {
  const type = eventTypes[name];
  if (!type || !args.length || !Buffer.isBuffer(args[0])) return undefined;
  try {
    const t = protoType(type);
    return t.toObject(t.decode(args[0]), { longs: String, enums: Number });
  } catch (e) {
    return { error: String(e.message) };
  }
}

function report(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

function toWire(v) {
  if (Buffer.isBuffer(v)) return { $bin: v.toString("hex") };
  if (v instanceof ArrayBuffer) return { $bin: Buffer.from(v).toString("hex") };
  if (Array.isArray(v)) return v.map(toWire);
  if (v && typeof v === "object") {
    const o = {};
    for (const k of Object.keys(v)) o[k] = toWire(v[k]);
    return o;
  }
  return v;
}

function fromWire(v) {
  if (Array.isArray(v)) return v.map(fromWire);
  if (v && typeof v === "object") {
    if (typeof v.$bin === "string") return Buffer.from(v.$bin, "hex");
    if (typeof v.$binSize === "number") return Buffer.alloc(v.$binSize, 0x5a);
    const o = {};
    for (const k of Object.keys(v)) o[k] = fromWire(v[k]);
    return o;
  }
  return v;
}

const httpsServer = https.createServer({
  key: fs.readFileSync(path.join(caDir, certName + ".key")),
  cert: fs.readFileSync(path.join(caDir, certName + ".pem")),
  ...(oldTls
    ? { minVersion: "TLSv1", maxVersion: "TLSv1.1", ciphers: "DEFAULT@SECLEVEL=0" }
    : { minVersion: "TLSv1.2" }),
});
httpsServer.on("secureConnection", (s) => report({ ev: "tls", servername: s.servername || "" }));
httpsServer.on("tlsClientError", (err) => report({ ev: "tls_error", error: String(err.code || err.message) }));
httpsServer.on("upgrade", (req) => report({ ev: "upgrade", url: req.url }));

let rejectCount = 0;
let connectMode = "accept"; // accept | hold | refuse
let ackReply = [0];

const io = new Server(httpsServer, {
  transports: ["websocket"],
  pingInterval,
  pingTimeout,
  allowRequest: (req, cb) => {
    report({ ev: "handshake", url: req.url });
    if (rejectCount > 0) {
      rejectCount--;
      report({ ev: "rejected" });
      cb("rejected by test", false);
      return;
    }
    cb(null, true);
  },
});

io.use((socket, next) => {
  if (connectMode === "hold") {
    report({ ev: "held", sid: socket.conn.id });
    return;
  }
  if (connectMode === "refuse") {
    report({ ev: "refused", sid: socket.conn.id });
    next(new Error("not authorized"));
    return;
  }
  next();
});

io.on("connection", (socket) => {
  const sid = socket.conn.id;
  report({ ev: "connection", sid, id: socket.id, nsp: socket.nsp.name });
  socket.onAny((name, ...args) => {
    const ack = args.length && typeof args[args.length - 1] === "function" ? args.pop() : null;
    report({ ev: "event", name, args: toWire(args), ack: !!ack, decoded: decodeEvent(name, args) });
    if (ack) ack(...fromWire(ackReply));
  });
  socket.on("disconnect", (reason) => report({ ev: "disconnect", sid, reason }));
  socket.conn.on("heartbeat", () => report({ ev: "pong", sid }));
  socket.conn.on("close", (reason) => report({ ev: "conn_close", sid, reason }));
});

function sockets() {
  return [...io.of("/").sockets.values()];
}

const commands = {
  emit(c) {
    // c.timeout: how long an acknowledgement is awaited (ms), 10000 unless given.
    const args = fromWire(c.args || []);
    for (const s of sockets()) {
      if (c.ack) {
        s.timeout(c.timeout || 10000).emit(c.name, ...args, (err, ...resp) => {
          report({ ev: "ack", id: c.id, error: err ? String(err.message) : null, args: toWire(resp) });
        });
      } else {
        s.emit(c.name, ...args);
      }
    }
  },
  emit_proto(c) {
    // c.type: message name; c.value: its fields (proto names); c.raw: hex
    // bytes sent as they are instead.
    const bytes = c.raw !== undefined ? Buffer.from(c.raw, "hex")
                                      : Buffer.from(protoType(c.type).encode(protoType(c.type).fromObject(c.value || {})).finish());
    commands.emit({ name: c.name, args: [{ $bin: bytes.toString("hex") }], ack: c.ack, id: c.id, timeout: c.timeout });
  },
  kick() {
    for (const s of sockets()) s.disconnect();
  },
  mute() {
    // The server stops pinging, and so stops expecting answers.
    for (const s of sockets()) {
      clearTimeout(s.conn.pingIntervalTimer);
      clearTimeout(s.conn.pingTimeoutTimer);
      s.conn.pingTimeoutTimer = null;
    }
  },
  reject(c) {
    rejectCount = c.count;
  },
  connect_mode(c) {
    connectMode = c.mode;
  },
  ack_reply(c) {
    ackReply = c.args;
  },
  raw(c) {
    // An Engine.IO message with this socket.io packet text, unchecked.
    for (const s of sockets()) s.conn.sendPacket("message", c.data);
  },
};

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  let c;
  try {
    c = JSON.parse(line);
  } catch (e) {
    report({ ev: "bad_command" });
    return;
  }
  const f = commands[c.cmd];
  if (!f) {
    report({ ev: "bad_command", cmd: c.cmd });
    return;
  }
  f(c);
  report({ ev: "done", cmd: c.cmd });
});
process.stdin.on("end", () => process.exit(0));

httpsServer.listen(port, "127.0.0.1", () => report({ ev: "listening", port: httpsServer.address().port }));
