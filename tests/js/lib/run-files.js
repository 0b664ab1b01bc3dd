'use strict';
// Runs node test files in the order given, at most N at once, and reports in
// TAP as `node --test` does:
//   node tests/js/lib/run-files.js N file...
// (`node --test` sorts its files by name, so the longest ones, named late,
// started last and the run waited on them alone.) Exits with 1 when a test
// failed.
const path = require('node:path');
const { run } = require('node:test');
const { tap } = require('node:test/reporters');

const [jobs, ...files] = process.argv.slice(2);
const concurrency = Number(jobs);
if (!(concurrency >= 1) || files.length === 0) {
  process.stderr.write('usage: run-files.js N file...\n');
  process.exit(2);
}
const stream = run({ files: files.map((f) => path.resolve(f)), concurrency });
stream.on('test:fail', () => { process.exitCode = 1; });
stream.compose(tap).pipe(process.stdout);
