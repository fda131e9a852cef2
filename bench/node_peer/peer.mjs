// A plugin for Node on the ws library that does what the plugin process does
// with the events of the benchmark's reading run: connects to the host's
// loopback port, registers, parses every message, switches on its "event"
// and, for a volume key that appears without a direction, answers with the
// default setting. The benchmark runs it beside the plugin as a yardstick.
//
//   node peer.mjs -port PORT -pluginUUID UUID -registerEvent EVENT -info JSON
import WebSocket from 'ws';

const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i]] = process.argv[i + 1];

const socket = new WebSocket(`ws://127.0.0.1:${args['-port']}`, { perMessageDeflate: false });
// Commands go out as binary frames, as the plugin sends them.
const send = (command) => socket.send(Buffer.from(JSON.stringify(command)), { binary: true });

socket.on('open', () => {
  send({ event: args['-registerEvent'], uuid: args['-pluginUUID'] });
});

let keysUp = 0;
socket.on('message', (data) => {
  let message;
  try {
    message = JSON.parse(data);
  } catch {
    return;
  }
  switch (message.event) {
    case 'keyDown':
    case 'keyUp':
      ++keysUp;
      break;
    case 'willAppear': {
      const settings = message.payload && message.payload.settings;
      if (message.action === 'com.tarvix.applemusic.volume' &&
          !(settings && 'currentSelectedID' in settings)) {
        send({ context: message.context, event: 'setSettings', payload: { currentSelectedID: 'up' } });
      }
      break;
    }
    default:
      break;
  }
});
socket.on('close', () => process.exit(keysUp >= 0 ? 0 : 1));
socket.on('error', () => process.exit(1));
