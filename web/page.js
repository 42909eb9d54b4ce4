// Runs romconv.wasm, inlined in this page, on the file a person picks or
// drops: the part of the file the program can read goes in as Romfile.COE in
// a folder that holds only it, the program runs with no arguments, and the
// page shows what it said, what that means, its exit status and, after a
// finished run, the listing as a plot with a button that saves it.  Nothing
// leaves the page: the folder lives in memory.

import { ConsoleStdout, File, OpenFile, PreopenDirectory, WASI } from "@bjorn3/browser_wasi_shim";

const input_name = "Romfile.COE";
const output_name = "Romfile.HEX";
const words = 1024;
const word_max = 0xfffff; // a word is 20 bits
const words_per_line = 8; // of a data line of Romfile.COE
const first_data_line = 4; // after the three header lines, counted from 1
const svg_ns = "http://www.w3.org/2000/svg";

// The most of a file the program can look at, so the only part of it the
// page reads and gives it: whatever follows cannot change the run, and a
// file of any size costs what the example does.  The program reads the
// three header lines, the 128 data lines and one line more; a line is at
// most 254 characters and its CR LF, or a piece of 255 and the character
// after it, looked at; in UTF-16 a character is two bytes, behind a mark of
// two; and the reader reads ahead a chunk of 4096 bytes.
const lines_read = 3 + 128 + 1;
const characters_a_line = 256;
const bytes_a_character = 2;
const mark_bytes = 2;
const read_ahead = 4096;
const input_bytes_max = mark_bytes + lines_read * characters_a_line * bytes_a_character + read_ahead;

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

// One run of the program on `input` (the bytes it may read of the file):
// its exit status, standard output and standard error, and the listing it
// left, if any.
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

// What each of the program's messages means: the table of README's
// Messages section, in its words, its links as their text, its code marks
// and its pointers to README's other sections left off.  `shape` picks out
// the lines the row stands for, as the page shows them; `here` says, for
// whoever reads the page rather than a console, what that line means for
// their file and what to do next (`found` is the shape's match, `run` what
// the run gave: its status, and whether its file looks like UTF-16 without
// a byte-order mark).
const meanings = [
    {
        shape: /^Romfile\.COE converted to Romfile\.HEX $/,
        message: "Romfile.COE converted to Romfile.HEX  (ends in a space)",
        meaning: "all 1024 words were written (the status does not hang on the message: it is the same when nobody reads it, as on a pipe whose reader has gone)",
        status: "0, or 2 after the warning",
        here: (found, run) => run.status === 2
            ? "All 1024 words are in the listing, but not every one is five hex digits: the warning below says which, and the listing will not load as it is."
            : "All 1024 words are in the listing, each five hex digits: save it below and load it into your design.",
    },
    {
        shape: /^ADVARSEL! ORD (\d+) FRA LINJE (\d+) ER IKKE 5 HEX-CIFRE: .*?(?: \((\d+) ORD I ALT\))?$/,
        message: "ADVARSEL! ORD n FRA LINJE m ER IKKE 5 HEX-CIFRE: \"word\", then  (k ORD I ALT) when there are k > 1 such words",
        meaning: "WARNING! WORD n FROM LINE m IS NOT 5 HEX DIGITS: word n of the listing (its line in Romfile.HEX), from input line m (counted as for LINJE n below), is not exactly five hex digits (0-9, A-F, a-f). It is shown as written, printable ASCII as it stands but \" and \\, which like every other byte show as \\xHH (upper-case digits). The first such word is named, k counts them all. A NUL ends a word where it stands, so the word shown is the part before it: \"4\", or \"\" when the NUL comes first. A Romfile.COE in UTF-16 without a byte-order mark gives 1024 empty words, \"\" (1024 ORD I ALT): save it with a mark, or as ANSI or UTF-8. On standard error, before the message, after any run, a failed one too",
        status: "2 when the listing was finished: it will not load as it is; 1 when the run failed",
        here: (found, run) => {
            if (run.utf16)
                return ""; // the hint under the warning says what happened
            const more = found[3] === undefined ? ""
                : ` So are ${Number(found[3]) - 1} more, each marked in the plot and listed under it.`;
            const lines = run.odd_lines.length > 1 ? run.odd_lines : [ Number(found[2]) ];
            const correct = lines.length === 1 ? `line ${lines[0]}` : `lines ${line_list(lines)}`;
            return `Word ${found[1]} of the listing (line ${found[1]} of Romfile.HEX) comes from line ${found[2]} of your file and is not five hex digits, so a simulator or synthesis tool loads it wrong or not at all.${more} Correct ${correct} of your file and convert it again.`;
        },
    },
    {
        shape: /^ADVARSEL! INDFIL LIGNER UTF-16 UDEN BOM: GEM DEN SOM UTF-8 ELLER UTF-16 MED BOM$/,
        message: "ADVARSEL! INDFIL LIGNER UTF-16 UDEN BOM: GEM DEN SOM UTF-8 ELLER UTF-16 MED BOM",
        meaning: "WARNING! INPUT FILE LOOKS LIKE UTF-16 WITHOUT BOM: SAVE IT AS UTF-8 OR UTF-16 WITH BOM: Romfile.COE has no byte-order mark but a NUL at every other byte of its start, as UTF-16 text has; the program reads it byte for byte, so its words come out empty or cut short. Save it with a byte-order mark, or as ANSI or UTF-8. On standard error, after the warning, before the message",
        status: "2 when the listing was finished; 1 when the run failed",
        here: (found, run) => run.utf16 ? "" // the hint under the warning says it
            : "Your file looks like UTF-16 text without a byte-order mark (a NUL after every other byte), which the program reads byte for byte. Save it again with a byte-order mark, or as ANSI or UTF-8, and convert it again.",
    },
    {
        shape: /^FEJL! INDFIL KUNNE IKKE \u00c5BNES$/,
        message: "FEJL! INDFIL KUNNE IKKE \u00c5BNES",
        meaning: "ERROR! INPUT FILE COULD NOT BE OPENED: no readable Romfile.COE here (missing, unreadable, a folder), or it is another user's link or pipe in a folder that others may write",
        status: "1",
        here: () => "The program could not open your file, so nothing was converted. Pick it again.",
    },
    {
        shape: /^FEJL! UDFIL KUNNE IKKE \u00c5BNES$/,
        message: "FEJL! UDFIL KUNNE IKKE \u00c5BNES",
        meaning: "ERROR! OUTPUT FILE COULD NOT BE OPENED: Romfile.HEX cannot be opened for writing (a folder, a read-only file, none yet in a folder where you may not create files), is Romfile.COE itself under another name (a link) or cannot be told apart from it, is another user's link or pipe in a folder that others may write, or a file with other names there that cannot be replaced, is a socket, or, where it would be written in place, is where the messages go",
        status: "1",
        here: () => "The program could not make the listing in this page's memory, so there is nothing to save. Convert your file again.",
    },
    {
        shape: /^FEJL! INDFIL ER FOR KORT$/,
        message: "FEJL! INDFIL ER FOR KORT",
        meaning: "ERROR! INPUT FILE IS TOO SHORT: the input ended before all 128 data lines were read, as it does under fewer than three header lines; a data line that is there but incomplete is a wrong format instead",
        status: "1",
        here: () => "Your file ends before its 128 data lines, after the three header lines, are all there: it was cut short, or it is not the ROM image. Pick the whole file.",
    },
    {
        shape: /^FEJL! FORKERT FORMAT I INDFIL, LINJE (\d+)$/,
        message: "FEJL! FORKERT FORMAT I INDFIL, LINJE n",
        meaning: "ERROR! WRONG FORMAT IN INPUT FILE, LINE n: line n (counted from 1, header lines and 255-character pieces included) lacks a separator, is empty, or has its first comma before its third character",
        status: "1",
        here: (found) => `Line ${found[1]} of your file is not a data line: it is empty, it lacks a comma or semicolon between its 16 fields, or its first comma comes before its third character. Lines count from 1 with the three header lines, and a line of 255 characters or more counts as one more. Correct line ${found[1]} and convert your file again.`,
    },
    {
        shape: /^FEJL! UDFIL KUNNE IKKE SKRIVES$/,
        message: "FEJL! UDFIL KUNNE IKKE SKRIVES",
        meaning: "ERROR! OUTPUT FILE COULD NOT BE WRITTEN: the new listing could not be made (disk full, no files left), written (disk full, file-size limit), flushed to the disk, closed, given what the old one had or put in its place; or, written in place, it could not be cut to its length; or, once it had the name, it could not be closed, or the folder (or, written in place over an old listing longer than 64 KiB, the cut listing) could not be flushed to the disk: then the new listing is there, but may not survive a power cut; or another file took the new file's name just before it took the listing's. Written in place, a failed write whose put-back failed too leaves the listing in part",
        status: "1",
        here: () => "The program could not write the listing in this page's memory, so there is nothing to save. Close other tabs and convert your file again.",
    },
    {
        shape: /^ADVARSEL! KUNNE IKKE FJERNE /,
        message: "ADVARSEL! KUNNE IKKE FJERNE name",
        meaning: "WARNING! COULD NOT REMOVE name: after a failure, the run's new file name (Romfile.HEX.new-N-X) could not be removed; it is no listing to load, and may be deleted. On standard error, before the message",
        status: "1",
        here: () => "The program could not remove a file of its own that it had begun; here it is only in this page's memory, and is gone with the page.",
    },
];

// The line before a failed run's message that names the file and says why.
const reason_shape = /^romconv: /;

// What a line the program wrote means for the page's reader.
function said_here(line, run) {
    if (reason_shape.test(line))
        return "This names the file the run failed on, and why.";
    for (const entry of meanings) {
        const found = entry.shape.exec(line);
        if (found !== null)
            return entry.here(found, run);
    }
    return "This message is not in the table of the program's messages below.";
}

// The table of meanings, in the page for whoever has no README at hand.
function fill_meanings() {
    const body = document.getElementById("meanings-body");
    const columns = [ "Message", "Meaning", "Exit status" ];
    for (const entry of meanings) {
        const row = document.createElement("tr");
        [ entry.message, entry.meaning, entry.status ].forEach((text, column) => {
            const cell = document.createElement("td");
            cell.textContent = text;
            // Its column's name, shown before it where the rows are blocks.
            cell.dataset.column = columns[column];
            row.append(cell);
        });
        body.append(row);
    }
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

// The line the program adds to its warning for a file it read byte for
// byte though it looks like UTF-16 without a byte-order mark.
const utf16_said = /^ADVARSEL! INDFIL LIGNER UTF-16 UDEN BOM: /;

function svg(name, attributes) {
    const element = document.createElementNS(svg_ns, name);
    for (const [key, value] of Object.entries(attributes))
        element.setAttribute(key, String(value));
    return element;
}

function address_text(address) {
    return address.toString(16).toUpperCase().padStart(3, "0");
}

// The line of Romfile.COE that the word at `address` comes from, counted as
// the program's messages count lines.
function line_of(address) {
    return first_data_line + Math.floor(address / words_per_line);
}

// The lines of Romfile.COE that the listing's odd words come from, each once.
function odd_lines(listing) {
    const lines = [];
    listing_words(listing).forEach((word, address) => {
        const line = line_of(address);
        if (hex_value(word) === null && lines[lines.length - 1] !== line)
            lines.push(line);
    });
    return lines;
}

// "4, 6 and 70"; past ten lines, the first ten and how many more.
function line_list(lines) {
    const shown_most = 10;
    if (lines.length > shown_most)
        return `${lines.slice(0, shown_most).join(", ")} and ${lines.length - shown_most} more, listed under the plot`;
    return lines.length === 1 ? String(lines[0]) : `${lines.slice(0, -1).join(", ")} and ${lines[lines.length - 1]}`;
}

// Scrolls the page as little as it takes to show `first` to `last` whole
// (the one from its top, where both do not fit), a small margin round them:
// each engine scrolls a focused element into view its own way, or not at
// all, and the page moves only where it must.
function keep_in_view(first, last) {
    const margin = 8;
    const below = last.getBoundingClientRect().bottom + margin - window.innerHeight;
    if (below > 0)
        window.scrollBy(0, below);
    const above = first.getBoundingClientRect().top - margin;
    if (above < 0)
        window.scrollBy(0, above);
}

let drawn_listing = null; // what the plot shows, drawn again when its width changes
let drawn_width = 0;
let rover = null; // the address of the mark that is the plot's one Tab stop
const odd_words_shown = 16; // the most odd words listed before the list is asked for

// Draws the listing in CSS pixels at the width the page gives it: value
// against address, one point a word; a word that is not five hex digits is
// a black bar the height of the plot, named for assistive technology, in
// its tooltip, in the list under the plot and, when it has the focus, in
// the line under the plot.  Each bar keeps its focus ring inside the
// frame's margin, clear of the labels.  The bars are one stop of the Tab
// key, however many there are (see move_in_plot).
function draw_listing(listing) {
    drawn_listing = listing;
    const plot = document.getElementById("plot");
    const note = document.getElementById("plot-note");
    const list = document.getElementById("odd-list");
    const section = document.getElementById("plot-section");
    section.hidden = false;
    drawn_width = section.clientWidth;
    const full = Math.max(200, Math.floor(drawn_width));
    // The value labels stand left of the plot and the address labels under
    // it, outside the drawing, as the page's own text: so their contrast
    // with the ground can be told, and no focus ring reaches them.  The
    // drawing keeps a margin round the frame for the rings.
    const gutter = 50;
    const under = 18;
    const margin = 6;
    const drawing = full - gutter;
    const width = drawing - 2 * margin;
    const height = Math.round(Math.min(260, Math.max(160, width * 0.45)));
    const top = margin;
    plot.replaceChildren();
    list.replaceChildren();
    plot.setAttribute("viewBox", `0 0 ${drawing} ${height + 2 * margin}`);
    plot.setAttribute("width", drawing);
    plot.setAttribute("height", height + 2 * margin);
    const box = document.getElementById("plot-box");
    box.style.paddingLeft = `${gutter}px`;
    box.style.paddingBottom = `${under}px`;
    const y_of = (value) => top + height - (value / word_max) * height;
    const x_of = (address) => margin + (address + 0.5) * (width / words);

    const labels = document.getElementById("plot-labels");
    labels.replaceChildren();
    const label = (text, x, y, anchor) => {
        const element = document.createElement("span");
        element.textContent = text;
        element.style.left = `${x}px`;
        element.style.top = `${y}px`;
        element.className = `label ${anchor}`;
        labels.append(element);
    };
    const axes = svg("g", { class: "axes", "aria-hidden": "true" });
    axes.append(svg("rect", { x: margin, y: top, width, height, class: "frame" }));
    // The top label's line is 14 px: its middle 8 px down keeps the whole
    // of it a pixel inside the plot's box, not flush with its edge, where
    // rounding can put it outside.
    for (const value of [0, 0x80000, word_max])
        label(value.toString(16).toUpperCase().padStart(5, "0"), gutter - 6, Math.max(8, y_of(value)), "end middle");
    const address_labels = width < 400 ? [0, 512, 1023] : [0, 256, 512, 768, 1023];
    address_labels.forEach((address, index) => {
        const anchor = index === 0 ? "start" : index === address_labels.length - 1 ? "end" : "centre";
        label(address_text(address), gutter + x_of(address), height + 2 * margin + 2, anchor);
    });
    plot.append(axes);

    const points = svg("g", { class: "points", "aria-hidden": "true" });
    plot.append(points);
    const all = listing_words(listing);
    let odd = 0;
    all.forEach((word, address) => {
        const value = hex_value(word);
        if (value !== null) {
            points.append(svg("circle", {
                class: "word",
                cx: x_of(address),
                cy: y_of(value),
                r: 1.6,
                "data-address": address,
            }));
            return;
        }
        ++odd;
        const name = `Line ${line_of(address)} of your file, word ${address % words_per_line + 1}: "${word_text(word)}", not five hex digits (word ${address + 1} of the listing, address ${address_text(address)})`;
        const x = x_of(address);
        const mark = svg("g", {
            class: "word odd", role: "img", tabindex: -1, "data-address": address, "aria-label": name,
        });
        const title = svg("title", {});
        title.textContent = name;
        mark.append(title,
                    svg("rect", { class: "ring", x: x - 4, y: top - 4, width: 8, height: height + 8, rx: 2 }),
                    svg("rect", { class: "bar", x: x - 1.5, y: top, width: 3, height }));
        mark.addEventListener("focus", () => {
            note.textContent = name;
            make_rover(mark);
            keep_in_view(mark, note);
        });
        mark.addEventListener("blur", () => { note.textContent = ""; });
        plot.append(mark);
        const item = document.createElement("li");
        item.textContent = name;
        list.append(item);
    });
    note.textContent = "";
    const kept = plot.querySelector(`.odd[data-address="${rover}"]`) ?? plot.querySelector(".odd");
    if (kept !== null)
        make_rover(kept);
    document.getElementById("plot-caption").textContent = odd === 0
        ? `${all.length} words, every one five hex digits.`
        : `${all.length} words; ${odd} not five hex digits, marked by black bars and listed below the plot. Hover over a bar, or Tab to the plot and go from bar to bar with the arrow keys, Home and End.`;
    document.getElementById("odd-words").hidden = odd === 0;
    document.getElementById("odd-summary").textContent = odd === 1
        ? "The word that is not five hex digits"
        : `The ${odd} words that are not five hex digits`;
    return odd;
}

// The mark that the Tab key reaches in the plot: the one last focused, so
// that Tab and Shift+Tab come back to it, and the first until then.
function make_rover(mark) {
    for (const other of document.querySelectorAll('#plot .odd[tabindex="0"]'))
        other.setAttribute("tabindex", "-1");
    mark.setAttribute("tabindex", "0");
    rover = mark.dataset.address;
}

// The plot is one stop of the Tab key, as a list box is, so that a file
// with a thousand odd words does not put a thousand stops between the save
// button and the rest of the page: the arrow keys go to the next mark or
// the one before, Home to the first and End to the last.
function move_in_plot(event) {
    const marks = [...document.querySelectorAll("#plot .odd")];
    const at = marks.indexOf(event.target.closest(".odd"));
    if (at < 0)
        return;
    const to = {
        ArrowRight: at + 1, ArrowDown: at + 1, ArrowLeft: at - 1, ArrowUp: at - 1,
        Home: 0, End: marks.length - 1,
    }[event.key];
    if (to === undefined)
        return;
    event.preventDefault();
    // The mark's own handler keeps it, and the line naming it, in view.
    marks[Math.max(0, Math.min(marks.length - 1, to))].focus({ preventScroll: true });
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

function lines_of(text) {
    return text === "" ? [] : text.split("\n");
}

// Shows the lines of a message, each with what it means for the page's
// reader under it.
function show_lines(samp_id, meaning_id, text, run) {
    document.getElementById(samp_id).textContent = text;
    const where = document.getElementById(meaning_id);
    where.replaceChildren();
    for (const line of lines_of(text)) {
        const here = said_here(line, run);
        if (here === "")
            continue;
        const said = document.createElement("p");
        said.textContent = here;
        where.append(said);
    }
}

// The end of a run: what it showed, said once for assistive technology in
// reading order, without the labels or the button.
function shown_run(said) {
    document.getElementById("working").hidden = true;
    document.getElementById("result").hidden = false;
    document.getElementById("announce").textContent = said.filter((text) => text !== "").join(" ");
    document.getElementById("pick-label").textContent = "Pick another file";
    document.body.dataset.state = "done";
    document.body.dataset.runs = String(++runs);
}

function show_run(name, result) {
    document.getElementById("file-name").textContent = name;
    const listed = finished(result.status) && result.listing !== null;
    const message = message_text(result.stdout);
    const warning = message_text(result.stderr);
    // A listing of empty words only, from what the program says looks like
    // UTF-16 without a byte-order mark, gets the hint in place of the word's
    // advice.
    const utf16 = listed && listing_words(result.listing).every((word) => word.length === 0)
        && lines_of(warning).some((line) => utf16_said.test(line));
    const run = { status: result.status, utf16, odd_lines: listed ? odd_lines(result.listing) : [] };
    show_lines("message", "message-meaning", message, run);
    show_lines("warning", "warning-meaning", warning, run);
    document.getElementById("warning-row").hidden = result.stderr.length === 0;
    const status = status_text(result.status);
    document.getElementById("status").textContent = status;
    const hint = document.getElementById("hint");
    hint.hidden = !utf16;
    if (listed) {
        saved_listing = result.listing;
        document.getElementById("saving").hidden = false;
        // A list a few lines long is shown at once; a longer one, up to
        // 1024 lines, when asked for.
        document.getElementById("odd-words").open = draw_listing(result.listing) <= odd_words_shown;
    }
    shown_run([ status, message, warning, hint.hidden ? "" : hint.textContent ]);
    // What the person came for, on the screen: the outcome, and the save
    // button with its hint, whatever the focus is on.
    keep_in_view(document.getElementById("outcome"),
                 document.getElementById(listed ? "saving" : "outcome"));
}

// Everything from a previous run goes before the next one starts, and the
// page says at once that it is working on the new one.
function clear_run(name) {
    saved_listing = null;
    drawn_listing = null;
    rover = null;
    document.getElementById("saving").hidden = true;
    document.getElementById("result").hidden = true;
    document.getElementById("hint").hidden = true;
    document.getElementById("plot-section").hidden = true;
    document.getElementById("plot").replaceChildren();
    document.getElementById("plot-labels").replaceChildren();
    document.getElementById("odd-list").replaceChildren();
    document.getElementById("plot-note").textContent = "";
    document.getElementById("announce").textContent = "";
    const working = document.getElementById("working");
    working.textContent = `Converting ${name}\u2026`;
    working.hidden = false;
    document.body.dataset.state = "running";
}

function show_failure(name, text) {
    document.getElementById("file-name").textContent = name;
    show_lines("message", "message-meaning", "");
    document.getElementById("warning-row").hidden = true;
    document.getElementById("status").textContent = text;
    shown_run([ text ]);
}

function reason(error) {
    // The browser's own words, without a full stop of their own: the
    // sentence they go into has one.
    const said = error instanceof Error
        ? (error.message === "" ? error.name : `${error.name}: ${error.message}`)
        : String(error);
    return said.replace(/[.\s]+$/, "");
}

let latest = 0; // the run last asked for

async function convert(file) {
    const run = ++latest;
    clear_run(file.name);
    let input;
    try {
        input = new Uint8Array(await file.slice(0, input_bytes_max).arrayBuffer());
    } catch (error) {
        if (run === latest)
            show_failure(file.name, `The browser could not read the file "${file.name}", so nothing was converted. The browser's reason: ${reason(error)}. Check that the file is still there and that you may read it, or copy it into a folder of your own and pick it again.`);
        return;
    }
    let result;
    try {
        result = await run_program(input);
    } catch (error) {
        // What the shim throws is not always an Error.
        if (run === latest)
            show_failure(file.name, `The program could not be run in this browser, so nothing was converted: ${reason(error)}.`);
        return;
    }
    // A file given while this one was read has the page now.
    if (run === latest)
        show_run(file.name, result);
}

fill_meanings();

// The file input holds the file the page converted last, whether it was
// picked or dropped, so that it names that file and never says that it has
// none.  It is emptied as it opens, so that the same file picked again,
// once it was changed, is a new run; a pick called off puts back the file
// it held.
const pick = document.getElementById("pick");
let picked = null; // the file converted last

function hold_in_picker(file) {
    picked = file;
    if (pick.files[0] === file)
        return;
    const held = new DataTransfer();
    held.items.add(file);
    pick.files = held.files;
}

// A pick called off: an engine says so by "cancel", or by a "change" to
// no file.
function put_back() {
    if (picked !== null)
        hold_in_picker(picked);
}

pick.addEventListener("click", () => { pick.value = ""; });
pick.addEventListener("cancel", put_back);
pick.addEventListener("change", () => {
    const file = pick.files[0];
    if (file === undefined) {
        put_back();
        return;
    }
    hold_in_picker(file);
    convert(file);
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
    if (file !== undefined) {
        hold_in_picker(file);
        convert(file);
    }
});

// The plot is drawn in CSS pixels, so that its labels keep their size on a
// phone: a new width draws it again.
new ResizeObserver(() => {
    const width = document.getElementById("plot-section").clientWidth;
    if (drawn_listing !== null && width !== drawn_width && width > 0) {
        drawn_width = width;
        const focused = document.activeElement?.dataset?.address;
        draw_listing(drawn_listing);
        if (focused !== undefined)
            document.querySelector(`#plot .odd[data-address="${focused}"]`)?.focus();
    }
}).observe(document.getElementById("plot-section"));

document.getElementById("plot").addEventListener("keydown", move_in_plot);
document.getElementById("save").addEventListener("click", save_listing);
program.then(() => { document.body.dataset.state = "ready"; },
             (error) => {
                 document.getElementById("status").textContent = `The program could not be loaded in this browser: ${reason(error)}.`;
                 document.getElementById("result").hidden = false;
                 document.body.dataset.state = "broken";
             });
