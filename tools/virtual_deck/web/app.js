// The virtual deck's page. It draws what the deck pushes over /ws and sends
// back what the user does; all state lives in the deck program.
'use strict';

const $ = (id) => document.getElementById(id);
let socket = null;
let lastState = null;
const keyElements = new Map();   // key id -> {button, img, title, badge, label}
const seenCounts = new Map();    // key id -> {alerts, oks}
const MAX_LOG = 600;
// Phases in which no plugin is there to draw the keys and the page offers
// to start it again.
const RESTARTABLE = new Set(['exited', 'failed', 'refused', 'unregistered', 'disconnected']);
// What the plugin does with a key press while the player is not running.
const PLAYER_OFF_NOTE = 'A key pressed now launches the player and does nothing else.';

function send(command) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(command));
}

function connect() {
  socket = new WebSocket(`ws://${location.host}/ws`);
  socket.addEventListener('open', () => {
    // The deck greets each connection with its whole log.
    $('log').replaceChildren();
    setConnected(true);
  });
  socket.addEventListener('close', () => {
    setConnected(false);
    setTimeout(connect, 1000);
  });
  socket.addEventListener('message', (event) => {
    let message;
    try { message = JSON.parse(event.data); } catch { return; }
    if (message.type === 'state') drawState(message);
    else if (message.type === 'log') appendLog(message.entries || []);
  });
}

function setConnected(connected) {
  const badge = $('connection');
  badge.dataset.connected = String(connected);
  badge.textContent = connected ? 'connected to the deck' : 'the deck is not reachable (retrying)';
}

function safePicture(picture) {
  return typeof picture === 'string' &&
      (picture.startsWith('data:image/') || picture.startsWith('/folder/')) ? picture : null;
}

function keyElement(key) {
  let el = keyElements.get(key.id);
  if (el) return el;
  const cell = document.createElement('div');
  cell.className = 'cell';
  cell.style.gridColumn = String(key.column + 1);
  cell.style.gridRow = String(key.row + 1);
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'key';
  button.dataset.key = key.id;
  button.id = `key-${key.id}`;
  const img = document.createElement('img');
  img.alt = '';
  img.draggable = false;
  const title = document.createElement('span');
  title.className = 'title';
  const badge = document.createElement('span');
  badge.className = 'state-badge';
  const flash = document.createElement('span');
  flash.className = 'flash';
  button.append(img, title, badge, flash);
  button.addEventListener('click', () => {
    const multi = $('multi-action-switch').checked;
    send({type: 'press', key: key.id, multiAction: multi,
          desiredState: Number($('desired-state').value)});
  });
  const label = document.createElement('div');
  label.className = 'key-label';
  cell.append(button, label);
  $('deck').append(cell);
  el = {button, img, title, badge, flash, label};
  keyElements.set(key.id, el);
  return el;
}

function flash(el, text, kind) {
  el.flash.textContent = text;
  el.flash.dataset.kind = kind;
  el.flash.classList.add('shown');
  setTimeout(() => el.flash.classList.remove('shown'), 1500);
}

function drawKeys(state) {
  const deck = $('deck');
  deck.style.gridTemplateColumns = `repeat(${state.layout.columns}, auto)`;
  const pluginLive = state.plugin.phase === 'registered';
  deck.dataset.plugin = pluginLive ? 'live' : 'gone';
  const playerOff = state.player.running === false;
  for (const key of state.keys) {
    const el = keyElement(key);
    el.button.dataset.state = String(key.state);
    el.button.dataset.visible = String(key.visible);
    el.button.dataset.pictureSource = key.pictureSource;
    el.button.disabled = !key.visible || !pluginLive;
    const picture = key.visible ? safePicture(key.picture) : null;
    if (picture) {
      if (el.img.getAttribute('src') !== picture) el.img.src = picture;
      el.img.hidden = false;
    } else {
      el.img.removeAttribute('src');
      el.img.hidden = true;
    }
    el.title.textContent = key.visible && key.title ? key.title : '';
    el.badge.textContent = key.visible ? `state ${key.state}` : 'hidden';
    el.label.textContent = key.name ? `${key.name} (${key.id})` : key.id;
    const hint = !pluginLive ? 'The plugin is not running.\n' : playerOff ? `${PLAYER_OFF_NOTE}\n` : '';
    el.button.title = `${hint}${key.action}\ncontext ${key.context}\nsettings ${JSON.stringify(key.settings)}`;
    const seen = seenCounts.get(key.id);
    if (seen && key.alerts > seen.alerts) flash(el, '⚠', 'alert');
    if (seen && key.oks > seen.oks) flash(el, '✓', 'ok');
    seenCounts.set(key.id, {alerts: key.alerts, oks: key.oks});
  }
}

// One select per setting the key's action declares (its "choices");
// changing one stores the key's settings in the deck, which sends the
// plugin "didReceiveSettings".
function drawSettings(state) {
  const box = $('settings');
  for (const key of state.keys) {
    for (const [name, schema] of Object.entries(key.settingsSchema || {})) {
      const choices = Array.isArray(schema.choices) ? schema.choices : [];
      if (!choices.length) continue;
      const rowId = `settings-row-${key.id}`;
      let row = document.getElementById(rowId);
      if (!row) {
        row = document.createElement('div');
        row.className = 'settings-row';
        row.id = rowId;
        const title = document.createElement('div');
        title.className = 'settings-key';
        title.textContent = key.name ? `${key.name} (${key.id})` : key.id;
        const shown = document.createElement('code');
        shown.className = 'settings-json';
        row.append(title, shown);
        box.append(row);
      }
      const selectId = `settings-${key.id}-${name}`;
      let select = document.getElementById(selectId);
      if (!select) {
        const label = document.createElement('label');
        label.textContent = `${name} `;
        select = document.createElement('select');
        select.id = selectId;
        select.dataset.key = key.id;
        select.dataset.setting = name;
        for (const choice of choices) {
          const option = document.createElement('option');
          option.value = String(choice.value);
          option.textContent = choice.name ? `${choice.name} (${choice.value})` : String(choice.value);
          select.append(option);
        }
        const unset = document.createElement('option');
        unset.value = '';
        unset.textContent = '(not set)';
        unset.disabled = true;
        select.append(unset);
        select.addEventListener('change', () => {
          const current = (lastState.keys.find((k) => k.id === key.id) || {}).settings || {};
          send({type: 'settings', key: key.id,
                settings: Object.assign({}, current, {[name]: select.value})});
        });
        label.append(select);
        row.insertBefore(label, row.querySelector('.settings-json'));
      }
      const value = key.settings ? key.settings[name] : undefined;
      if (document.activeElement !== select) {
        select.value = choices.some((c) => String(c.value) === String(value)) ? String(value) : '';
      }
      row.querySelector('.settings-json').textContent = JSON.stringify(key.settings);
    }
  }
}

function drawVisibility(state) {
  const box = $('visibility');
  for (const key of state.keys) {
    let input = document.getElementById(`visible-${key.id}`);
    if (!input) {
      const label = document.createElement('label');
      input = document.createElement('input');
      input.type = 'checkbox';
      input.id = `visible-${key.id}`;
      input.addEventListener('change', () => send({type: 'visible', key: key.id,
                                                   visible: input.checked}));
      label.append(input, ` ${key.id}`);
      box.append(label);
    }
    input.checked = key.visible;
  }
}

// One line of what the simulated player holds: track, playback, volume.
function drawPlayerDetails(details) {
  const line = $('player-details');
  if (!details) {
    line.textContent = '';
    line.dataset.volume = '';
    return;
  }
  const parts = [];
  if (details.track) {
    const t = details.track;
    parts.push(`“${t.name ?? '?'}” by ${t.artist ?? '?'}${t.loved ? ' ♥' : ''}`);
  }
  if (details.state) parts.push(details.state);
  if (details.volume !== undefined) parts.push(`volume ${details.volume}`);
  if (details.shuffle !== undefined) parts.push(details.shuffle ? 'shuffle on' : 'shuffle off');
  if (details.repeat !== undefined) parts.push(details.repeat ? 'repeat on' : 'repeat off');
  line.textContent = parts.join(' · ');
  line.dataset.volume = details.volume === undefined ? '' : String(details.volume);
}

// With MPRIS players: which one the plugin chose, on which bus, and while
// it has none the button that starts the demo's own mpv on a private bus.
const MPRIS_PREFIX = 'org.mpris.MediaPlayer2.';
function drawMpris(state) {
  const mpris = state.mpris;
  $('mpris-row').hidden = !mpris;
  $('player-row').hidden = Boolean(mpris);
  if (!mpris) return;
  const chosen = mpris.chosen;
  const badge = $('mpris-chosen');
  badge.dataset.chosen = chosen === null ? 'unknown' : chosen === '' ? 'none' : 'player';
  badge.textContent = chosen === null ? 'not known yet'
      : chosen === '' ? 'no player' : chosen.startsWith(MPRIS_PREFIX) ? chosen.slice(MPRIS_PREFIX.length) : chosen;
  // The bus's server id says nothing to a reader.
  const address = (mpris.bus || '').replace(/,guid=[0-9a-f]+/, '');
  const bus = mpris.privateBus ? `the private bus ${address}`
      : address ? `the session bus ${address}` : 'the session bus';
  const demo = mpris.demo;
  let text;
  if (chosen === null) {
    text = state.plugin.phase === 'registered' || state.plugin.phase === 'starting'
        ? `The plugin is looking for players on ${bus}.` : 'The plugin is not running.';
  } else if (chosen) {
    text = `The keys drive ${chosen} on ${bus}.`;
  } else if (!mpris.bus) {
    text = 'There is no session bus, so the plugin sees no MPRIS player.';
  } else {
    text = `No MPRIS player runs on ${bus}.`;
  }
  const offer = chosen === '' && (demo.phase === 'off' || demo.phase === 'failed');
  if (offer) text += ' Start one, or start mpv on a private bus with three generated tracks.';
  if (demo.phase !== 'off' && demo.text) text += ` ${demo.text}`;
  $('mpris-start').hidden = !offer;
  $('mpris-text').textContent = text;
}

function drawState(state) {
  lastState = state;
  $('plugin-name').textContent = state.pluginName ? `· ${state.pluginName}` : '';
  const phase = $('plugin-phase');
  phase.dataset.phase = state.plugin.phase;
  phase.textContent = state.plugin.phase;
  $('plugin-text').textContent = state.plugin.text;
  $('plugin-restart').hidden = !RESTARTABLE.has(state.plugin.phase);
  const running = state.player.running;
  const player = $('player-running');
  player.dataset.running = running === null ? 'unknown' : String(running);
  player.textContent = running === null ? 'unknown' : running ? 'running' : 'not running';
  $('player-busy').hidden = !state.player.busy;
  const note = $('player-note');
  note.hidden = running !== false;
  note.textContent = running === false ? PLAYER_OFF_NOTE : '';
  drawPlayerDetails(state.player.details);
  drawMpris(state);
  drawKeys(state);
  drawSettings(state);
  drawVisibility(state);
}

function appendLog(entries) {
  const list = $('log');
  const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 8;
  for (const entry of entries) {
    const item = document.createElement('li');
    item.dataset.kind = entry.kind;
    item.dataset.seq = String(entry.seq);
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.textContent = entry.kind;
    const text = document.createElement('span');
    text.className = 'text';
    text.textContent = entry.text;
    item.append(kind, text);
    list.append(item);
  }
  while (list.children.length > MAX_LOG) list.firstElementChild.remove();
  if (atBottom) list.scrollTop = list.scrollHeight;
}

function setup() {
  $('player-launch').addEventListener('click', () => send({type: 'player', action: 'launch'}));
  $('player-quit').addEventListener('click', () => send({type: 'player', action: 'quit'}));
  $('plugin-restart').addEventListener('click', () => send({type: 'plugin', action: 'restart'}));
  $('mpris-start').addEventListener('click', () => send({type: 'mpris', action: 'start-player'}));
  $('multi-action-switch').addEventListener('change', (e) => {
    $('desired-state').disabled = !e.target.checked;
  });
  for (const box of document.querySelectorAll('#log-filters input')) {
    const apply = () => $('log').classList.toggle(`hide-${box.dataset.kind}`, !box.checked);
    box.addEventListener('change', apply);
    apply();
  }
  connect();
}

setup();
