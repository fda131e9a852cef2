// A stand-in for macOS's osascript in the script host's tests: runs the
// plugin folder's script host (plugin/macos/script_host.js, unchanged) under
// Node with a bridge of its own in place of the Objective-C one, and runs
// scripts one per process as `osascript -ss FILE` does.
//
//   node script_host_stand_in.js --log LOG [--check MODE] -l JavaScript HOST MAX
//       the host; MODE (the self-check's scripts): ok, mismatch, crash, hang
//   node script_host_stand_in.js --log LOG --osascript FILE
//   node script_host_stand_in.js --log LOG [...] -ss FILE
//       one run of FILE, its result printed in the notation of -ss
//
// The "scripts" are a table, one entry per file: the file's last line that
// begins with "{" is a JSON object saying what the script does:
//   {"result": V}                      V: "text", 42, {"doub": 2.5}, true,
//                                      false, null (missing value), [list],
//                                      {"reco": [label, value, ...]},
//                                      {"data": "JPEG", "hex": "FFD8"},
//                                      {"other": "enum", "text": "t"} (and
//                                      without "text", raw), {"none": true},
//                                      {"utf16": [code units]}, {"nest": N},
//                                      {"items": N}, {"bytes": N}
//   {"error": {"number": N, "message": "m"}}
//   {"compileError": {"number": N, "message": "m"}}   (a source that fails)
//   {"unloadable": true}
//   {"hang": true}, {"exit": STATUS}   hangs, or dies during the run
//   {"sleepMs": N, "result": V}        answers after N ms
//   {"reply": "crashMidReply" | "garbage" | "wrongSeq" | "noMarker" |
//             "overCap", "result": V}  the reply goes wrong on the way out
// Every process started appends "start PID MODE" to LOG, every compile or
// load "load PATH".
'use strict';
const fs = require('fs');

const args = process.argv.slice(2);
let log = null;
let checkMode = 'ok';
let runFile = null;
let hostFile = null;
let hostArgs = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--log') log = args[++i];
  else if (args[i] === '--check') checkMode = args[++i];
  else if (args[i] === '--osascript' || args[i] === '-ss') runFile = args[++i];
  else if (args[i] === '-l') i++;
  else {
    hostFile = args[i];
    hostArgs = args.slice(i + 1);
    break;
  }
}
const note = (line) => { if (log) fs.appendFileSync(log, line + '\n'); };
note(`start ${process.pid} ${runFile ? 'run' : 'host'}`);

function hang() {
  for (;;) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 3600e3);
}

function entryOf(text) {
  const lines = text.split('\n').filter((l) => l.startsWith('{'));
  if (lines.length === 0) return null;
  try {
    return JSON.parse(lines[lines.length - 1]);
  } catch (e) {
    return null;
  }
}

// JSON values as the stand-in's descriptors: {t: four-letter type, ...}.
function descriptor(v) {
  if (typeof v === 'string') return {t: 'utxt', s: v};
  if (typeof v === 'number') return {t: 'long', n: v};
  if (v === true) return {t: 'true'};
  if (v === false) return {t: 'fals'};
  if (v === null) return {t: 'msng'};
  if (Array.isArray(v)) return {t: 'list', items: v.map(descriptor)};
  if ('doub' in v) return {t: 'doub', n: v.doub};
  if ('reco' in v) return {t: 'reco', fields: {t: 'list', items: v.reco.map(descriptor)}};
  if ('data' in v) return {t: v.data, bytes: Buffer.from(v.hex, 'hex').toString('latin1')};
  if ('other' in v) return {t: v.other, s: 'text' in v ? v.text : null, bytes: 'raw'};
  if ('none' in v) return {t: 'null'};
  if ('utf16' in v) return {t: 'utxt', s: String.fromCharCode(...v.utf16)};
  if ('nest' in v) {
    let d = {t: 'list', items: []};
    for (let i = 1; i < v.nest; i++) d = {t: 'list', items: [d]};
    return d;
  }
  if ('items' in v) return {t: 'list', items: Array.from({length: v.items}, (_, i) => ({t: 'long', n: i}))};
  if ('bytes' in v) return {t: 'JPEG', bytes: 'x'.repeat(v.bytes)};
  throw new Error('no such value: ' + JSON.stringify(v));
}

// What the self-check's two scripts give.
function selfCheckScript(source) {
  if (source.includes('error "x" number -1728')) return {error: {number: -1728, message: 'x'}};
  return {
    result: descriptor({reco: [
      'text', 'say "hi" \\ caf\u00e9 \u00fc\u00df \u20ac', 'flag', true,
      'integer', checkMode === 'mismatch' ? 41 : 42, 'real', {doub: 2.5}, 'missing', null,
      'list', [1, 'two', [3]], 'data', {data: 'JPEG', hex: 'FFD8FFE0'}]}),
    check: true,
  };
}

function scriptOf(entry) {
  if (entry.error) return {error: entry.error};
  return entry;
}

let replyFault = null;
const bridge = {
  read() {
    const buf = Buffer.alloc(65536);
    for (;;) {
      try {
        const n = fs.readSync(0, buf, 0, buf.length, null);
        return buf.toString('latin1', 0, n);
      } catch (e) {
        if (e.code === 'EAGAIN') continue;
        if (e.code === 'EOF') return '';
        throw e;
      }
    }
  },
  write(bytes) {
    const fault = replyFault;
    replyFault = null;
    if (fault === 'garbage') bytes = 'this is not a reply\n';
    if (fault === 'wrongSeq') bytes = bytes.replace(/^%AMH (\d+)/, (_, n) => '%AMH ' + (Number(n) + 7));
    if (fault === 'noMarker') bytes = bytes.replace(/%END\n$/, '%XYZ\n');
    if (fault === 'overCap') bytes = bytes.replace(/^(%AMH \d+) \d+/, '$1 ' + (1 << 30));
    if (fault === 'crashMidReply') bytes = bytes.slice(0, Math.floor(bytes.length / 2));
    const buf = Buffer.from(bytes, 'latin1');
    for (let off = 0; off < buf.length;) off += fs.writeSync(1, buf, off);
    if (fault === 'crashMidReply') process.exit(9);
  },
  fileKey(path) {
    try {
      const st = fs.statSync(path, {bigint: true});
      return [st.dev, st.ino, st.size, st.mtimeNs].join(':');
    } catch (e) {
      return null;
    }
  },
  loadCompiled(path) {
    note('load ' + path);
    const entry = entryOf(fs.readFileSync(path, 'utf8'));
    if (entry === null || entry.unloadable) return null;
    return scriptOf(entry);
  },
  readSource(path) {
    note('load ' + path);
    try {
      return fs.readFileSync(path, 'utf8');
    } catch (e) {
      return null;
    }
  },
  compile(source) {
    if (source.startsWith('return {|text|') || source.startsWith('error "x"')) {
      return {script: selfCheckScript(source)};
    }
    const entry = entryOf(source);
    if (entry === null) return {error: {number: -2741, message: 'Expected expression.'}};
    if (entry.compileError) return {error: entry.compileError};
    return {script: scriptOf(entry)};
  },
  execute(script) {
    if (script.check && checkMode === 'crash') process.exit(3);
    if (script.check && checkMode === 'hang') hang();
    if (script.hang) hang();
    if (script.sleepMs) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, script.sleepMs);
    if ('exit' in script) process.exit(script.exit);
    if (script.reply) replyFault = script.reply;
    if (script.error) return {error: script.error};
    if (script.check) return {result: script.result};
    return {result: 'result' in script ? descriptor(script.result) : {t: 'null'}};
  },
  type(d) {
    const t = Buffer.from(d.t, 'latin1');
    return t.readUInt32BE(0);
  },
  count(d) { return d.items.length; },
  item(d, index) { return d.items[index - 1]; },
  userFields(d) { return d.fields || null; },
  text(d) {
    if (d.t === 'utxt') return d.s;
    if (d.t === 'long' || d.t === 'doub') return String(d.n);
    if ('s' in d) return d.s;
    return null;
  },
  bytes(d) { return d.bytes || ''; },
  integer(d) { return d.n; },
  real(d) { return d.n; },
  boolean(d) { return d.t === 'true'; },
};

// osascript -ss: the result in AppleScript's source notation.
function notation(d) {
  switch (d.t) {
    case 'utxt': return '"' + d.s.replace(/[\\"]/g, (c) => '\\' + c) + '"';
    case 'long': case 'doub': return String(d.n);
    case 'true': return 'true';
    case 'fals': return 'false';
    case 'msng': return 'missing value';
    case 'list': return '{' + d.items.map(notation).join(', ') + '}';
    case 'reco': {
      const parts = [];
      for (let i = 0; i < d.fields.items.length; i += 2) {
        parts.push('|' + d.fields.items[i].s + '|:' + notation(d.fields.items[i + 1]));
      }
      return '{' + parts.join(', ') + '}';
    }
    default:
      return '\u00abdata ' + d.t + Buffer.from(d.bytes, 'latin1').toString('hex').toUpperCase() + '\u00bb';
  }
}

if (runFile !== null) {
  let text = null;
  try {
    text = fs.readFileSync(runFile, 'utf8');
  } catch (e) {
    process.stderr.write(`osascript: ${runFile}: No such file or directory\n`);
    process.exit(1);
  }
  const compiled = bridge.compile(text);
  if (compiled.error) {
    process.stderr.write(`${runFile}: ${compiled.error.message} (${compiled.error.number})\n`);
    process.exit(1);
  }
  const ran = bridge.execute(compiled.script);
  if (ran.error) {
    process.stderr.write(`${runFile}: execution error: ${ran.error.message} (${ran.error.number})\n`);
    process.exit(1);
  }
  if (ran.result.t !== 'null') process.stdout.write(notation(ran.result) + '\n');
} else {
  // The host file as osascript runs it: its top level, then run(argv), here
  // with this bridge in place of macBridge().
  const host = new Function(fs.readFileSync(hostFile, 'utf8') + '\nreturn serve;')();
  host(bridge, Number(hostArgs[0]));
}
