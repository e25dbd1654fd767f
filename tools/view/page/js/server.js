// The server's information and its description tree. Every text from the server goes in as
// text, never as markup.
function element(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function branch(title, children) {
  const node = element('details');
  node.open = true;
  node.append(element('summary', title), ...children);
  return node;
}

function detail(text) {
  return element('div', text, 'detail');
}

function point(values) {
  return `(${values.map((v) => (v === null ? '?' : v.toFixed(3))).join(', ')})`;
}

// Bodies that name each other as parents, each under its parent; the others as roots.
function bodyTree(kind, bodies) {
  const ids = new Set(bodies.map((b) => b.id));
  const placed = new Set();
  const node = (body) => {
    placed.add(body);
    const children = bodies.filter((b) => b !== body && b.parent === body.id && !placed.has(b)).map(node);
    const markers = (body.markers ?? []).map((m) => detail(`marker ${m.label}${m.name ? ` "${m.name}"` : ''} ${point(m.position)}`));
    return branch(`${kind} "${body.name}" [${body.id}]`, [detail(`offset ${point(body.offset)}`), ...markers, ...children]);
  };
  const roots = bodies.filter((b) => !ids.has(b.parent) || b.parent === b.id).map(node);
  return roots.concat(bodies.filter((b) => !placed.has(b)).map(node));
}

function describe(entry) {
  switch (entry.kind) {
    case 'markerSet':
      return [branch(`marker set "${entry.name}"`, entry.markers.map((m) => detail(m ?? '?')))];
    case 'skeleton':
      return [branch(`skeleton "${entry.name}" [${entry.id}]`, bodyTree('bone', entry.bones))];
    case 'forcePlate':
      return [branch(`force plate [${entry.id}] "${entry.serial}"`, [
        detail(`${entry.width.toFixed(3)} x ${entry.length.toFixed(3)} at ${point(entry.origin)}`),
        ...entry.channels.map((c) => detail(c)),
      ])];
    case 'device':
      return [branch(`device "${entry.name}" [${entry.id}] "${entry.serial}"`, entry.channels.map((c) => detail(c)))];
    case 'camera':
      return [branch(`camera "${entry.name}"`, [detail(`at ${point(entry.position)}`)])];
    case 'asset':
      return [branch(`asset "${entry.name}" [${entry.id}]`, [
        ...bodyTree('body', entry.bodies),
        ...entry.markers.map((m) => detail(`marker "${m.name}" [${m.id}] ${point(m.position)}`)),
      ])];
    default:
      return [detail(`a description of type ${entry.type}, not read`)];
  }
}

export function showServer(server) {
  const list = document.getElementById('server');
  list.replaceChildren();
  const rows = server
    ? [
        ['Application', `${server.application} ${server.version}`],
        ['Protocol', server.protocol],
        ['Host', server.hostName ? `${server.hostName} (${server.address})` : server.address],
        ['Clock', server.clockFrequency ? `${server.clockFrequency} Hz` : 'not told'],
        ['Stream', server.stream ?? 'not told'],
      ]
    : [['Server', 'not told']];
  for (const [name, value] of rows) list.append(element('dt', name), element('dd', value));
}

export function showDescriptions(descriptions) {
  const tree = document.getElementById('descriptions');
  const bodies = descriptions.filter((d) => d.kind === 'rigidBody');
  const nodes = bodies.length ? bodyTree('rigid body', bodies) : [];
  for (const entry of descriptions) {
    if (entry.kind !== 'rigidBody') nodes.push(...describe(entry));
  }
  tree.replaceChildren(...(nodes.length ? nodes : [detail('none')]));
}
