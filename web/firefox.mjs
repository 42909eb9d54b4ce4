// Drives Firefox ESR, headless, over WebDriver BiDi for the page's tests
// (web/browsers.py), with the puppeteer-core of web/node_modules.
//   node web/firefox.mjs FIREFOX PROFILE DOWNLOADS WIDTHxHEIGHT
// Reads one JSON request a line on standard input, {"op": ..., ...}, and
// answers each with one line, {"value": ...} or {"error": "..."}; "started"
// once the browser is up.  What the page asked for (every request but
// data: URLs) and said on its console (its console calls and its errors, a
// refusal by its policy among them) is kept until "log" hands it over.
import puppeteer from "puppeteer-core";
import { createInterface } from "node:readline";

const [ firefox, profile, downloads, size ] = process.argv.slice(2);
const [ width, height ] = size.split("x").map(Number);
let browser;
let page;
let requests = [];
let console_lines = [];

async function start() {
    browser = await puppeteer.launch({
        browser: "firefox", protocol: "webDriverBiDi", executablePath: firefox, headless: true,
        userDataDir: profile, defaultViewport: { width, height },
        // A download is saved at once, without asking, in the folder given,
        // and opens no panel, which would take the focus from the page.
        extraPrefsFirefox: {
            "browser.download.dir": downloads, "browser.download.folderList": 2,
            "browser.download.useDownloadDir": true,
            "browser.download.always_ask_before_handling_new_types": false,
            "browser.download.alwaysOpenPanel": false,
        },
    });
    page = await browser.newPage();
    page.on("request", (request) => { if (!request.url().startsWith("data:")) requests.push(request.url()); });
    page.on("console", (message) => console_lines.push(message.text()));
    page.on("pageerror", (error) => console_lines.push(error.message));
}

const ops = {
    started: () => null,
    open: async ({ url }) => { await page.goto(url, { waitUntil: "load" }); return null; },
    // The body of a function of `arguments`, as WebDriver runs one; a
    // promise it returns is waited for.
    script: ({ body, arguments: given }) =>
        page.evaluate("(async function () {\n" + body + "\n}).apply(null, " + JSON.stringify(given) + ")"),
    pick: async ({ selector, path }) => { await (await page.$(selector)).uploadFile(path); return null; },
    click: async ({ selector }) => { await page.click(selector); return null; },
    press: async ({ key, shift }) => {
        if (shift)
            await page.keyboard.down("Shift");
        await page.keyboard.press(key);
        if (shift)
            await page.keyboard.up("Shift");
        return null;
    },
    viewport: async ({ width, height }) => { await page.setViewport({ width, height }); return null; },
    screenshot: async ({ path }) => { await page.screenshot({ path }); return null; },
    log: () => {
        const said = { requests, console: console_lines };
        requests = [];
        console_lines = [];
        return said;
    },
    quit: async () => { await browser.close(); browser = null; return null; },
};

function answer(reply) {
    process.stdout.write(JSON.stringify(reply) + "\n");
}

const started = start();
for await (const line of createInterface({ input: process.stdin })) {
    let request;
    try {
        await started;
        request = JSON.parse(line);
        const value = await ops[request.op](request);
        answer({ value: value === undefined ? null : value });
    } catch (error) {
        answer({ error: String(error && error.message || error) });
    }
    if (request && request.op === "quit")
        break;
}
if (browser)
    await browser.close();
