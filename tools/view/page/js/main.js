// The page of vortan view: the scene, the stream's health, the server's descriptions.
//
// window.vortanView holds what the page shows, for tests and for users' own scripts:
// connected (the stream from vortan view is open), rate (the frame rate shown), frameNumber
// and bodies, the rigid bodies of the last frame drawn as {id, name, position, tracked}.
import { StreamConnection } from './connection.js';
import { HealthPanel } from './health.js';
import { MocapScene } from './scene.js';
import { showDescriptions, showServer } from './server.js';

const view = { connected: false, rate: 0, frameNumber: null, bodies: [] };
window.vortanView = view;

const scene = new MocapScene(document.getElementById('scene'));
const health = new HealthPanel();
const names = new Map();
let paused = false;

const follow = document.getElementById('follow');

// The follow list holds the bodies the server describes, or failing that those it sends.
function offerBodies(bodies) {
  const chosen = follow.value;
  const options = [['', 'nothing'], ...bodies.map(([id, name]) => [String(id), `${name} [${id}]`])];
  follow.replaceChildren(
    ...options.map(([value, text]) => {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = text;
      return option;
    }),
  );
  follow.value = options.some(([value]) => value === chosen) ? chosen : '';
}

function onServer(message) {
  names.clear();
  for (const entry of message.descriptions) {
    if (entry.kind === 'rigidBody') names.set(entry.id, entry.name);
  }
  showServer(message.server);
  showDescriptions(message.descriptions);
  scene.setDescriptions(message.descriptions);
  offerBodies([...names]);
}

function onFrame(frame) {
  if (paused) return;
  scene.showFrame(frame);
  view.frameNumber = frame.frame;
  view.bodies = frame.bodies.map(([id, x, y, z, , , , , tracked]) => ({
    id,
    name: names.get(id) ?? '',
    position: [x, y, z],
    tracked: Boolean(tracked),
  }));
  document.getElementById('frame').textContent = String(frame.frame);
  const unlabeled = frame.unlabeled.length + frame.markers.filter(([id]) => id >>> 16 === 0).length;
  document.getElementById('markers').textContent =
    `${frame.markers.length + frame.unlabeled.length - unlabeled} labeled, ${unlabeled} unlabeled`;
  if (names.size === 0 && follow.options.length !== frame.bodies.length + 1) {
    offerBodies(frame.bodies.map(([id]) => [id, `body ${id}`]));
  }
}

const connection = new StreamConnection({
  onOpen() {
    view.connected = true;
    health.setConnected(true);
  },
  onClose() {
    view.connected = false;
    health.setConnected(false);
  },
  onMessage(message) {
    if (message.type === 'server') onServer(message);
    else if (message.type === 'frame') onFrame(message);
    else if (message.type === 'health') {
      view.rate = message.rate;
      health.update(message);
    }
  },
});
health.setConnected(false);

const pause = document.getElementById('pause');
pause.addEventListener('click', () => {
  paused = !paused;
  pause.textContent = paused ? 'Resume' : 'Pause';
});
document.getElementById('up').addEventListener('change', (event) => scene.setUpAxis(event.target.value));
follow.addEventListener('change', () => scene.follow(follow.value === '' ? null : Number(follow.value)));
document.getElementById('reset').addEventListener('click', () => {
  follow.value = '';
  scene.follow(null);
  scene.home();
});
document.getElementById('describe').addEventListener('click', () => connection.describe());
