// The stream's health beside the scene: figures, the banner, and plots of the last 30 s.
const kPlotSeconds = 30;

function text(id, value) {
  document.getElementById(id).textContent = value;
}

function known(value) {
  return value !== null && value !== undefined;
}

function fixed(value, digits, unit, scale = 1) {
  return known(value) ? `${(value * scale).toFixed(digits)} ${unit}` : 'n/a';
}

function count(value) {
  return known(value) ? String(value) : 'n/a';
}

// A line over the last 30 s, scaled to its highest value.
class Plot {
  constructor(canvas) {
    this.canvas = canvas;
    this.points = [];
  }

  add(seconds, value) {
    this.points.push([seconds, value]);
    while (this.points.length && this.points[0][0] < seconds - kPlotSeconds) this.points.shift();
    this.draw(seconds);
  }

  draw(now) {
    const { canvas } = this;
    const context = canvas.getContext('2d');
    const { width, height } = canvas;
    context.clearRect(0, 0, width, height);
    const values = this.points.map((p) => p[1]).filter((v) => v !== null);
    const top = Math.max(1, ...values) * 1.15;
    context.fillStyle = '#8b96a1';
    context.font = '10px sans-serif';
    context.fillText(top.toFixed(top < 10 ? 1 : 0), 2, 10);
    context.strokeStyle = '#4fb3ff';
    context.lineWidth = 1.5;
    context.beginPath();
    let drawing = false;
    for (const [seconds, value] of this.points) {
      if (value === null) {
        drawing = false;
        continue;
      }
      const x = width - ((now - seconds) / kPlotSeconds) * width;
      const y = height - (value / top) * height;
      if (drawing) context.lineTo(x, y);
      else context.moveTo(x, y);
      drawing = true;
    }
    context.stroke();
  }
}

function silence(health, otherwise) {
  return health && known(health.sinceLastFrame) ? health.sinceLastFrame.toFixed(1) : otherwise;
}

export class HealthPanel {
  constructor() {
    this.banner = document.getElementById('banner');
    this.ratePlot = new Plot(document.getElementById('rate-plot'));
    this.latencyPlot = new Plot(document.getElementById('latency-plot'));
    this.viewerConnected = false;
    this.state = 'waiting';
  }

  // Whether this page hears vortan view at all.
  setConnected(connected) {
    this.viewerConnected = connected;
    this.showBanner(null);
  }

  // Any member but seconds and state may be missing or null: not known.
  update(health) {
    text('rate', fixed(health.rate, 1, 'Hz'));
    text('lost', count(health.lost));
    text('latency', fixed(health.latency, 2, 'ms', 1000));
    text('since', known(health.sinceLastFrame) ? `${health.sinceLastFrame.toFixed(1)} s ago` : 'none yet');
    text('repeats', `${count(health.duplicates)}, ${count(health.restarts)}`);
    const clock = health.clock ?? {};
    text('clock-estimate', clock.estimate ? 'yes' : 'none yet');
    text('clock-offset', fixed(clock.offset, 6, 's'));
    text('clock-round-trip', fixed(clock.roundTrip, 3, 'ms', 1000));
    text('clock-age', fixed(clock.age, 1, 's'));
    this.showDrops(health.drops);
    this.ratePlot.add(health.seconds, known(health.rate) ? health.rate : null);
    this.latencyPlot.add(health.seconds, known(health.latency) ? health.latency * 1000 : null);
    this.state = health.state;
    this.showBanner(health);
  }

  showDrops(drops) {
    const list = document.getElementById('drops');
    list.replaceChildren();
    if (!drops) {
      const note = document.createElement('dd');
      note.textContent = 'not told';
      list.append(note);
      return;
    }
    for (const [cause, count] of Object.entries(drops)) {
      const term = document.createElement('dt');
      term.textContent = cause;
      const value = document.createElement('dd');
      value.textContent = String(count);
      list.append(term, value);
    }
  }

  showBanner(health) {
    let message = null;
    let bad = false;
    if (!this.viewerConnected) {
      message = 'No connection to vortan view: trying again';
      bad = true;
    } else if (this.state === 'serverLost') {
      message = `Server lost: no frame for ${silence(health, 'several')} s`;
      bad = true;
    } else if (this.state === 'stalled') {
      message = `Stream stalled: no frame for ${silence(health, 'a')} s`;
    } else if (this.state === 'disconnected') {
      message = 'vortan view is not connected to the server';
      bad = true;
    } else if (this.state === 'waiting') {
      message = 'Waiting for the first frame';
    }
    this.banner.hidden = message === null;
    this.banner.textContent = message ?? '';
    this.banner.classList.toggle('bad', bad);
    this.banner.dataset.state = this.viewerConnected ? this.state : 'disconnected';
  }
}
