#!/usr/bin/env node
'use strict';
// romconv for any system with Node.js: starts romconv.wasm, beside this
// file, through run.js in the current folder, with Node's warnings off so
// that the program's standard error stays its own.  The exit status is the
// program's.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const run = spawnSync(process.execPath, [
    '--no-warnings',
    path.join(__dirname, 'run.js'),
    path.join(__dirname, 'romconv.wasm'),
    ...process.argv.slice(2),
], { stdio: 'inherit' });
if (run.error)
    throw run.error;
if (run.signal)
    process.kill(process.pid, run.signal);
process.exitCode = run.status;
