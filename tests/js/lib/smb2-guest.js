'use strict';
// The guest's SMB2 client as the guest agent relays it, for node tests: it
// builds requests (NetBIOS framing, one or several commands per message),
// hands them to the test host as data-channel type 12 {connection id,
// bytes}, and reads the client's type-13 replies back from the host's
// "data-msg 13" lines, whatever the pieces they came in.

const STATUS = {
  SUCCESS: 0,
  ACCESS_DENIED: 0xC0000022,
  OBJECT_NAME_NOT_FOUND: 0xC0000034,
  OBJECT_PATH_NOT_FOUND: 0xC000003A,
  TOO_MANY_OPENED_FILES: 0xC000011F,
  MORE_PROCESSING_REQUIRED: 0xC0000016,
};
const CMD = { NEGOTIATE: 0, SESSION_SETUP: 1, TREE_CONNECT: 3, CREATE: 5, CLOSE: 6, READ: 8, WRITE: 9, ECHO: 13,
  SET_INFO: 17 };
const DISPOSITION = { SUPERSEDE: 0, OPEN: 1, CREATE: 2, OPEN_IF: 3, OVERWRITE: 4, OVERWRITE_IF: 5 };

function body(size, fields, tail = Buffer.alloc(0)) {
  const b = Buffer.alloc(size);
  for (const [at, value, width] of fields) {
    if (width === 8) b.writeBigUInt64LE(BigInt(value), at);
    else b.writeUIntLE(value, at, width);
  }
  return Buffer.concat([b, tail]);
}

const ntlm = (type, size) => {
  const n = Buffer.alloc(size);
  n.write('NTLMSSP\0', 0, 'latin1');
  n.writeUInt32LE(type, 8);
  if (type === 1) n.writeUInt32LE(0x20000201 | 0x80000, 12);
  return n;
};
const sessionSetup = (blob) => body(24, [[0, 25, 2], [12, 64 + 24, 2], [14, blob.length, 2]], blob);

const requests = {
  negotiate: () => body(38, [[0, 36, 2], [2, 1, 2], [36, 0x0210, 2]]),
  ntlmNegotiate: () => sessionSetup(ntlm(1, 32)),
  ntlmAuthenticate: () => sessionSetup(ntlm(3, 72)),
  treeConnect: (share) => {
    const path = Buffer.from(`\\\\127.0.0.1\\${share}`, 'utf16le');
    return body(8, [[0, 9, 2], [4, 72, 2], [6, path.length, 2]], path);
  },
  create: (name, disposition, options = 0) => {
    const n = Buffer.from(name, 'utf16le');
    return body(56, [[0, 57, 2], [24, 0x12019f, 4], [36, disposition, 4], [40, options, 4], [44, 64 + 56, 2],
      [46, n.length, 2]], n.length ? n : Buffer.alloc(1));
  },
  close: (fileId) => Buffer.concat([body(8, [[0, 24, 2]]), fileId]),
  read: (fileId, offset, length) =>
    Buffer.concat([body(16, [[0, 49, 2], [4, length, 4], [8, offset, 8]]), fileId, Buffer.alloc(17)]),
  write: (fileId, offset, data) =>
    Buffer.concat([body(16, [[0, 49, 2], [2, 64 + 48, 2], [4, data.length, 4], [8, offset, 8]]), fileId,
      Buffer.alloc(16), data]),
  // FileRenameInformation (class 10) to `name`.
  rename: (fileId, name, replace = false) => {
    const n = Buffer.from(name, 'utf16le');
    const info = Buffer.concat([body(20, [[0, replace ? 1 : 0, 1], [16, n.length, 4]]), n]);
    return Buffer.concat([body(16, [[0, 33, 2], [2, 1, 1], [3, 10, 1], [4, info.length, 4], [8, 64 + 32, 2]]),
      fileId, info]);
  },
  echo: () => body(4, [[0, 4, 2]]),
};

class Smb2Guest {
  constructor(host, connection = 1) {
    this.host = host;
    this.connection = connection;
    this.seen = 0; // host lines read so far
    this.stream = Buffer.alloc(0);
    this.replies = [];
    this.messageId = 1n;
    this.sessionId = 0n;
    this.treeId = 0;
  }

  // One NetBIOS message holding the commands [command, body] in order.
  frame(commands) {
    const parts = [];
    commands.forEach(([command, b], i) => {
      const h = Buffer.alloc(64);
      h.write('\xfeSMB', 0, 'latin1');
      h.writeUInt16LE(64, 4);
      h.writeUInt16LE(command, 12);
      h.writeUInt16LE(1, 14);
      h.writeBigUInt64LE(this.messageId++, 24);
      h.writeUInt32LE(this.treeId, 36);
      h.writeBigUInt64LE(this.sessionId, 40);
      const size = 64 + b.length;
      const padded = (size + 7) & ~7;
      const last = i + 1 === commands.length;
      if (!last) h.writeUInt32LE(padded, 20);
      parts.push(h, b);
      if (!last) parts.push(Buffer.alloc(padded - size));
    });
    const all = Buffer.concat(parts);
    const nb = Buffer.alloc(4);
    nb.writeUInt32BE(all.length, 0);
    return Buffer.concat([nb, all]);
  }

  // Takes in the host's new type-13 lines of this connection.
  pull() {
    const prefix = 'data-msg 13 ';
    for (; this.seen < this.host.lines.length; this.seen++) {
      const line = this.host.lines[this.seen];
      if (!line.startsWith(prefix)) continue;
      const payload = Buffer.from(line.split(' ')[3], 'hex');
      if (payload.length < 4 || payload.readUInt32LE(0) !== this.connection) continue;
      this.stream = Buffer.concat([this.stream, payload.subarray(4)]);
    }
    while (this.stream.length >= 4) {
      const end = 4 + this.stream.readUIntBE(1, 3);
      if (this.stream.length < end) break;
      let at = 4;
      while (at + 64 <= end) {
        const h = this.stream.subarray(at, at + 64);
        const next = h.readUInt32LE(20);
        const stop = next ? at + next : end;
        this.replies.push({ command: h.readUInt16LE(12), status: h.readUInt32LE(8), treeId: h.readUInt32LE(36),
          sessionId: h.readBigUInt64LE(40), body: Buffer.from(this.stream.subarray(at + 64, Math.min(stop, end))) });
        if (!next) break;
        at += next;
      }
      this.stream = this.stream.subarray(end);
    }
  }

  // Sends the commands in one message; resolves with their replies.
  async exchange(commands, timeoutMs = 20000) {
    this.pull();
    const before = this.replies.length;
    const hex = Buffer.alloc(4);
    hex.writeUInt32LE(this.connection, 0);
    await this.host.command(`data-hex 12 0 ${hex.toString('hex')}${this.frame(commands).toString('hex')}`);
    await this.host.waitFor(() => {
      this.pull();
      return this.replies.length >= before + commands.length;
    }, timeoutMs);
    return this.replies.slice(before, before + commands.length);
  }

  async one(command, b) {
    return (await this.exchange([[command, b]]))[0];
  }

  // Negotiate, a guest NTLMSSP session and a tree connect; the tree's status.
  async connect(share) {
    await this.one(CMD.NEGOTIATE, requests.negotiate());
    const challenge = await this.one(CMD.SESSION_SETUP, requests.ntlmNegotiate());
    this.sessionId = challenge.sessionId;
    await this.one(CMD.SESSION_SETUP, requests.ntlmAuthenticate());
    const tree = await this.one(CMD.TREE_CONNECT, requests.treeConnect(share));
    this.treeId = tree.treeId;
    return tree.status;
  }

  static fileId(reply) {
    return reply.status === STATUS.SUCCESS ? reply.body.subarray(64, 80) : null;
  }
}

module.exports = { Smb2Guest, requests, STATUS, CMD, DISPOSITION };
