// Drives the virtual deck's page in Chromium, the way a person would use it:
// starts the deck with the installed plugin folder, launches the simulated
// player, presses keys, switches a volume key's settings, quits the player,
// and checks what the keys show. Saves a screenshot of the deck and checks
// that stopping the deck leaves no process and no state behind.
//
//   node deck.test.mjs            (from tests/browser, after npm ci)
//
// VIRTUAL_DECK and PLUGIN_FOLDER override the binary and the folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const deckBinary = process.env.VIRTUAL_DECK || path.join(root, 'build/default/virtual-deck');
const pluginFolder = process.env.PLUGIN_FOLDER ||
    path.join(root, 'build/plugin/com.tarvix.applemusic.klPlugin');
const artifacts = path.join(root, 'build/artifacts');
const WAIT = 15000;          // every single wait
const WHOLE_RUN = 180000;    // the whole test, whatever happens

let passed = 0;
let failed = 0;
const deckOutput = [];

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* next */ }
    }
  }
  return null;
}

// Pids of every live descendant of `pid`, from /proc.
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      parents.set(Number(entry), Number(fields[1]));
    } catch { /* gone meanwhile */ }
  }
  const out = [];
  const todo = [pid];
  while (todo.length) {
    const p = todo.pop();
    for (const [child, parent] of parents) {
      if (parent === p) {
        out.push(child);
        todo.push(child);
      }
    }
  }
  return out;
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// Processes whose command line mentions `text` (the plugin folder).
function processesMentioning(text) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0/g, ' ');
      if (cmdline.includes(text) && alive(Number(entry))) out.push(`${entry}: ${cmdline}`);
    } catch { /* gone */ }
  }
  return out;
}

async function step(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed++;
    console.log(`FAIL ${name}\n     ${String(error && error.message || error).split('\n')[0]}`);
    throw Object.assign(error instanceof Error ? error : new Error(String(error)), { reported: true });
  }
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]);
}

function pngSize(dataUrl) {
  const prefix = 'data:image/png;base64,';
  if (!dataUrl || !dataUrl.startsWith(prefix)) throw new Error(`not a PNG data URL: ${String(dataUrl).slice(0, 40)}`);
  const bytes = Buffer.from(dataUrl.slice(prefix.length), 'base64');
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  if (!bytes.subarray(0, 8).equals(signature)) throw new Error('no PNG signature');
  if (bytes.subarray(12, 16).toString('latin1') !== 'IHDR') throw new Error('no IHDR chunk first');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

async function main() {
  for (const [what, file] of [['virtual deck', deckBinary], ['plugin folder', pluginFolder]]) {
    if (!fs.existsSync(file)) throw new Error(`the ${what} is missing: ${file}`);
  }
  const chromiumPath = findOnPath(['chromium', 'chromium-browser']);
  if (!chromiumPath) throw new Error('no chromium on PATH');
  fs.mkdirSync(artifacts, { recursive: true });

  const deck = spawn(deckBinary, [pluginFolder, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let deckExit = null;
  const exited = new Promise((resolve) => deck.on('exit', (code, signal) => {
    deckExit = { code, signal };
    resolve(deckExit);
  }));
  let url = null;
  let stateDir = null;
  const started = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      for (const line of chunk.toString().split('\n')) {
        if (!line) continue;
        deckOutput.push(line);
        const u = line.match(/open (http:\/\/127\.0\.0\.1:\d+\/)/);
        if (u) { url = u[1]; resolve(); }
        const d = line.match(/player state in (\S+)/);
        if (d) stateDir = d[1];
      }
    };
    deck.stdout.on('data', onData);
    deck.stderr.on('data', onData);
    exited.then(() => reject(new Error(`the deck ended at start: ${JSON.stringify(deckExit)}`)));
  });

  let browser = null;
  try {
    await step('the deck starts and prints its address', () =>
      withTimeout(started, WAIT, 'the deck\'s address on stdout'));

    browser = await chromium.launch({
      executablePath: chromiumPath,
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
      timeout: WAIT,
    });
    const page = await browser.newPage({ viewport: { width: 1150, height: 1000 } });
    page.setDefaultTimeout(WAIT);
    page.on('pageerror', (e) => console.log(`page error: ${e.message}`));
    const imageOf = (key) => page.getAttribute(`#key-${key} img`, 'src');

    await step('the page shows the deck and the plugin registers', async () => {
      await page.goto(url);
      await page.waitForSelector('#connection[data-connected="true"]');
      await page.waitForSelector('#plugin-phase[data-phase="registered"]');
      for (const key of ['play', 'shuffle', 'love', 'next', 'previous', 'volumeUp', 'volumeDown']) {
        await page.waitForSelector(`#key-${key}[data-visible="true"]`);
      }
      await page.waitForSelector('#player-running[data-running="false"]');
      await page.waitForSelector('#key-play[data-state="0"]');
    });

    await step('launching the player shows it running', async () => {
      await page.click('#player-launch');
      await page.waitForSelector('#player-running[data-running="true"]');
    });

    let artwork = null;
    await step('play shows state 1 with a 144 x 144 PNG', async () => {
      await page.click('#key-play');
      await page.waitForSelector('#key-play[data-state="1"][data-picture-source="plugin"]');
      artwork = await imageOf('play');
      const size = pngSize(artwork);
      if (size.width !== 144 || size.height !== 144) {
        throw new Error(`the image is ${size.width} x ${size.height}`);
      }
    });

    await step('next changes the artwork', async () => {
      await page.click('#key-next');
      await page.waitForFunction((before) => {
        const img = document.querySelector('#key-play img');
        const key = document.querySelector('#key-play');
        return key.dataset.state === '1' && img.src.startsWith('data:image/png') && img.src !== before;
      }, artwork);
      pngSize(await imageOf('play'));
    });

    await step('the volume keys step the player\'s volume', async () => {
      await page.waitForSelector('#player-details[data-volume="50"]');
      await page.click('#key-volumeUp');
      await page.waitForSelector('#player-details[data-volume="60"]');
      await page.click('#key-volumeDown');
      await page.click('#key-volumeDown');
      await page.waitForSelector('#player-details[data-volume="40"]');
    });

    const wireLine = (text) => page.waitForSelector(
        `#log li[data-kind="wire"]:has-text(${JSON.stringify(text)})`, { state: 'attached' });

    await step('in a multi-action, desired state 1 pauses and 0 plays', async () => {
      await page.check('#multi-action-switch');
      await page.selectOption('#desired-state', '1');
      await page.click('#key-play');
      await wireLine('"isInMultiAction":true,"settings":{},"state":1,"userDesiredState":1');
      await page.waitForSelector('#key-play[data-state="0"]');
      await page.selectOption('#desired-state', '0');
      await page.click('#key-play');
      await page.waitForSelector('#key-play[data-state="1"][data-picture-source="plugin"]');
      await page.uncheck('#multi-action-switch');
    });

    await step('hiding and showing a key', async () => {
      await page.uncheck('#visible-love');
      await page.waitForSelector('#key-love[data-visible="false"]');
      await wireLine('"event":"willDisappear"');
      await page.check('#visible-love');
      await page.waitForSelector('#key-love[data-visible="true"]');
    });

    await step('switching the volume-down key to up changes its icon', async () => {
      await page.waitForSelector('#key-volumeDown[data-picture-source="plugin"]');
      await page.waitForSelector('#key-volumeUp[data-picture-source="plugin"]');
      const downIcon = await imageOf('volumeDown');
      const upIcon = await imageOf('volumeUp');
      if (downIcon === upIcon) throw new Error('the up and down icons are the same picture');
      await page.selectOption('#settings-volumeDown-currentSelectedID', 'up');
      await page.waitForFunction((before) =>
        document.querySelector('#key-volumeDown img').src !== before, downIcon);
      if (await imageOf('volumeDown') !== upIcon) throw new Error('it does not show the up icon');
      await page.waitForSelector('#settings-row-volumeDown .settings-json:text("\\"up\\"")');
    });

    await step('a page that reconnects shows each log line once', async () => {
      const lines = () => page.$$eval('#log li', (items) => items.map((li) => li.dataset.seq));
      const before = await lines();
      await page.evaluate(() => socket.close());
      await page.waitForSelector('#connection[data-connected="false"]');
      await page.waitForSelector('#connection[data-connected="true"]');
      const last = before[before.length - 1];
      await page.waitForSelector(`#log li[data-seq="${last}"]`, { state: 'attached' });
      const after = await lines();
      if (new Set(after).size !== after.length) throw new Error('log lines shown twice');
    });

    // The deck while playing: artwork on the play key, both volume keys up.
    await page.screenshot({ path: path.join(artifacts, 'deck.png'), fullPage: true });
    console.log(`screenshot: ${path.join(artifacts, 'deck.png')}`);

    await step('quitting the player puts play back to state 0', async () => {
      await page.click('#player-quit');
      await page.waitForSelector('#player-running[data-running="false"]');
      await page.waitForSelector('#key-play[data-state="0"]');
      await page.waitForFunction(() =>
        document.querySelector('#key-play').dataset.pictureSource !== 'plugin');
    });

    await page.screenshot({ path: path.join(artifacts, 'deck-stopped.png'), fullPage: true });
    await browser.close();
    browser = null;

    await step('stopping the deck leaves no process and no state behind', async () => {
      const children = descendants(deck.pid);
      if (children.length === 0) throw new Error('the deck runs no plugin');
      deck.kill('SIGTERM');
      await withTimeout(exited, WAIT, 'the deck to end after SIGTERM');
      const left = children.filter(alive);
      if (left.length) throw new Error(`still running: ${left.join(', ')}`);
      const mentioning = processesMentioning(pluginFolder);
      if (mentioning.length) throw new Error(`still running: ${mentioning.join('; ')}`);
      if (stateDir && fs.existsSync(stateDir)) throw new Error(`${stateDir} is still there`);
      if (deckExit.code !== 0) throw new Error(`the deck ended with ${JSON.stringify(deckExit)}`);
    });
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (deckExit === null) {
      deck.kill('SIGTERM');
      await withTimeout(exited, 5000, 'the deck to end').catch(() => deck.kill('SIGKILL'));
    }
  }
}

const watchdog = setTimeout(() => {
  console.log(`FAIL the whole test took longer than ${WHOLE_RUN} ms`);
  process.exit(1);
}, WHOLE_RUN);

main().catch((error) => {
  if (!error.reported) console.log(`FAIL ${error.message}`);
  console.log('--- virtual deck output (last 60 lines)');
  for (const line of deckOutput.slice(-60)) console.log(line);
  if (failed === 0) failed = 1;
}).finally(() => {
  clearTimeout(watchdog);
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exitCode = failed ? 1 : 0;
});
