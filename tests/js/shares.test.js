'use strict';
// Shared folders as a hostile guest meets them, end to end: a child node
// process loads tavro.node, "run"s against the test host playing the guest
// (--guest), shares a folder with "create-tree", and the host relays SMB2
// requests on the data channel (type 12) as the guest agent does, reading
// the replies (type 13). The share holds links whose targets are gone and
// a FIFO; the guest opens files without closing them; "stop" then ends
// the session.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { scenario } = require('./lib/tavro-test-host');

const HOST_ARGS = ['--guest', '--agent-connected', '--agent-tokens', '1000'];
const OPENS = 5000;

test('a share keeps the guest inside it, refuses special files, caps open files; "stop" ends', async () => {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-shares-'));
  const share = path.join(top, 'share');
  fs.mkdirSync(share);
  fs.writeFileSync(path.join(share, 'real'), 'real bytes');
  fs.symlinkSync('real', path.join(share, 'to-real'));
  fs.symlinkSync('../made-rel', path.join(share, 'dangling'));
  fs.symlinkSync(path.join(top, 'made-abs'), path.join(share, 'dangling-abs'));
  fs.symlinkSync('../made-dir', path.join(share, 'dangling-dir'));
  require('node:child_process').execFileSync('mkfifo', [path.join(share, 'fifo')]);
  try {
    const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
      const { Smb2Guest, requests, STATUS, CMD, DISPOSITION: D } = require(process.env.SMB2_GUEST_JS);
      const port = await host.port();
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port) });
      await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
      const dir = process.env.SHARE_DIR;
      rec.call({ type: 100, name: 'create-tree', id: 'tree', context: ctx, arg: {
        id: '1', tree_name: 'share', tree_name_size: 5, base_dir_path: dir,
        base_dir_path_size: Buffer.byteLength(dir), is_read_only: 0 } });
      const guest = new Smb2Guest(host, 7);
      const out = { tree: await guest.connect('share'), cases: [] };

      // Every road out through a dangling link, and the FIFO (plain and
      // through a link): refused at once, answered with a status.
      const cases = [
        ['dangling', D.OPEN_IF, 0], ['dangling', D.SUPERSEDE, 0], ['dangling', D.OVERWRITE_IF, 0],
        ['dangling', D.CREATE, 0], ['dangling-abs', D.OPEN_IF, 0], ['dangling-dir', D.CREATE, 1],
        ['dangling-dir\\x', D.OPEN_IF, 0], ['fifo', D.OPEN, 0], ['fifo', D.OPEN_IF, 0],
      ];
      for (const [name, disposition, options] of cases) {
        const reply = await guest.one(CMD.CREATE, requests.create(name, disposition, options));
        out.cases.push([name, disposition, reply.status]);
        // Had it been opened, a read would wait for a writer that never comes.
        if (reply.status === STATUS.SUCCESS)
          await guest.one(CMD.READ, requests.read(Smb2Guest.fileId(reply), 0, 10));
      }
      const inside = await guest.one(CMD.CREATE, requests.create('to-real', D.OPEN));
      const read = await guest.one(CMD.READ, requests.read(Smb2Guest.fileId(inside), 0, 10));
      out.inside = read.body.subarray(16, 26).toString();
      await guest.one(CMD.CLOSE, requests.close(Smb2Guest.fileId(inside)));

      // Opens without a close, 500 to a message.
      const statuses = {};
      const total = Number(process.env.OPENS);
      for (let done = 0; done < total; done += 500) {
        const batch = Array.from({ length: Math.min(500, total - done) },
          (_, i) => [CMD.CREATE, requests.create((done + i) % 2 ? 'real' : '', D.OPEN)]);
        for (const reply of await guest.exchange(batch, 60000))
          statuses[reply.status] = (statuses[reply.status] || 0) + 1;
      }
      out.opened = statuses[STATUS.SUCCESS] || 0;
      out.refused = statuses[STATUS.TOO_MANY_OPENED_FILES] || 0;
      out.echo = (await guest.one(CMD.ECHO, requests.echo())).status;
      out.capLogged = lib.readLog().split('\n').filter((l) => l.includes('opens refused until it closes')).length;

      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        20000);
      out.stopped = true;
      return out;
    }, { SHARE_DIR: share, OPENS: String(OPENS), SMB2_GUEST_JS: path.join(__dirname, 'lib', 'smb2-guest.js') },
    120000);

    assert.equal(r.tree, 0, 'the tree connect succeeds');
    for (const [name, disposition, status] of r.cases)
      assert.equal(status, 0xC0000022, `${name} disposition ${disposition}: access denied`);
    for (const made of ['made-rel', 'made-abs', 'made-dir'])
      assert.equal(fs.existsSync(path.join(top, made)), false, `${made} was not made outside the share`);
    assert.equal(r.inside, 'real bytes', 'a link inside to inside still works');
    assert.equal(r.opened, 1024, 'opens up to the cap');
    assert.equal(r.refused, OPENS - 1024, 'the rest refused with STATUS_TOO_MANY_OPENED_FILES');
    assert.equal(r.echo, 0, 'the server still answers');
    assert.equal(r.capLogged, 1, 'the refusals are logged once');
    assert.ok(r.stopped);
  } finally {
    fs.rmSync(top, { recursive: true, force: true });
  }
});

test('Home shared read-write: the hidden entries are not there for the guest, visible files read and write', async () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tavro-home-'));
  fs.mkdirSync(path.join(home, '.ssh'));
  fs.writeFileSync(path.join(home, '.ssh', 'id_rsa'), 'private key');
  fs.writeFileSync(path.join(home, '.bashrc'), 'rc');
  fs.writeFileSync(path.join(home, 'notes.txt'), 'notes');
  try {
    const r = await scenario(HOST_ARGS, async (lib, host, rec) => {
      const { Smb2Guest, requests, STATUS, CMD, DISPOSITION: D } = require(process.env.SMB2_GUEST_JS);
      const port = await host.port();
      // The first rule and the home rule: Home, read-write.
      const ctx = await rec.run({ host: '127.0.0.1', port: String(port), fileRedirect: 1,
        fileRedirectJson: '{"readWrite":"1,0,0,0,1"}' });
      await lib.waitForLog('data channel port: org.tavro-space.data.0 opened', 20000);
      // The agent opens file redirection; the scan shares Home.
      await host.command('agent-custom {"type":46,"data":{}}');
      await lib.waitForLog('[samba] share Home listed', 20000);
      const guest = new Smb2Guest(host, 3);
      const out = { tree: await guest.connect('Home'), cases: [] };
      const cases = [
        ['.ssh\\id_rsa', D.OPEN, 0, STATUS.OBJECT_PATH_NOT_FOUND],
        ['.bashrc', D.OVERWRITE_IF, 0, STATUS.OBJECT_NAME_NOT_FOUND],
        ['.config', D.CREATE, 1, STATUS.OBJECT_NAME_NOT_FOUND],
        ['.config\\autostart\\run.desktop', D.OPEN_IF, 0, STATUS.OBJECT_PATH_NOT_FOUND],
      ];
      for (const [name, disposition, options, want] of cases)
        out.cases.push([name, (await guest.one(CMD.CREATE, requests.create(name, disposition, options))).status, want]);
      const notes = Smb2Guest.fileId(await guest.one(CMD.CREATE, requests.create('notes.txt', D.OPEN)));
      out.read = (await guest.one(CMD.READ, requests.read(notes, 0, 5))).body.subarray(16, 21).toString();
      out.write = (await guest.one(CMD.WRITE, requests.write(notes, 0, Buffer.from('N')))).status;
      out.renameHidden = (await guest.one(CMD.SET_INFO, requests.rename(notes, '.profile', true))).status;
      out.renameVisible = (await guest.one(CMD.SET_INFO, requests.rename(notes, 'renamed.txt'))).status;
      await guest.one(CMD.CLOSE, requests.close(notes));
      rec.call({ type: 100, name: 'stop', id: 'stop', context: ctx });
      await rec.waitFor((m) => m.some((x) => x.name === 'connect-state' && x.context === ctx && x.arg.state === 5),
        20000);
      return out;
    }, { HOME: home, SMB2_GUEST_JS: path.join(__dirname, 'lib', 'smb2-guest.js') }, 60000);

    assert.equal(r.tree, 0, 'the Home tree connects');
    for (const [name, status, want] of r.cases) assert.equal(status, want, name);
    assert.equal(r.read, 'notes', 'a visible file reads');
    assert.equal(r.write, 0, 'and writes');
    assert.equal(r.renameHidden, 0xC0000022, 'a rename cannot make a hidden name');
    assert.equal(r.renameVisible, 0, 'a rename to a visible name goes');
    assert.equal(fs.readFileSync(path.join(home, 'renamed.txt'), 'utf8'), 'Notes');
    assert.equal(fs.readFileSync(path.join(home, '.ssh', 'id_rsa'), 'utf8'), 'private key');
    assert.equal(fs.readFileSync(path.join(home, '.bashrc'), 'utf8'), 'rc');
    for (const absent of ['.config', '.profile']) assert.equal(fs.existsSync(path.join(home, absent)), false, absent);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
