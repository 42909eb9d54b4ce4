'use strict';
// Runs a WASI (preview 1) program under Node.js as a command runs from a
// prompt: node --no-warnings run.js PROGRAM.wasm [ARG...].  The program
// sees the current folder as its own and nothing beyond it, gets the
// arguments and the environment, and its exit status is this one's.
// Without --no-warnings, Node says on standard error that WASI is
// experimental, and the program's standard error is no longer its own.
const { readFileSync } = require('node:fs');
const path = require('node:path');
const { WASI } = require('node:wasi');

const [program, ...args] = process.argv.slice(2);
if (program === undefined) {
    process.stderr.write('usage: node --no-warnings run.js PROGRAM.wasm [ARG...]\n');
    process.exit(2);
}
const wasi = new WASI({
    version: 'preview1',
    args: [path.basename(program, '.wasm'), ...args],
    env: process.env,
    preopens: { '.': '.' },
    returnOnExit: true,
});
const compiled = new WebAssembly.Module(readFileSync(program));
const instance = new WebAssembly.Instance(compiled, wasi.getImportObject());
process.exitCode = wasi.start(instance);
