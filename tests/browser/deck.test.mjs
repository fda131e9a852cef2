// Drives the virtual deck's page in Chromium, the way a person would use it:
// starts the deck with the installed plugin folder, launches the simulated
// player, presses keys, switches a volume key's settings, checks that the
// page fits an 800 x 600 and a 1280 px wide window, kills the plugin and
// restarts it from the page, quits the player, and checks what the keys
// show. Saves screenshots of the deck and checks that stopping the deck
// leaves no process and no state behind. Then runs the MPRIS demo
// (tools/mpris-demo.sh) with no session bus: starts mpv on a private bus
// from the page and plays it with the play key.
//
//   node deck.test.mjs            (from tests/browser, after npm ci)
//
// VIRTUAL_DECK and PLUGIN_FOLDER override the binary and the folder,
// ARTIFACTS_DIR the screenshots' folder (build/artifacts) and MPRIS_DEMO_DIR
// the MPRIS demo's work folder (build/mpris-demo, see tools/mpris-demo.sh).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../..');
const deckBinary = process.env.VIRTUAL_DECK || path.join(root, 'build/default/virtual-deck');
const pluginFolder = process.env.PLUGIN_FOLDER ||
    path.join(root, 'build/plugin/com.tarvix.applemusic.klPlugin');
const artifacts = process.env.ARTIFACTS_DIR || path.join(root, 'build/artifacts');
const mprisDemoDir = process.env.MPRIS_DEMO_DIR || path.join(root, 'build/mpris-demo');
const WAIT = 15000;          // every single wait
const WHOLE_RUN = 180000;    // the whole test, whatever happens

let browser = null;
const decks = [];   // every deck started, ended in the end whatever happens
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

// The command line of process `pid`, as its arguments.
function commandLine(pid) {
  return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').slice(0, -1);
}

// What keeps the page from fitting its window: sideways scrolling, a panel
// past the right edge, a button or badge whose text wraps, the player's
// badge and buttons not on one line.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) {
      problems.push(`the page is ${doc.scrollWidth} px wide in a ${doc.clientWidth} px window`);
    }
    for (const selector of ['header', '#status', '#deck-panel', '#side', '#log-panel']) {
      const right = document.querySelector(selector).getBoundingClientRect().right;
      if (right > doc.clientWidth + 0.5) problems.push(`${selector} ends at ${right} px`);
    }
    const lines = (el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    };
    for (const el of document.querySelectorAll('button, .badge')) {
      if (el.closest('#deck')) continue;
      if (lines(el) > 1) problems.push(`#${el.id} wraps onto ${lines(el)} lines`);
    }
    const boxes = ['player-running', 'player-launch', 'player-quit']
        .map((id) => document.getElementById(id).getBoundingClientRect());
    if (Math.max(...boxes.map((b) => b.top)) >= Math.min(...boxes.map((b) => b.bottom))) {
      problems.push(`the player's badge and buttons are not on one line: tops ${boxes.map((b) => b.top)}`);
    }
    return problems;
  });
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

// Starts `command` (the deck, or the script that starts it) and follows
// what it prints: `started` resolves once the address is out.
function startDeck(command, args, env = process.env) {
  const deck = { process: spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env }),
                 exit: null, url: null, stateDir: null };
  deck.exited = new Promise((resolve) => deck.process.on('exit', (code, signal) => {
    deck.exit = { code, signal };
    resolve(deck.exit);
  }));
  deck.started = new Promise((resolve, reject) => {
    const onData = (chunk) => {
      for (const line of chunk.toString().split('\n')) {
        if (!line) continue;
        deckOutput.push(line);
        const u = line.match(/open (http:\/\/127\.0\.0\.1:\d+\/)/);
        if (u) { deck.url = u[1]; resolve(); }
        const d = line.match(/player state in (\S+)/);
        if (d) deck.stateDir = d[1];
      }
    };
    deck.process.stdout.on('data', onData);
    deck.process.stderr.on('data', onData);
    deck.exited.then(() => reject(new Error(`the deck ended at start: ${JSON.stringify(deck.exit)}`)));
  });
  return deck;
}

// What the real mpv on the demo's private bus says of one property.
function mpvProperty(busSocket, name) {
  return execFileSync('busctl', [`--address=unix:path=${busSocket}`, 'get-property',
                                 'org.mpris.MediaPlayer2.mpv', '/org/mpris/MediaPlayer2',
                                 'org.mpris.MediaPlayer2.Player', name],
                      { encoding: 'utf8', timeout: WAIT }).trim();
}

// ./run-demo.sh --mpris on a machine with no session bus at all: the page
// offers mpv on a private bus, its button starts it, the page shows it
// chosen, the play key plays it, and ending the deck ends mpv and the bus.
async function mprisCase() {
  const noBus = fs.mkdtempSync(path.join(process.env.TMPDIR || '/tmp', 'deck-no-bus-'));
  const env = { ...process.env, XDG_RUNTIME_DIR: noBus };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.MPRIS_DEMO_PLAYER;
  const demo = startDeck(path.join(root, 'tools/mpris-demo.sh'), [pluginFolder, '--port', '0'], env);
  decks.push(demo);
  try {
    await step('--mpris: the deck starts and prints its address', () =>
      withTimeout(demo.started, WAIT, 'the deck\'s address on stdout'));
    const page = await browser.newPage({ viewport: { width: 1150, height: 1000 } });
    page.setDefaultTimeout(WAIT);
    page.on('pageerror', (e) => console.log(`page error: ${e.message}`));

    await step('--mpris without a session bus: no player, and a button to start mpv', async () => {
      await page.goto(demo.url);
      await page.waitForSelector('#plugin-phase[data-phase="registered"]');
      await page.waitForSelector('#mpris-chosen[data-chosen="none"]');
      await page.waitForSelector('#mpris-start:visible');
      await page.waitForSelector('#mpris-text:has-text("There is no session bus")');
      await page.waitForSelector('#player-row', { state: 'hidden' });
    });

    let mpvPid = 0;
    await step('the button starts mpv, and the page shows it chosen', async () => {
      const firstPlugin = (await page.textContent('#plugin-text')).match(/pid (\d+)/)[1];
      await page.click('#mpris-start');
      await page.waitForSelector('#mpris-chosen[data-chosen="player"]:text-is("mpv")');
      await page.waitForSelector('#mpris-text:has-text("The keys drive org.mpris.MediaPlayer2.mpv on the private bus")');
      await page.waitForSelector('#mpris-start', { state: 'hidden' });
      mpvPid = Number(((await page.textContent('#mpris-text')).match(/mpv \(pid (\d+)\)/) || [])[1]);
      if (!mpvPid || !path.basename(commandLine(mpvPid)[0]).startsWith('mpv')) {
        throw new Error(`no mpv named on the page: ${await page.textContent('#mpris-text')}`);
      }
      const plugin = (await page.textContent('#plugin-text')).match(/pid (\d+)/)[1];
      if (plugin === firstPlugin) throw new Error('the plugin was not started again on the private bus');
    });

    await step('the play key plays mpv and shows its cover', async () => {
      const bus = path.join(demo.stateDir, 'bus');
      if (mpvProperty(bus, 'PlaybackStatus') !== 's "Paused"') throw new Error('mpv is not paused at first');
      await page.click('#key-play');
      await page.waitForSelector('#key-play[data-state="1"][data-picture-source="plugin"]');
      const size = pngSize(await page.getAttribute('#key-play img', 'src'));
      if (size.width !== 144 || size.height !== 144) throw new Error(`the image is ${size.width} x ${size.height}`);
      const status = mpvProperty(bus, 'PlaybackStatus');
      if (status !== 's "Playing"') throw new Error(`mpv says ${status}`);
    });
    await page.screenshot({ path: path.join(artifacts, 'deck-mpris.png'), fullPage: true });
    await page.close();

    await step('Ctrl-C on the deck leaves no mpv and no dbus-daemon behind', async () => {
      const bus = processesMentioning(path.join(demo.stateDir, 'bus'));
      if (bus.length !== 1) throw new Error(`not one dbus-daemon: ${bus.join('; ')}`);
      const children = descendants(demo.process.pid);
      demo.process.kill('SIGINT');
      await withTimeout(demo.exited, WAIT, 'the deck to end after SIGINT');
      const left = children.filter(alive);
      if (left.length) throw new Error(`still running: ${left.join(', ')}`);
      if (alive(mpvPid)) throw new Error(`mpv (pid ${mpvPid}) still runs`);
      const mentioning = [...processesMentioning(demo.stateDir), ...processesMentioning(mprisDemoDir)];
      if (mentioning.length) throw new Error(`still running: ${mentioning.join('; ')}`);
      if (fs.existsSync(demo.stateDir)) throw new Error(`${demo.stateDir} is still there`);
      if (demo.exit.code !== 0) throw new Error(`the deck ended with ${JSON.stringify(demo.exit)}`);
    });
  } finally {
    fs.rmSync(noBus, { recursive: true, force: true });
  }
}

async function main() {
  for (const [what, file] of [['virtual deck', deckBinary], ['plugin folder', pluginFolder]]) {
    if (!fs.existsSync(file)) throw new Error(`the ${what} is missing: ${file}`);
  }
  const chromiumPath = findOnPath(['chromium', 'chromium-browser']);
  if (!chromiumPath) throw new Error('no chromium on PATH');
  fs.mkdirSync(artifacts, { recursive: true });

  const sim = startDeck(deckBinary, [pluginFolder, '--port', '0']);
  const deck = sim.process;
  decks.push(sim);
  try {
    await step('the deck starts and prints its address', () =>
      withTimeout(sim.started, WAIT, 'the deck\'s address on stdout'));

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
      await page.goto(sim.url);
      await page.waitForSelector('#connection[data-connected="true"]');
      await page.waitForSelector('#plugin-phase[data-phase="registered"]');
      for (const key of ['play', 'shuffle', 'love', 'next', 'previous', 'volumeUp', 'volumeDown']) {
        await page.waitForSelector(`#key-${key}[data-visible="true"]`);
      }
      await page.waitForSelector('#player-running[data-running="false"]');
      await page.waitForSelector('#key-play[data-state="0"]');
      // The Linux folder's own name, not the Mac's "Apple Music".
      const name = await page.textContent('#plugin-name');
      if (name !== '· Music keys') throw new Error(`the page names the plugin "${name}"`);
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

    // The longest details line: the track with the longest name and
    // artist, loved, shuffling, at volume 100.
    await step('at 1280 px the page fits with the longest details line', async () => {
      for (let i = 0; i < 5 && !(await page.textContent('#player-details')).includes('Neon Tide'); i++) {
        const before = await page.textContent('#player-details');
        await page.click('#key-next');
        await page.waitForFunction((t) => document.querySelector('#player-details').textContent !== t, before);
      }
      await page.waitForSelector('#player-details:has-text("Orla Vance & The Static")');
      if ((await page.textContent('#player-details')).includes('shuffle off')) await page.click('#key-shuffle');
      await page.waitForSelector('#player-details:has-text("shuffle on")');
      await page.click('#key-love');
      await page.waitForSelector('#player-details:has-text("♥")');
      for (let i = 0; i < 10 && await page.getAttribute('#player-details', 'data-volume') !== '100'; i++) {
        const before = await page.getAttribute('#player-details', 'data-volume');
        await page.click('#key-volumeUp');
        await page.waitForFunction((v) =>
          document.querySelector('#player-details').dataset.volume !== v, before);
      }
      await page.waitForSelector('#player-details[data-volume="100"]');
      await page.setViewportSize({ width: 1280, height: 800 });
      const problems = await layoutProblems(page);
      await page.screenshot({ path: path.join(artifacts, 'deck-1280.png'), fullPage: true });
      if (problems.length) throw new Error(problems.join('; '));
    });

    await step('at 800 x 600 the page fits without sideways scrolling', async () => {
      await page.setViewportSize({ width: 800, height: 600 });
      const problems = await layoutProblems(page);
      await page.screenshot({ path: path.join(artifacts, 'deck-800x600.png') });
      if (problems.length) throw new Error(problems.join('; '));
      await page.setViewportSize({ width: 1150, height: 1000 });
    });

    await step('a killed plugin dims the keys and Restart plugin starts it as before', async () => {
      const pidText = await page.textContent('#plugin-text');
      const pid = Number((pidText.match(/pid (\d+)/) || [])[1]);
      if (!pid) throw new Error(`no pid in "${pidText}"`);
      const before = commandLine(pid);
      if (!before.includes('-pluginUUID')) throw new Error(`pid ${pid} is not the plugin: ${before}`);
      await page.waitForSelector('#plugin-restart', { state: 'hidden' });
      process.kill(pid, 'SIGKILL');
      await page.waitForSelector('#plugin-phase[data-phase="exited"]');
      const text = await page.textContent('#plugin-text');
      if (text !== 'The plugin was killed by signal 9 (Killed).') throw new Error(`it says "${text}"`);
      await page.waitForSelector('#deck[data-plugin="gone"]');
      for (const key of ['play', 'next', 'volumeUp']) {
        await page.waitForSelector(`#key-${key}:disabled`);
      }
      // The artwork the dead plugin drew is gone.
      await page.waitForSelector('#key-play[data-state="0"][data-picture-source="manifest"]');
      await page.waitForSelector('#plugin-restart:visible');
      await page.screenshot({ path: path.join(artifacts, 'deck-plugin-gone.png') });

      await page.click('#plugin-restart');
      await page.waitForSelector('#plugin-phase[data-phase="registered"]');
      await page.waitForSelector('#deck[data-plugin="live"]');
      await page.waitForSelector('#plugin-restart', { state: 'hidden' });
      const newPid = Number(((await page.textContent('#plugin-text')).match(/pid (\d+)/) || [])[1]);
      if (!newPid || newPid === pid) throw new Error(`no new plugin process (pid ${newPid})`);
      const after = commandLine(newPid);
      if (JSON.stringify(after) !== JSON.stringify(before)) {
        throw new Error(`started otherwise: ${after.join(' ')} instead of ${before.join(' ')}`);
      }
      // The new plugin draws the playing player's artwork again.
      await page.waitForSelector('#key-play[data-state="1"][data-picture-source="plugin"]');
      await page.waitForSelector('#key-play:enabled');
    });

    const trackName = await page.textContent('#player-details');

    await step('quitting the player puts play back to state 0', async () => {
      await page.click('#player-quit');
      await page.waitForSelector('#player-running[data-running="false"]');
      await page.waitForSelector('#key-play[data-state="0"]');
      await page.waitForFunction(() =>
        document.querySelector('#key-play').dataset.pictureSource !== 'plugin');
    });

    await step('a player that is not running shows no track details', async () => {
      const details = await page.textContent('#player-details');
      if (details !== '') throw new Error(`the details line still says "${details}"`);
    });

    await step('the page says what a key does while the player is off, and it does that', async () => {
      const note = 'A key pressed now launches the player and does nothing else.';
      await page.waitForSelector(`#player-note:visible:text-is(${JSON.stringify(note)})`);
      const tooltip = await page.getAttribute('#key-next', 'title');
      if (!tooltip.startsWith(note)) throw new Error(`the tooltip says "${tooltip}"`);
      await page.click('#key-next');
      await page.waitForSelector('#player-running[data-running="true"]');
      await page.waitForSelector('#player-note', { state: 'hidden' });
      // Launched, and nothing else: still the same track, still paused.
      await page.waitForSelector('#player-details[data-volume="100"]');
      const details = await page.textContent('#player-details');
      const name = (text) => (text.match(/“[^”]*”/) || [''])[0];
      if (name(details) !== name(trackName)) throw new Error(`"${trackName}" became "${details}"`);
      if (!details.includes('paused')) throw new Error(`the player is not paused: "${details}"`);
    });

    await page.screenshot({ path: path.join(artifacts, 'deck-stopped.png'), fullPage: true });
    await page.close();

    await step('stopping the deck leaves no process and no state behind', async () => {
      const children = descendants(deck.pid);
      if (children.length === 0) throw new Error('the deck runs no plugin');
      deck.kill('SIGTERM');
      await withTimeout(sim.exited, WAIT, 'the deck to end after SIGTERM');
      const left = children.filter(alive);
      if (left.length) throw new Error(`still running: ${left.join(', ')}`);
      const mentioning = processesMentioning(pluginFolder);
      if (mentioning.length) throw new Error(`still running: ${mentioning.join('; ')}`);
      if (sim.stateDir && fs.existsSync(sim.stateDir)) throw new Error(`${sim.stateDir} is still there`);
      if (sim.exit.code !== 0) throw new Error(`the deck ended with ${JSON.stringify(sim.exit)}`);
    });

    await mprisCase();
  } finally {
    if (browser) await browser.close().catch(() => {});
    for (const d of decks) {
      if (d.exit !== null) continue;
      d.process.kill('SIGTERM');
      await withTimeout(d.exited, 5000, 'the deck to end').catch(() => d.process.kill('SIGKILL'));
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
