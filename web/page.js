// Runs romconv.wasm, inlined in this page, on the file a person picks or
// drops: the file goes in as Romfile.COE in a folder that holds only it, the
// program runs with no arguments, and the page shows what it said, its exit
// status and, after a finished run, the listing as a plot with a button that
// saves it.  Nothing leaves the page: the folder lives in memory.

import { ConsoleStdout, File, OpenFile, PreopenDirectory, WASI } from "@bjorn3/browser_wasi_shim";

const input_name = "Romfile.COE";
const output_name = "Romfile.HEX";
const words = 1024;
const word_max = 0xfffff; // a word is 20 bits
const svg_ns = "http://www.w3.org/2000/svg";

// The program's bytes, base64 in a data block of the page.
function program_bytes() {
    const text = document.getElementById("romconv-wasm").textContent.trim();
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i)
        bytes[i] = binary.charCodeAt(i);
    return bytes;
}

const program = WebAssembly.compile(program_bytes());

function joined(chunks) {
    const length = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
    const all = new Uint8Array(length);
    let at = 0;
    for (const chunk of chunks) {
        all.set(chunk, at);
        at += chunk.length;
    }
    return all;
}

// One run of the program on `input` (the bytes of the file): its exit status,
// standard output and standard error, and the listing it left, if any.
async function run_program(input) {
    const stdout = [];
    const stderr = [];
    const folder = new PreopenDirectory(".", new Map([[input_name, new File(input)]]));
    const fds = [
        new OpenFile(new File(new Uint8Array(0))),
        new ConsoleStdout((bytes) => stdout.push(bytes)),
        new ConsoleStdout((bytes) => stderr.push(bytes)),
        folder,
    ];
    const wasi = new WASI([ "romconv" ], [], fds, { debug: false });
    const instance = await WebAssembly.instantiate(await program, {
        wasi_snapshot_preview1: wasi.wasiImport,
    });
    const status = wasi.start(instance);
    const listing = folder.dir.contents.get(output_name);
    return {
        status,
        stdout: joined(stdout),
        stderr: joined(stderr),
        listing: listing instanceof File ? listing.data.slice() : null,
    };
}

// A byte as the program's warning shows one that is not printable: \xHH,
// upper-case hex digits.
function escaped(byte) {
    return "\\x" + byte.toString(16).toUpperCase().padStart(2, "0");
}

// A message's bytes as text: the line end dropped, 0x8F shown as the letter
// it is on the consoles the messages are written for, printable ASCII as it
// stands and any other byte as \xHH.
function message_text(bytes) {
    let end = bytes.length;
    while (end > 0 && (bytes[end - 1] === 0x0a || bytes[end - 1] === 0x0d))
        --end;
    let text = "";
    for (const byte of bytes.subarray(0, end)) {
        if (byte === 0x8f)
            text += "\u00c5";
        else if (byte === 0x0a)
            text += "\n";
        else if (byte >= 0x20 && byte < 0x7f)
            text += String.fromCharCode(byte);
        else
            text += escaped(byte);
    }
    return text;
}

// A word of the listing as the warning shows it: printable ASCII as it
// stands but " and \, every other byte as \xHH.
function word_text(bytes) {
    let text = "";
    for (const byte of bytes) {
        if (byte >= 0x20 && byte < 0x7f && byte !== 0x22 && byte !== 0x5c)
            text += String.fromCharCode(byte);
        else
            text += escaped(byte);
    }
    return text;
}

function status_text(status) {
    switch (status) {
    case 0:
        return "Converted (exit status 0): every word written to Romfile.HEX.";
    case 1:
        return "Failed (exit status 1): no listing to save.";
    case 2:
        return "Converted with a warning (exit status 2): every word written, but not every word is five hex digits.";
    default:
        return `Stopped with exit status ${status}: no listing to save.`;
    }
}

function finished(status) {
    return status === 0 || status === 2;
}

// The words of a listing: the bytes of each line, its CR LF left off.
function listing_words(listing) {
    const found = [];
    let start = 0;
    for (let i = 0; i + 1 < listing.length; ++i) {
        if (listing[i] === 0x0d && listing[i + 1] === 0x0a) {
            found.push(listing.subarray(start, i));
            start = i + 2;
            ++i;
        }
    }
    return found;
}

function hex_value(word) {
    if (word.length !== 5)
        return null;
    for (const byte of word) {
        const digit = (byte >= 0x30 && byte <= 0x39) || (byte >= 0x41 && byte <= 0x46) ||
                      (byte >= 0x61 && byte <= 0x66);
        if (!digit)
            return null;
    }
    return parseInt(String.fromCharCode(...word), 16);
}

function svg(name, attributes) {
    const element = document.createElementNS(svg_ns, name);
    for (const [key, value] of Object.entries(attributes))
        element.setAttribute(key, String(value));
    return element;
}

// Draws the listing: value against address, one point a word; a word that is
// not five hex digits is a red bar the height of the plot, named in its
// tooltip and, when it has the focus, in the line under the plot.
function draw_listing(listing) {
    const plot = document.getElementById("plot");
    const note = document.getElementById("plot-note");
    const width = 1024;
    const height = 240;
    const left = 56;
    const top = 8;
    const bottom = 24;
    plot.replaceChildren();
    plot.setAttribute("viewBox", `0 0 ${left + width + 24} ${top + height + bottom}`);
    const y_of = (value) => top + height - (value / word_max) * height;
    const x_of = (address) => left + address * (width / words);

    const axes = svg("g", { class: "axes" });
    axes.append(svg("rect", { x: left, y: top, width, height, class: "frame" }));
    for (const value of [0, 0x80000, word_max]) {
        const label = svg("text", { x: left - 6, y: y_of(value) + 4, "text-anchor": "end" });
        label.textContent = value.toString(16).toUpperCase().padStart(5, "0");
        axes.append(label);
    }
    for (const address of [0, 256, 512, 768, 1023]) {
        const label = svg("text", { x: x_of(address), y: top + height + 16, "text-anchor": "middle" });
        label.textContent = address.toString(16).toUpperCase().padStart(3, "0");
        axes.append(label);
    }
    plot.append(axes);

    const all = listing_words(listing);
    let odd = 0;
    all.forEach((word, address) => {
        const value = hex_value(word);
        if (value !== null) {
            plot.append(svg("circle", {
                class: "word",
                cx: x_of(address),
                cy: y_of(value),
                r: 1.6,
                "data-address": address,
            }));
            return;
        }
        ++odd;
        const name = `Word ${address + 1} (address ${address.toString(16).toUpperCase().padStart(3, "0")}) is "${word_text(word)}", not five hex digits`;
        const mark = svg("g", { class: "word odd", tabindex: 0, "data-address": address, "aria-label": name });
        const title = svg("title", {});
        title.textContent = name;
        mark.append(title, svg("rect", { x: x_of(address) - 1.5, y: top, width: 3, height }));
        mark.addEventListener("focus", () => { note.textContent = name; });
        mark.addEventListener("blur", () => { note.textContent = ""; });
        plot.append(mark);
    });
    note.textContent = "";
    document.getElementById("plot-caption").textContent = odd === 0
        ? `${all.length} words, every one five hex digits.`
        : `${all.length} words; ${odd} not five hex digits, marked in red (hover over one, or Tab to it).`;
    document.getElementById("plot-section").hidden = false;
}

let saved_listing = null;
let runs = 0; // how many runs the page has shown

function save_listing() {
    if (saved_listing === null)
        return;
    const url = URL.createObjectURL(new Blob([ saved_listing ], { type: "application/octet-stream" }));
    const link = document.createElement("a");
    link.href = url;
    link.download = output_name;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function show_run(name, result) {
    document.getElementById("file-name").textContent = name;
    document.getElementById("message").textContent = message_text(result.stdout);
    const warning = document.getElementById("warning");
    warning.textContent = message_text(result.stderr);
    document.getElementById("warning-row").hidden = result.stderr.length === 0;
    document.getElementById("status").textContent = status_text(result.status);
    const save = document.getElementById("save");
    if (finished(result.status) && result.listing !== null) {
        saved_listing = result.listing;
        save.hidden = false;
        draw_listing(result.listing);
    }
    document.getElementById("result").hidden = false;
    document.body.dataset.state = "done";
    document.body.dataset.runs = String(++runs);
}

// Everything from a previous run goes before the next one starts.
function clear_run() {
    saved_listing = null;
    document.getElementById("save").hidden = true;
    document.getElementById("result").hidden = true;
    document.getElementById("plot-section").hidden = true;
    document.getElementById("plot").replaceChildren();
    document.getElementById("plot-note").textContent = "";
    document.body.dataset.state = "running";
}

let latest = 0; // the run last asked for

async function convert(file) {
    const run = ++latest;
    clear_run();
    let result;
    let ran = false;
    try {
        const input = new Uint8Array(await file.arrayBuffer());
        result = await run_program(input);
        ran = true;
    } catch (error) {
        result = error; // what the shim throws is not always an Error
    }
    // A file given while this one was read has the page now.
    if (run !== latest)
        return;
    if (!ran) {
        document.getElementById("file-name").textContent = file.name;
        document.getElementById("message").textContent = "";
        document.getElementById("warning-row").hidden = true;
        document.getElementById("status").textContent = `The program could not be run here: ${result}`;
        document.getElementById("result").hidden = false;
        document.body.dataset.state = "done";
        document.body.dataset.runs = String(++runs);
        return;
    }
    show_run(file.name, result);
}

const pick = document.getElementById("pick");
pick.addEventListener("change", () => {
    const file = pick.files[0];
    if (file === undefined)
        return;
    // The same file picked again is a new run.
    convert(file).finally(() => { pick.value = ""; });
});

const drop = document.getElementById("drop");
for (const name of [ "dragenter", "dragover" ]) {
    document.addEventListener(name, (event) => {
        event.preventDefault();
        drop.classList.add("over");
    });
}
document.addEventListener("dragleave", (event) => {
    if (event.relatedTarget === null)
        drop.classList.remove("over");
});
document.addEventListener("drop", (event) => {
    event.preventDefault();
    drop.classList.remove("over");
    const file = event.dataTransfer.files[0];
    if (file !== undefined)
        convert(file);
});

document.getElementById("save").addEventListener("click", save_listing);
program.then(() => { document.body.dataset.state = "ready"; },
             (error) => {
                 document.getElementById("status").textContent = `The program could not be loaded: ${error}`;
                 document.getElementById("result").hidden = false;
                 document.body.dataset.state = "broken";
             });
