// Puts the page together: the template with its style, its bundled script
// and romconv.wasm (base64) in place, the notices filled in, and a
// Content-Security-Policy that lets the page's own script and style run,
// compile the module, and fetch nothing at all.
//   node inline.mjs PAGE.html PAGE.css BUNDLE.js ROMCONV.WASM VERSION
//                   LICENSE SHIM-FOLDER OUT.html
// SHIM-FOLDER is the installed @bjorn3/browser_wasi_shim, whose name,
// version, author and licence go into the notices.
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";

const [template, style_file, script_file, wasm_file, version, licence_file, shim_folder, out] =
    process.argv.slice(2);
if (out === undefined) {
    console.error("usage: node inline.mjs PAGE.html PAGE.css BUNDLE.js ROMCONV.WASM VERSION LICENSE SHIM-FOLDER OUT.html");
    process.exit(2);
}

const text = (file) => readFileSync(file, "utf8");
const escaped = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
const hash = (s) => `'sha256-${createHash("sha256").update(s, "utf8").digest("base64")}'`;

const style = text(style_file);
const script = text(script_file);
// Neither may end the element that holds it.
for (const [name, body, tag] of [["the style", style, "</style"], ["the script", script, "</script"]]) {
    if (body.toLowerCase().includes(tag))
        throw new Error(`${name} holds ${tag}`);
}
const wasm = readFileSync(wasm_file).toString("base64");

const csp = [
    "default-src 'none'",
    `script-src ${hash(script)} 'wasm-unsafe-eval'`,
    `style-src ${hash(style)}`,
    "base-uri 'none'",
    "form-action 'none'",
].join("; ");

const shim = JSON.parse(text(`${shim_folder}/package.json`));
const shim_home = shim.repository.url.replace(/^git\+/, "").replace(/\.git$/, "");
// An address, or a package's name, is one word a phone's width may not
// hold: it may break after each of its slashes, and there only, in every
// engine alike.
const breakable = (address) => escaped(address).replace(/\/(?=[^/])/g, "/<wbr>");
const notices = [
    `<p>romconv ${escaped(version)}, built to WebAssembly, runs in this page:</p>`,
    `<pre>${escaped(text(licence_file))}</pre>`,
    `<p>It runs on ${breakable(shim.name)} ${escaped(shim.version)}, by ${escaped(shim.author)}`
        + ` (${breakable(shim_home)}), under the MIT licence (it is also offered under Apache-2.0):</p>`,
    `<pre>${escaped(text(`${shim_folder}/LICENSE-MIT`))}</pre>`,
].join("\n");

const parts = { CSP: csp, VERSION: escaped(version), STYLE: style, SCRIPT: script, WASM: wasm, NOTICES: notices };
const page = text(template).replace(/@([A-Z]+)@/g, (all, name) => {
    if (!(name in parts))
        throw new Error(`page.html names @${name}@, which is not known`);
    return parts[name];
});
writeFileSync(out, page);
