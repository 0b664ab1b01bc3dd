'use strict';
// Settings given in "run" reach what the host is told and what the client
// decodes with: one connection says one thing and does the same.
const test = require('node:test');
const assert = require('node:assert/strict');
const { scenario } = require('./lib/tavro-test-host');

// Little-endian 32-bit words of a hex body.
const words = (hex) => Array.from({ length: hex.length / 8 }, (_, i) => Buffer.from(hex.slice(8 * i, 8 * i + 8),
  'hex').readUInt32LE(0));

test('custom display settings reach the host and the decoder: quality group, turbo, 4:4:4, cache length', async () => {
  // The host negotiates versions (main capability 8) and announces a
  // version-2 block encoder, so the decoder's cache length follows the
  // setting.
  const r = await scenario(['--main-caps', String(1 << 8), '--desktop', '32x32', '--dump', '113', '--dump', '121'],
    async (lib, host, rec) => {
      const port = await host.port();
      const settings = [['bbenc-params-group', '2'], ['bbenc-frame-turbo', '2'], ['video-yuv444-mode', '2'],
        ['bbenc-lru-length-mode', '1']].map(([key, value]) => ({ key, value }));
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port),
        clientStrategy: { customSettings: JSON.stringify(settings) } });
      const body = (channel, type) => {
        const line = host.lines.find((l) => l.startsWith(`channel ${channel} body ${type} `));
        return line && line.split(' ')[4];
      };
      await host.waitFor(() => body('2:0', 113) && body('1:0', 121), 20000);
      await lib.waitForLog('lru_length[', 20000);
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        10000);
      const link = host.lines.find((l) => l.startsWith('link type 2 '));
      const cache = lib.readLog().match(/enc_lru_length_mode\[(\d+)\] lru_length\[(\d+)\]/);
      return { params: body('2:0', 113), negotiate: body('1:0', 121), caps: link.split(' caps ')[1].split(' ')[0],
        cache: cache && [Number(cache[1]), Number(cache[2])] };
    });
  // lossless off, JPEG quality 95 (group 2), 100 blocks, the packed word
  // with frame turbo 2 in its second byte, no zlib or zstd levels.
  assert.deepEqual(words(r.params), [0, 95, 100, 0x5291, 0, 0]);
  assert.equal(Number(r.caps) & (1 << 28), 0, `4:4:4 mode 2 announces no H.264 4:4:4 (caps ${r.caps})`);
  assert.equal(words(r.negotiate)[3], 1, 'the main channel tells the host cache length mode 1');
  assert.deepEqual(r.cache, [1, 2048], 'the decoder keeps the small cache of mode 1');
});
