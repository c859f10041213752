// Checks a glb: the glTF validator's report (failing on any error or
// warning, its images read beside the file), and where the unpacked OBJ of
// the same mesh is given, every corner of every primitive against it.
// usage: node check_glb.js VALIDATOR_FOLDER FILE.glb [UNPACKED.obj STEM]
'use strict';
const fs = require('fs');
const path = require('path');
const validator = require(path.join(process.argv[2], 'node_modules', 'gltf-validator'));

function fail(message) {
    console.log('FAIL: ' + message);
    process.exitCode = 1;
}

// The glb's JSON and binary chunks.
function readGlb(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const jsonLength = view.getUint32(12, true);
    const json = JSON.parse(Buffer.from(bytes.subarray(20, 20 + jsonLength)).toString('utf8'));
    const binStart = 20 + jsonLength + 8;
    return { json, view, binStart };
}

function accessorValues(glb, index) {
    const accessor = glb.json.accessors[index];
    const bufferView = glb.json.bufferViews[accessor.bufferView];
    const components = { SCALAR: 1, VEC2: 2, VEC3: 3 }[accessor.type];
    const size = { 5123: 2, 5125: 4, 5126: 4 }[accessor.componentType];
    const values = [];
    for (let k = 0; k < accessor.count; ++k) {
        const item = [];
        for (let c = 0; c < components; ++c) {
            const at = glb.binStart + bufferView.byteOffset + (accessor.byteOffset || 0) + (k * components + c) * size;
            if (accessor.componentType === 5126) item.push(glb.view.getFloat32(at, true));
            else item.push(size === 2 ? glb.view.getUint16(at, true) : glb.view.getUint32(at, true));
        }
        values.push(components === 1 ? item[0] : item);
    }
    return values;
}

// The corners of each (mesh, material, mode) of the glb, in order.
function glbCorners(glb) {
    const corners = new Map();
    for (const mesh of glb.json.meshes || []) {
        for (const primitive of mesh.primitives) {
            const material = glb.json.materials[primitive.material].name;
            const key = mesh.name + '|' + material + '|' + primitive.mode;
            if (corners.has(key)) fail('two primitives of ' + key);
            const positions = accessorValues(glb, primitive.attributes.POSITION);
            const normals = 'NORMAL' in primitive.attributes ? accessorValues(glb, primitive.attributes.NORMAL) : null;
            const uvs = 'TEXCOORD_0' in primitive.attributes ? accessorValues(glb, primitive.attributes.TEXCOORD_0) : null;
            const list = accessorValues(glb, primitive.indices).map((i) => ({
                position: positions[i], normal: normals ? normals[i] : null, uv: uvs ? uvs[i] : null,
            }));
            corners.set(key, { list, hasNormals: normals !== null, hasUvs: uvs !== null });
        }
    }
    return corners;
}

const f32 = Math.fround;
function values(words) {
    return [0, 1, 2].map((k) => {
        const value = f32(k < words.length ? parseFloat(words[k]) : 0);
        return Number.isFinite(value) ? value : 0;
    });
}
function unit(n) {
    const length = Math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    if (!(length > 0) || !Number.isFinite(length)) return [0, 0, 1];
    return n.map((x) => f32(x / length));
}

// The corners that the unpacked OBJ's elements make, by (mesh, material, mode).
function objCorners(text, stem) {
    const v = [], vt = [], vn = [];
    let mesh = '', material = '';
    const corners = new Map();
    const resolve = (field, list) => {
        if (field === undefined || field === '') return null;
        const n = parseInt(field, 10);
        const k = n < 0 ? list.length + n : n - 1;
        return k >= 0 && k < list.length ? list[k] : null;
    };
    for (const raw of text.split('\n')) {
        const line = raw.replace(/\r$/, '').replace(/#.*/, '');
        const words = line.trim().split(/\s+/);
        const rest = line.trim().replace(/^\S+\s*/, '').trim();
        if (words[0] === 'v') v.push(values(words.slice(1)));
        else if (words[0] === 'vn') vn.push(unit(values(words.slice(1))));
        else if (words[0] === 'vt') vt.push([f32(parseFloat(words[1])), f32(parseFloat(words[2]))]);
        else if (words[0] === 'o' || words[0] === 'g') mesh = rest;
        else if (words[0] === 'usemtl') material = rest;
        else if (words[0] === 'f' || words[0] === 'l' || words[0] === 'p') {
            const made = [];
            for (const corner of words.slice(1)) {
                const fields = corner.split('/');
                const position = resolve(fields[0], v);
                if (position === null) continue;
                const uv = resolve(fields[1], vt);
                made.push({ position, uv: uv ? [uv[0], f32(1 - uv[1])] : [0, 1], normal: resolve(fields[2], vn) });
            }
            const mode = words[0] === 'f' ? 4 : words[0] === 'l' ? 1 : 0;
            const order = [];
            if (mode === 4) for (let k = 2; k < made.length; ++k) order.push(made[0], made[k - 1], made[k]);
            if (mode === 1) for (let k = 1; k < made.length; ++k) order.push(made[k - 1], made[k]);
            if (mode === 0) order.push(...made);
            if (order.length === 0) continue;
            const key = (mesh === '' ? stem : mesh) + '|' + (material === '' ? 'default' : material) + '|' + mode;
            if (!corners.has(key)) corners.set(key, []);
            corners.get(key).push(...order);
        }
    }
    return corners;
}

function same(a, b) {
    return a.length === b.length && a.every((x, k) => Object.is(x, b[k]) || x === b[k]);
}

function compare(glb, objText, stem) {
    const made = glbCorners(glb);
    const expected = objCorners(objText, stem);
    if (made.size !== expected.size) fail('primitives: ' + [...made.keys()] + ' for ' + [...expected.keys()]);
    let count = 0;
    let wrong = 0;
    for (const [key, want] of expected) {
        const got = made.get(key);
        if (!got) { fail('no primitive ' + key); continue; }
        if (got.list.length !== want.length) { fail(key + ': ' + got.list.length + ' corners for ' + want.length); continue; }
        want.forEach((corner, k) => {
            const at = got.list[k];
            const normal = corner.normal || [0, 0, 1];
            const bad = !same(at.position, corner.position) || (got.hasUvs && !same(at.uv, corner.uv)) ||
                (got.hasNormals && !same(at.normal, normal)) || (!got.hasNormals && corner.normal);
            if (bad && ++wrong <= 5) fail(key + ' corner ' + k + ': ' + JSON.stringify(at) + ' for ' + JSON.stringify(corner));
            ++count;
        });
    }
    if (wrong > 5) fail((wrong - 5) + ' more corners differ');
    console.log('corners compared: ' + count);
}

(async () => {
    const file = process.argv[3];
    const bytes = new Uint8Array(fs.readFileSync(file));
    const report = await validator.validateBytes(bytes, {
        uri: path.basename(file),
        maxIssues: 0,
        externalResourceFunction: (uri) => new Promise((resolve, reject) => {
            fs.readFile(path.join(path.dirname(file), decodeURIComponent(uri)), (error, data) =>
                error ? reject(error.toString()) : resolve(new Uint8Array(data)));
        }),
    });
    const issues = report.issues;
    console.log(file + ': ' + issues.numErrors + ' errors, ' + issues.numWarnings + ' warnings, ' + issues.numInfos +
                ' infos, ' + issues.numHints + ' hints');
    for (const message of issues.messages) console.log('  ' + message.severity + ' ' + message.code + ' ' + message.pointer + ': ' + message.message);
    if (issues.numErrors !== 0 || issues.numWarnings !== 0) fail(file + ': the validator reports errors or warnings');
    if (process.argv.length > 5) compare(readGlb(bytes), fs.readFileSync(process.argv[4], 'utf8'), process.argv[5]);
})().catch((error) => fail(String(error)));
