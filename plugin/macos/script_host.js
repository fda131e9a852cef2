// The script host: one long-lived process that runs the plugin folder's
// AppleScripts in place of one osascript per run. The plugin starts it as
//
//     /usr/bin/osascript -l JavaScript script_host.js MAX_REPLY_BYTES
//
// and talks to it over standard input and output, one request at a time.
//
// Requests, one line each (UTF-8, fields separated by tabs):
//     SEQ check [PATH...]   the self-check (no Apple event is sent); then the
//                           scripts at PATH... are loaded into the cache
//     SEQ run PATH          runs the script at PATH (.scpt: compiled; any
//                           other name: AppleScript source, compiled here)
// Replies: "%AMH SEQ LENGTH\n", LENGTH bytes of body, then "%END\n". The
// body is one outcome per script run (two for the self-check):
//     L                     the script cannot be loaded
//     N                     it ran and gave no result
//     R DESCRIPTOR          it gave a result
//     E TEXT TEXT           error information: number, message
// where TEXT is "LENGTH:" and that many bytes of UTF-8, and a DESCRIPTOR is
// its four-letter type and then: 'list' TEXT(count) and the items; 'reco'
// the list of its user-defined fields; 'utxt' TEXT; 'long' and 'doub' TEXT
// (decimal); 'true' 'fals' 'msng' nothing; any other type "T" TEXT (its
// string value) or "D" TEXT (its raw bytes).
//
// Compiled scripts are kept in memory, keyed by path, device, inode, size
// and modification time, checked at every run: a file changed on disk is
// loaded anew at its next run. When standard input ends the host exits,
// after the run in progress.
//
// Everything that touches the system goes through the bridge object
// (macBridge below); the rest is plain ECMAScript, so the same file runs
// under another engine with another bridge. JXA's console.log writes to
// standard error, and osascript prints run()'s value on exit: run() gives
// nothing back.

var kMaxDepth = 511;
var kMaxItems = 262144;
var kDefaultMaxReplyBytes = 64 * 1024 * 1024;
// The platform's numbers: out of memory (a result over the limits), an
// error with no number given.
var kOutOfMemory = -108;
var kGenericError = -2700;

// The self-check: two scripts that send no Apple event. The plugin holds
// the descriptors they must give.
var kSelfCheckRecord =
    'return {|text|:"say \\"hi\\" \\\\ caf\u00e9 \u00fc\u00df \u20ac", |flag|:true, ' +
    '|integer|:42, |real|:2.5, |missing|:missing value, |list|:{1, "two", {3}}, ' +
    '|data|:\u00abdata JPEGFFD8FFE0\u00bb}';
var kSelfCheckError = 'error "x" number -1728';

// UTF-16 (a string as the engine holds it) to UTF-8 bytes, one character
// per byte. A lone surrogate becomes U+FFFD, as the plugin's log repairs
// text.
function utf8Bytes(text) {
  var out = [];
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      var d = text.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
        i++;
      }
    }
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
    if (c < 0x80) {
      out.push(String.fromCharCode(c));
    } else if (c < 0x800) {
      out.push(String.fromCharCode(0xc0 | (c >> 6), 0x80 | (c & 63)));
    } else if (c < 0x10000) {
      out.push(String.fromCharCode(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63)));
    } else {
      out.push(String.fromCharCode(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63),
                                   0x80 | ((c >> 6) & 63), 0x80 | (c & 63)));
    }
  }
  return out.join('');
}

// UTF-8 bytes to a string; a bad sequence becomes U+FFFD.
function utf8Text(bytes) {
  var out = [];
  for (var i = 0; i < bytes.length;) {
    var b = bytes.charCodeAt(i);
    var need = b < 0x80 ? 0 : b >= 0xc2 && b <= 0xdf ? 1 : b >= 0xe0 && b <= 0xef ? 2 :
               b >= 0xf0 && b <= 0xf4 ? 3 : -1;
    var c = need === 0 ? b : need === 1 ? b & 31 : need === 2 ? b & 15 : b & 7;
    var ok = need >= 0 && i + need < bytes.length;
    for (var k = 1; ok && k <= need; k++) {
      var n = bytes.charCodeAt(i + k);
      if ((n & 0xc0) !== 0x80) ok = false;
      c = (c << 6) | (n & 63);
    }
    if (ok && ((need === 2 && (c < 0x800 || (c >= 0xd800 && c <= 0xdfff))) ||
               (need === 3 && (c < 0x10000 || c > 0x10ffff)))) {
      ok = false;
    }
    if (!ok) {
      out.push('\ufffd');
      i++;
      continue;
    }
    out.push(String.fromCodePoint(c));
    i += need + 1;
  }
  return out.join('');
}

function fourCharCode(type) {
  type = type >>> 0;
  return String.fromCharCode(type >>> 24, (type >>> 16) & 255, (type >>> 8) & 255, type & 255);
}

function textField(bytes) { return bytes.length + ':' + bytes; }

// A descriptor tree as reply bytes, within the plugin's limits. Throws
// {limit: why} past them.
function encodeDescriptor(bridge, root, limits) {
  var out = [];
  var size = 0;
  var items = 0;
  function put(bytes) {
    size += bytes.length;
    if (size > limits.maxBytes) throw {limit: 'output exceeds ' + limits.maxBytes + ' bytes'};
    out.push(bytes);
  }
  function countItem() {
    if (++items > kMaxItems) throw {limit: 'the result holds more than ' + kMaxItems + ' items'};
  }
  function list(d, depth) {
    if (depth > kMaxDepth) throw {limit: 'the result is nested deeper than ' + kMaxDepth};
    var n = bridge.count(d);
    put('list' + textField(String(n)));
    for (var i = 1; i <= n; i++) {
      countItem();
      walk(bridge.item(d, i), depth);
    }
  }
  function walk(d, depth) {
    var type = fourCharCode(bridge.type(d));
    switch (type) {
      case 'reco': {
        var fields = bridge.userFields(d);
        put('reco');
        if (fields === null) put('list' + textField('0'));
        else list(fields, depth + 1);
        return;
      }
      case 'list':
        list(d, depth + 1);
        return;
      case 'utxt':
        put('utxt' + textField(utf8Bytes(bridge.text(d) || '')));
        return;
      case 'long':
        put('long' + textField(String(bridge.integer(d))));
        return;
      case 'doub':
        put('doub' + textField(String(bridge.real(d))));
        return;
      case 'bool':
        put(bridge.boolean(d) ? 'true' : 'fals');
        return;
      case 'true':
      case 'fals':
      case 'msng':
        put(type);
        return;
      default: {
        var text = bridge.text(d);
        if (text !== null) put(type + 'T' + textField(utf8Bytes(text)));
        else put(type + 'D' + textField(bridge.bytes(d)));
      }
    }
  }
  walk(root, 0);
  return out.join('');
}

function errorOutcome(number, message) {
  if (typeof number !== 'number' || !isFinite(number)) number = kGenericError;
  return 'E' + textField(String(Math.trunc(number))) + textField(utf8Bytes(String(message || '')));
}

function outcomeOf(bridge, ran, limits) {
  if (ran.error) return errorOutcome(ran.error.number, ran.error.message);
  if (ran.result === null || ran.result === undefined) return 'N';
  if (fourCharCode(bridge.type(ran.result)) === 'null') return 'N';
  try {
    return 'R' + encodeDescriptor(bridge, ran.result, limits);
  } catch (e) {
    if (e && e.limit) return errorOutcome(kOutOfMemory, e.limit);
    throw e;
  }
}

// The cache of compiled scripts.
function ScriptCache(bridge) {
  this.bridge = bridge;
  this.entries = {};
}

// {script} or {error} for the file at `path`, or null when it cannot be
// loaded.
ScriptCache.prototype.load = function (path) {
  var key = this.bridge.fileKey(path);
  if (key === null) {
    delete this.entries[path];
    return null;
  }
  var entry = this.entries[path];
  if (entry && entry.key === key) return entry.loaded;
  var loaded;
  if (/\.scpt$/.test(path)) {
    var script = this.bridge.loadCompiled(path);
    loaded = script === null ? null : {script: script};
  } else {
    var source = this.bridge.readSource(path);
    loaded = source === null ? null : this.bridge.compile(source);
  }
  this.entries[path] = {key: key, loaded: loaded};
  return loaded;
};

function runOutcome(bridge, cache, path, limits) {
  var loaded = cache.load(path);
  if (loaded === null) return 'L';
  if (loaded.error) return errorOutcome(loaded.error.number, loaded.error.message);
  return outcomeOf(bridge, bridge.execute(loaded.script), limits);
}

function selfCheckOutcome(bridge, source, limits) {
  var compiled = bridge.compile(source);
  if (compiled.error) return errorOutcome(compiled.error.number, compiled.error.message);
  return outcomeOf(bridge, bridge.execute(compiled.script), limits);
}

function reply(bridge, seq, body) {
  bridge.write('%AMH ' + seq + ' ' + body.length + '\n' + body + '%END\n');
}

// Serves requests until standard input ends.
function serve(bridge, maxReplyBytes) {
  var limits = {maxBytes: maxReplyBytes > 0 ? maxReplyBytes : kDefaultMaxReplyBytes};
  var cache = new ScriptCache(bridge);
  var pending = '';
  for (;;) {
    var newline = pending.indexOf('\n');
    if (newline < 0) {
      var chunk = bridge.read();
      if (chunk === '') return;
      pending += chunk;
      continue;
    }
    var fields = utf8Text(pending.slice(0, newline)).split('\t');
    pending = pending.slice(newline + 1);
    var words = fields[0].split(' ');
    var seq = words[0];
    var verb = words[1];
    if (!/^[0-9]+$/.test(seq)) continue;
    if (verb === 'run' && fields.length === 2) {
      reply(bridge, seq, runOutcome(bridge, cache, fields[1], limits));
    } else if (verb === 'check') {
      reply(bridge, seq, selfCheckOutcome(bridge, kSelfCheckRecord, limits) +
                         selfCheckOutcome(bridge, kSelfCheckError, limits));
      // Compiled now, so that no run waits for a compile.
      for (var i = 1; i < fields.length; i++) cache.load(fields[i]);
    } else {
      reply(bridge, seq, errorOutcome(kGenericError, 'unknown request'));
    }
  }
}

// The bridge to the system: every $ and ObjC call of the host.
function macBridge() {
  ObjC.import('Foundation');
  var latin1 = $.NSISOLatin1StringEncoding;
  var input = $.NSFileHandle.fileHandleWithStandardInput;
  var output = $.NSFileHandle.fileHandleWithStandardOutput;
  var manager = $.NSFileManager.defaultManager;
  function bytesOf(data) {
    if (data.isNil() || data.length === 0) return '';
    return $.NSString.alloc.initWithDataEncoding(data, latin1).js;
  }
  function url(path) { return $.NSURL.fileURLWithPath($(path)); }
  function errorOf(info) {
    var dict = info && !info.isNil() ? ObjC.deepUnwrap(info) : null;
    return {number: dict ? dict.NSAppleScriptErrorNumber : undefined,
            message: dict ? dict.NSAppleScriptErrorMessage : undefined};
  }
  return {
    read: function () { return bytesOf(input.availableData); },
    write: function (bytes) { output.writeData($(bytes).dataUsingEncoding(latin1)); },
    fileKey: function (path) {
      var attributes = manager.attributesOfItemAtPathError($(path), null);
      if (attributes.isNil()) return null;
      var parts = ['NSFileSystemNumber', 'NSFileSystemFileNumber', 'NSFileSize',
                   'NSFileModificationDate'].map(function (key) {
        var value = attributes.objectForKey($(key));
        return value.isNil() ? '' : String(Number(ObjC.unwrap(value)));
      });
      return parts.join(':');
    },
    loadCompiled: function (path) {
      var script = $.NSAppleScript.alloc.initWithContentsOfURLError(url(path), null);
      return script.isNil() ? null : script;
    },
    readSource: function (path) {
      var text = $.NSString.stringWithContentsOfURLEncodingError(url(path), $.NSUTF8StringEncoding,
                                                                  null);
      return text.isNil() ? null : text;
    },
    compile: function (source) {
      var script = $.NSAppleScript.alloc.initWithSource(typeof source === 'string' ? $(source) : source);
      if (script.isNil()) return {error: {number: kGenericError, message: 'cannot be compiled'}};
      var error = Ref();
      if (!script.compileAndReturnError(error)) return {error: errorOf(error[0])};
      return {script: script};
    },
    execute: function (script) {
      var error = Ref();
      var result = script.executeAndReturnError(error);
      if (result.isNil()) return {error: errorOf(error[0])};
      return {result: result};
    },
    type: function (d) { return d.descriptorType; },
    count: function (d) { return d.numberOfItems; },
    item: function (d, index) { return d.descriptorAtIndex(index); },
    userFields: function (d) {
      var fields = d.descriptorForKeyword(0x75737266);  // 'usrf'
      return fields.isNil() ? null : fields;
    },
    text: function (d) {
      var s = d.stringValue;
      return s.isNil() ? null : s.js;
    },
    bytes: function (d) { return bytesOf(d.data); },
    integer: function (d) { return d.int32Value; },
    real: function (d) { return d.doubleValue; },
    boolean: function (d) { return d.booleanValue; },
  };
}

// osascript's entry.
function run(argv) {
  serve(macBridge(), Number(argv && argv[0]));
}
