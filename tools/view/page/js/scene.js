// The 3D scene: markers as points, rigid bodies with their axes and names, skeleton bones as
// lines from parent to child, force plates as outlines with their force vectors, a floor grid.
// Positions are in the server's metres; with Z up the data is turned so that its Z shows up.
import * as THREE from 'three';
import { OrbitControls } from 'three/addons/controls/OrbitControls.js';
import { CSS2DObject, CSS2DRenderer } from 'three/addons/renderers/CSS2DRenderer.js';

const kPalette = [0x4fb3ff, 0xffa94d, 0x69db7c, 0xf783ac, 0xb197fc, 0xffe066, 0x63e6be, 0xff8787];
const kUnlabeled = 0xcfd6dc;
const kBone = 0xe9ecef;
const kPlate = 0x74c0fc;
const kForce = 0xff6b6b;
const kNewtonsPerMetre = 1000; // the length of a force vector
const kLeastForce = 5; // newtons; smaller forces show no vector
const kHome = { camera: [2.4, 1.9, 2.8], target: [0, 0.7, 0] };

// Owner of a labeled marker: the upper 16 bits of its ID; 0 for an unlabeled one.
function owner(markerId) {
  return markerId >>> 16;
}

function colour(id) {
  return kPalette[Math.abs(id) % kPalette.length];
}

// A round point sprite, so that markers are dots, not squares.
function dotTexture() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 64;
  const context = canvas.getContext('2d');
  context.fillStyle = '#fff';
  context.beginPath();
  context.arc(32, 32, 30, 0, 2 * Math.PI);
  context.fill();
  return new THREE.CanvasTexture(canvas);
}

// Points whose count changes frame by frame, in one buffer that grows when it must.
class PointCloud {
  constructor(parent, size, texture) {
    this.geometry = new THREE.BufferGeometry();
    this.capacity = 0;
    this.reserve(256);
    const material = new THREE.PointsMaterial({ size, map: texture, alphaTest: 0.5, vertexColors: true });
    this.points = new THREE.Points(this.geometry, material);
    this.points.frustumCulled = false;
    parent.add(this.points);
    this.colour = new THREE.Color();
  }

  reserve(count) {
    if (count <= this.capacity) return;
    this.capacity = Math.max(count, this.capacity * 2);
    this.geometry.setAttribute('position', new THREE.BufferAttribute(new Float32Array(3 * this.capacity), 3));
    this.geometry.setAttribute('color', new THREE.BufferAttribute(new Float32Array(3 * this.capacity), 3));
  }

  // points: [[x, y, z, colour], ...]
  set(points) {
    this.reserve(points.length);
    const position = this.geometry.getAttribute('position');
    const colours = this.geometry.getAttribute('color');
    points.forEach(([x, y, z, hex], i) => {
      position.setXYZ(i, x ?? 0, y ?? 0, z ?? 0);
      this.colour.setHex(hex);
      colours.setXYZ(i, this.colour.r, this.colour.g, this.colour.b);
    });
    position.needsUpdate = true;
    colours.needsUpdate = true;
    this.geometry.setDrawRange(0, points.length);
  }
}

function label(text) {
  const node = document.createElement('div');
  node.className = 'label';
  node.textContent = text;
  const object = new CSS2DObject(node);
  object.position.set(0, 0.08, 0);
  return object;
}

export class MocapScene {
  constructor(container) {
    this.container = container;
    this.renderer = new THREE.WebGLRenderer({ antialias: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    container.append(this.renderer.domElement);
    this.labels = new CSS2DRenderer();
    this.labels.domElement.style.position = 'absolute';
    this.labels.domElement.style.top = '0';
    this.labels.domElement.style.pointerEvents = 'none';
    container.append(this.labels.domElement);

    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x15191e);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 200);
    this.controls = new OrbitControls(this.camera, this.renderer.domElement);
    this.controls.addEventListener('change', () => this.requestRender());
    this.home();

    const grid = new THREE.GridHelper(10, 20, 0x56616c, 0x2e3740);
    this.scene.add(grid);
    // The server's coordinates: turned for Z up, the floor grid stays the floor.
    this.world = new THREE.Group();
    this.scene.add(this.world);
    this.world.add(new THREE.AxesHelper(0.3));

    const dot = dotTexture();
    this.markers = new PointCloud(this.world, 0.04, dot);
    this.joints = new PointCloud(this.world, 0.03, dot);
    this.bodies = new Map(); // id -> {group, label}
    this.names = new Map(); // rigid body id -> name
    this.skeletons = new Map(); // id -> {root, bones: Map(bone id -> Object3D), parents: Map(bone id -> parent id), lines}
    this.plates = new Map(); // id -> {arrow, centre, axes, forceChannels}
    this.followed = null;
    this.needsRender = true;

    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
    const loop = () => {
      if (this.needsRender) this.render();
      requestAnimationFrame(loop);
    };
    requestAnimationFrame(loop);
  }

  requestRender() {
    this.needsRender = true;
  }

  resize() {
    const { clientWidth: width, clientHeight: height } = this.container;
    if (!width || !height) return;
    this.renderer.setSize(width, height);
    this.labels.setSize(width, height);
    this.camera.aspect = width / height;
    this.camera.updateProjectionMatrix();
    this.requestRender();
  }

  render() {
    this.needsRender = false;
    this.renderer.render(this.scene, this.camera);
    this.labels.render(this.scene, this.camera);
  }

  home() {
    this.camera.position.set(...kHome.camera);
    this.controls.target.set(...kHome.target);
    this.controls.update();
  }

  setUpAxis(axis) {
    this.world.rotation.set(axis === 'z' ? -Math.PI / 2 : 0, 0, 0);
    this.world.updateMatrixWorld(true);
    this.requestRender();
  }

  // Rigid bodies are followed by ID; null follows nothing.
  follow(id) {
    this.followed = id;
  }

  setDescriptions(descriptions) {
    this.names.clear();
    for (const entry of descriptions) {
      if (entry.kind === 'rigidBody') this.names.set(entry.id, entry.name);
    }
    for (const [id, body] of this.bodies) body.label.element.textContent = this.names.get(id) ?? `body ${id}`;
    for (const skeleton of this.skeletons.values()) this.world.remove(skeleton.root, skeleton.lines);
    this.skeletons.clear();
    for (const plate of this.plates.values()) this.world.remove(plate.outline, plate.arrow);
    this.plates.clear();
    for (const entry of descriptions) {
      if (entry.kind === 'skeleton') this.addSkeleton(entry);
      if (entry.kind === 'forcePlate') this.addPlate(entry);
    }
    this.requestRender();
  }

  addSkeleton(entry) {
    const root = new THREE.Group();
    const bones = new Map();
    const parents = new Map();
    for (const bone of entry.bones) {
      bones.set(bone.id, new THREE.Object3D());
      parents.set(bone.id, bone.parent);
    }
    for (const [id, object] of bones) (bones.get(parents.get(id)) ?? root).add(object);
    const lines = new THREE.LineSegments(
      new THREE.BufferGeometry().setAttribute('position', new THREE.BufferAttribute(new Float32Array(6 * bones.size), 3)),
      new THREE.LineBasicMaterial({ color: kBone }),
    );
    lines.frustumCulled = false;
    this.world.add(root, lines);
    this.skeletons.set(entry.id, { root, bones, parents, lines });
  }

  addPlate(entry) {
    const corners = entry.corners.map((c) => new THREE.Vector3(...c));
    const outline = new THREE.LineLoop(
      new THREE.BufferGeometry().setFromPoints(corners),
      new THREE.LineBasicMaterial({ color: kPlate }),
    );
    const centre = corners.reduce((sum, c) => sum.add(c), new THREE.Vector3()).multiplyScalar(0.25);
    // The plate's own axes: X along its first edge, Z normal to it, by the corners' order.
    const x = corners[1].clone().sub(corners[0]).normalize();
    const z = x.clone().cross(corners[3].clone().sub(corners[0])).normalize();
    const y = z.clone().cross(x);
    const arrow = new THREE.ArrowHelper(new THREE.Vector3(0, 1, 0), centre, 1, kForce, 0.06, 0.04);
    arrow.visible = false;
    const byName = (name) => entry.channels.findIndex((c) => c.trim().toLowerCase() === name);
    const named = ['fx', 'fy', 'fz'].map(byName);
    const forceChannels = named.every((i) => i >= 0) ? named : [0, 1, 2];
    this.world.add(outline, arrow);
    this.plates.set(entry.id, { outline, arrow, centre, axes: [x, y, z], forceChannels });
  }

  showFrame(frame) {
    this.showBodies(frame.bodies);
    const markers = frame.markers.map(([id, x, y, z]) => [x, y, z, owner(id) ? colour(owner(id)) : kUnlabeled]);
    for (const [x, y, z] of frame.unlabeled) markers.push([x, y, z, kUnlabeled]);
    this.markers.set(markers);
    this.showSkeletons(frame.skeletons);
    this.showPlates(frame.plates);
    this.requestRender();
  }

  showBodies(bodies) {
    const seen = new Set();
    for (const [id, x, y, z, qx, qy, qz, qw, tracked] of bodies) {
      seen.add(id);
      let body = this.bodies.get(id);
      if (!body) {
        const group = new THREE.Group();
        group.add(new THREE.AxesHelper(0.2));
        const text = label(this.names.get(id) ?? `body ${id}`);
        group.add(text);
        this.world.add(group);
        body = { group, label: text };
        this.bodies.set(id, body);
      }
      body.group.position.set(x ?? 0, y ?? 0, z ?? 0);
      body.group.quaternion.set(qx ?? 0, qy ?? 0, qz ?? 0, qw ?? 1);
      body.group.children[0].visible = Boolean(tracked);
      body.label.element.classList.toggle('untracked', !tracked);
      if (id === this.followed) this.keepInView(body.group);
    }
    for (const [id, body] of this.bodies) {
      if (!seen.has(id)) {
        this.world.remove(body.group);
        this.bodies.delete(id);
      }
    }
  }

  // Moves the camera with the followed body, keeping its distance and direction.
  keepInView(group) {
    group.updateMatrixWorld(true);
    const at = new THREE.Vector3().setFromMatrixPosition(group.matrixWorld);
    const step = at.clone().sub(this.controls.target);
    this.controls.target.copy(at);
    this.camera.position.add(step);
    this.controls.update();
  }

  showSkeletons(skeletons) {
    const joints = [];
    for (const frameSkeleton of skeletons) {
      const skeleton = this.skeletons.get(frameSkeleton.id);
      if (!skeleton) continue;
      // Bone poses are in their parent's frame, the root's in the world.
      for (const [combined, x, y, z, qx, qy, qz, qw] of frameSkeleton.bones) {
        const bone = skeleton.bones.get(combined & 0xffff);
        if (!bone) continue;
        bone.position.set(x ?? 0, y ?? 0, z ?? 0);
        bone.quaternion.set(qx ?? 0, qy ?? 0, qz ?? 0, qw ?? 1);
      }
      skeleton.root.updateMatrixWorld(true);
      const toWorld = this.world.matrixWorld.clone().invert();
      const at = (object) => new THREE.Vector3().setFromMatrixPosition(object.matrixWorld).applyMatrix4(toWorld);
      const position = skeleton.lines.geometry.getAttribute('position');
      let segments = 0;
      for (const [id, bone] of skeleton.bones) {
        const here = at(bone);
        joints.push([here.x, here.y, here.z, kBone]);
        const parent = skeleton.bones.get(skeleton.parents.get(id));
        if (!parent) continue;
        const there = at(parent);
        position.setXYZ(2 * segments, there.x, there.y, there.z);
        position.setXYZ(2 * segments + 1, here.x, here.y, here.z);
        segments += 1;
      }
      position.needsUpdate = true;
      skeleton.lines.geometry.setDrawRange(0, 2 * segments);
    }
    this.joints.set(joints);
  }

  showPlates(plates) {
    for (const { id, channels } of plates) {
      const plate = this.plates.get(id);
      if (!plate) continue;
      const [fx, fy, fz] = plate.forceChannels.map((c) => channels[c] ?? 0);
      const [x, y, z] = plate.axes;
      // The force on the plate, drawn as the ground's reaction: up out of a loaded plate.
      const reaction = x.clone().multiplyScalar(-fx).addScaledVector(y, -fy).addScaledVector(z, -fz);
      const newtons = reaction.length();
      plate.arrow.visible = Number.isFinite(newtons) && newtons >= kLeastForce;
      if (!plate.arrow.visible) continue;
      plate.arrow.setDirection(reaction.divideScalar(newtons));
      plate.arrow.setLength(newtons / kNewtonsPerMetre, 0.06, 0.04);
    }
  }
}
