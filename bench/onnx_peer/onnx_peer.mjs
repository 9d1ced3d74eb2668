// Side-by-side peer for embeddings_bench: the same encoder (weights and chunk
// token ids that `embeddings_bench DIR` leaves in DIR) run by ONNX Runtime.
// The model graph is written here from model.safetensors as the usual BERT
// export looks (Gather embeddings, LayerNormalization, MatMul+Add,
// attention with the padding mask, erf GELU, mean pooling), so ONNX
// Runtime's transformer fusions apply as they would to an exported model.
//
// usage: node onnx_peer.mjs DIR [CONFIGURATION]   (1 to 6, as embeddings_bench numbers them)
import fs from 'node:fs';
import path from 'node:path';
import os from 'node:os';
import ort from 'onnxruntime-node';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';

// ---- minimal protobuf writer ----
function varint(n) {
  const out = [];
  let v = BigInt(n);
  if (v < 0n) v += 1n << 64n;
  do {
    let b = Number(v & 0x7fn);
    v >>= 7n;
    if (v !== 0n) b |= 0x80;
    out.push(b);
  } while (v !== 0n);
  return Buffer.from(out);
}
const key = (field, wire) => varint((field << 3) | wire);
const fInt = (field, n) => Buffer.concat([key(field, 0), varint(n)]);
const fBytes = (field, buf) => Buffer.concat([key(field, 2), varint(buf.length), buf]);
const fStr = (field, s) => fBytes(field, Buffer.from(s, 'utf8'));
const fFloat = (field, f) => { const b = Buffer.alloc(4); b.writeFloatLE(f); return Buffer.concat([key(field, 5), b]); };
const msg = (...parts) => Buffer.concat(parts.flat());

const FLOAT = 1, INT64 = 7;
function tensor(name, dims, type, raw) {
  return msg(dims.map(d => fInt(1, d)), fInt(2, type), fStr(8, name), fBytes(9, raw));
}
function attrInt(name, i) { return msg(fStr(1, name), fInt(3, i), fInt(20, 2)); }
function attrFloat(name, f) { return msg(fStr(1, name), fFloat(2, f), fInt(20, 1)); }
function attrInts(name, ints) { return msg(fStr(1, name), ints.map(i => fInt(8, i)), fInt(20, 7)); }
let nodeCount = 0;
function node(op, inputs, outputs, attrs = []) {
  return msg(inputs.map(i => fStr(1, i)), outputs.map(o => fStr(2, o)), fStr(3, `${op}_${nodeCount++}`), fStr(4, op),
             attrs.map(a => fBytes(5, a)));
}
function valueInfo(name, type, dims) {
  const shape = msg(dims.map(d => fBytes(1, typeof d === 'string' ? fStr(2, d) : fInt(1, d))));
  const tt = msg(fInt(1, type), fBytes(2, shape));
  return msg(fStr(1, name), fBytes(2, fBytes(1, tt)));
}

// ---- weights ----
function loadSafetensors(file) {
  const data = fs.readFileSync(file);
  const n = Number(data.readBigUInt64LE(0));
  const header = JSON.parse(data.subarray(8, 8 + n).toString('utf8'));
  const out = {};
  for (const [name, info] of Object.entries(header)) {
    if (name === '__metadata__') continue;
    const [b, e] = info.data_offsets;
    out[name] = { shape: info.shape, data: data.subarray(8 + n + b, 8 + n + e) };
  }
  return out;
}
function transposed(t) {  // [out, in] -> [in, out]
  const [r, c] = t.shape;
  const src = new Float32Array(t.data.buffer.slice(t.data.byteOffset, t.data.byteOffset + t.data.length));
  const dst = new Float32Array(r * c);
  for (let i = 0; i < r; i++) for (let j = 0; j < c; j++) dst[j * r + i] = src[i * c + j];
  return { shape: [c, r], data: Buffer.from(dst.buffer) };
}
const i64 = (vals) => { const b = Buffer.alloc(8 * vals.length); vals.forEach((v, k) => b.writeBigInt64LE(BigInt(v), 8 * k)); return b; };
const f32 = (vals) => { const b = Buffer.alloc(4 * vals.length); vals.forEach((v, k) => b.writeFloatLE(v, 4 * k)); return b; };

function buildModel(dir) {
  const cfg = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  const w = loadSafetensors(path.join(dir, 'model.safetensors'));
  const H = cfg.hidden_size, heads = cfg.num_attention_heads, dh = H / heads, eps = cfg.layer_norm_eps;
  const inits = [], nodes = [];
  const init = (name, t) => inits.push(tensor(name, t.shape, FLOAT, t.data));
  const c64 = (name, vals) => inits.push(tensor(name, [vals.length], INT64, i64(vals)));
  const cf = (name, vals, dims = [vals.length]) => inits.push(tensor(name, dims, FLOAT, f32(vals)));
  c64('c_heads_shape', [0, 0, heads, dh]);
  c64('c_hidden_shape', [0, 0, H]);
  c64('c_axes1', [1]);
  c64('c_axes12', [1, 2]);
  c64('c_zero', [0]);
  c64('c_one', [1]);
  cf('c_scale', [1 / Math.sqrt(dh)], []);
  cf('c_one_f', [1], []);
  cf('c_half', [0.5], []);
  cf('c_sqrt2', [Math.SQRT2], []);
  cf('c_neg', [-10000], []);
  for (const n of ['embeddings.word_embeddings.weight', 'embeddings.position_embeddings.weight',
                   'embeddings.token_type_embeddings.weight', 'embeddings.LayerNorm.weight', 'embeddings.LayerNorm.bias'])
    init(n, w[n]);
  // position ids 0..S-1
  nodes.push(node('Shape', ['input_ids'], ['ids_shape']));
  nodes.push(node('Gather', ['ids_shape', 'c_one'], ['seq_len1'], [attrInt('axis', 0)]));
  nodes.push(node('Squeeze', ['seq_len1', 'c_zero'], ['seq_len']));
  c64('c_start', [0]); c64('c_step', [1]);
  nodes.push(node('Squeeze', ['c_start', 'c_zero'], ['start0']));
  nodes.push(node('Squeeze', ['c_step', 'c_zero'], ['step0']));
  nodes.push(node('Range', ['start0', 'seq_len', 'step0'], ['pos_ids']));
  nodes.push(node('Gather', ['embeddings.word_embeddings.weight', 'input_ids'], ['e_word']));
  nodes.push(node('Gather', ['embeddings.position_embeddings.weight', 'pos_ids'], ['e_pos']));
  nodes.push(node('Gather', ['embeddings.token_type_embeddings.weight', 'token_type_ids'], ['e_type']));
  nodes.push(node('Add', ['e_word', 'e_pos'], ['e_sum0']));
  nodes.push(node('Add', ['e_sum0', 'e_type'], ['e_sum']));
  nodes.push(node('LayerNormalization', ['e_sum', 'embeddings.LayerNorm.weight', 'embeddings.LayerNorm.bias'], ['x0'],
                  [attrInt('axis', -1), attrFloat('epsilon', eps)]));
  // mask: (1 - mask) * -10000, shape [B,1,1,S]
  nodes.push(node('Unsqueeze', ['attention_mask', 'c_axes12'], ['mask4']));
  nodes.push(node('Cast', ['mask4'], ['mask4f'], [attrInt('to', FLOAT)]));
  nodes.push(node('Sub', ['c_one_f', 'mask4f'], ['mask_inv']));
  nodes.push(node('Mul', ['mask_inv', 'c_neg'], ['mask_add']));
  let x = 'x0';
  for (let l = 0; l < cfg.num_hidden_layers; l++) {
    const p = `encoder.layer.${l}.`;
    const lin = (input, name, out) => {
      init(p + name + '.weightT', transposed(w[p + name + '.weight']));
      init(p + name + '.bias', w[p + name + '.bias']);
      nodes.push(node('MatMul', [input, p + name + '.weightT'], [out + '_mm']));
      nodes.push(node('Add', [out + '_mm', p + name + '.bias'], [out]));
    };
    const ln = (input, name, out) => {
      init(p + name + '.weight', w[p + name + '.weight']);
      init(p + name + '.bias', w[p + name + '.bias']);
      nodes.push(node('LayerNormalization', [input, p + name + '.weight', p + name + '.bias'], [out],
                      [attrInt('axis', -1), attrFloat('epsilon', eps)]));
    };
    const t = (s) => `l${l}_${s}`;
    for (const [nm, short] of [['attention.self.query', 'q'], ['attention.self.key', 'k'], ['attention.self.value', 'v']]) {
      lin(x, nm, t(short));
      nodes.push(node('Reshape', [t(short), 'c_heads_shape'], [t(short + 'r')]));
      nodes.push(node('Transpose', [t(short + 'r')], [t(short + 't')], [attrInts('perm', short === 'k' ? [0, 2, 3, 1] : [0, 2, 1, 3])]));
    }
    nodes.push(node('MatMul', [t('qt'), t('kt')], [t('s0')]));
    nodes.push(node('Mul', [t('s0'), 'c_scale'], [t('s1')]));
    nodes.push(node('Add', [t('s1'), 'mask_add'], [t('s2')]));
    nodes.push(node('Softmax', [t('s2')], [t('p')], [attrInt('axis', -1)]));
    nodes.push(node('MatMul', [t('p'), t('vt')], [t('ctx0')]));
    nodes.push(node('Transpose', [t('ctx0')], [t('ctx1')], [attrInts('perm', [0, 2, 1, 3])]));
    nodes.push(node('Reshape', [t('ctx1'), 'c_hidden_shape'], [t('ctx')]));
    lin(t('ctx'), 'attention.output.dense', t('ao'));
    nodes.push(node('Add', [t('ao'), x], [t('res1')]));
    ln(t('res1'), 'attention.output.LayerNorm', t('x1'));
    lin(t('x1'), 'intermediate.dense', t('h'));
    nodes.push(node('Div', [t('h'), 'c_sqrt2'], [t('g0')]));
    nodes.push(node('Erf', [t('g0')], [t('g1')]));
    nodes.push(node('Add', [t('g1'), 'c_one_f'], [t('g2')]));
    nodes.push(node('Mul', [t('h'), t('g2')], [t('g3')]));
    nodes.push(node('Mul', [t('g3'), 'c_half'], [t('g')]));
    lin(t('g'), 'output.dense', t('o'));
    nodes.push(node('Add', [t('o'), t('x1')], [t('res2')]));
    ln(t('res2'), 'output.LayerNorm', t('x2'));
    x = t('x2');
  }
  // mean pooling over real tokens, then unit length
  nodes.push(node('Unsqueeze', ['attention_mask', 'c_axes2'], ['mask3']));
  c64('c_axes2', [2]);
  nodes.push(node('Cast', ['mask3'], ['mask3f'], [attrInt('to', FLOAT)]));
  nodes.push(node('Mul', [x, 'mask3f'], ['masked']));
  nodes.push(node('ReduceSum', ['masked', 'c_axes1'], ['summed'], [attrInt('keepdims', 0)]));
  nodes.push(node('ReduceSum', ['mask3f', 'c_axes1'], ['count'], [attrInt('keepdims', 0)]));
  nodes.push(node('Div', ['summed', 'count'], ['mean']));
  nodes.push(node('LpNormalization', ['mean'], ['embedding'], [attrInt('axis', -1), attrInt('p', 2)]));
  const graph = msg(nodes.map(n => fBytes(1, n)), fStr(2, 'encoder'), inits.map(i => fBytes(5, i)),
                    fBytes(11, valueInfo('input_ids', INT64, ['batch', 'seq'])),
                    fBytes(11, valueInfo('attention_mask', INT64, ['batch', 'seq'])),
                    fBytes(11, valueInfo('token_type_ids', INT64, ['batch', 'seq'])),
                    fBytes(12, valueInfo('embedding', FLOAT, ['batch', H])));
  return msg(fInt(1, 8), fStr(2, 'bench'), fBytes(7, graph), fBytes(8, msg(fStr(1, ''), fInt(2, 17))));
}

function feeds(batch) {
  const L = Math.max(...batch.map(b => b.length));
  const ids = new BigInt64Array(batch.length * L), mask = new BigInt64Array(batch.length * L);
  batch.forEach((b, r) => b.forEach((v, c) => { ids[r * L + c] = BigInt(v); mask[r * L + c] = 1n; }));
  const dims = [batch.length, L];
  return { input_ids: new ort.Tensor('int64', ids, dims), attention_mask: new ort.Tensor('int64', mask, dims),
           token_type_ids: new ort.Tensor('int64', new BigInt64Array(batch.length * L), dims) };
}

async function rate(session, chunks, batchSize, keep) {
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < chunks.length; i += batchSize) {
    const out = await session.run(feeds(chunks.slice(i, i + batchSize)));
    if (keep) keep[i] = Array.from(out.embedding.data);
  }
  return chunks.length / (Number(process.hrtime.bigint() - t0) / 1e9);
}
const sessionOptions = (threads) => ({ intraOpNumThreads: threads, interOpNumThreads: 1, graphOptimizationLevel: 'all',
                                        executionMode: 'sequential' });

if (!isMainThread) {
  // One worker: a session of one thread, its share of the chunks, on a signal.
  const { modelFile, chunks, batchSize } = workerData;
  const session = await ort.InferenceSession.create(modelFile, sessionOptions(1));
  await session.run(feeds(chunks.slice(0, batchSize)));
  parentPort.postMessage('ready');
  parentPort.on('message', async () => {
    await rate(session, chunks, batchSize);
    parentPort.postMessage('done');
  });
} else {
  const dir = process.argv[2];
  const pick = Number(process.argv[3] ?? 0);
  if (!dir) { console.error('usage: node onnx_peer.mjs DIR [CONFIGURATION]'); process.exit(2); }
  const modelFile = path.join(dir, 'encoder.onnx');
  if (!fs.existsSync(modelFile)) fs.writeFileSync(modelFile, buildModel(dir));
  const chunks = JSON.parse(fs.readFileSync(path.join(dir, 'chunk_ids.json'), 'utf8'));
  const cores = os.availableParallelism();
  const configs = [
    ['1 thread,    1 text per call', 1, 1, 1],
    ['1 thread,    batches of 32', 1, 1, 32],
    ['all threads, 1 text per call, 1 caller', 1, cores, 1],
    ['all threads, 1 text per call, a session per core', cores, 1, 1],
    ['all threads, batches of 32, 1 caller', 1, cores, 32],
    ['all threads, batches of 32, a session per core', cores, 1, 32],
  ];
  console.log(`onnx_peer: ONNX Runtime ${ort.env.versions?.common ?? ''}, ${chunks.length} chunks, ` +
              `${(chunks.reduce((a, c) => a + c.length, 0) / chunks.length).toFixed(1)} tokens each on average; ${cores} cores`);
  const vectors = {};
  for (const [k, [name, callers, threads, batchSize]] of configs.entries()) {
    if (pick && pick !== k + 1) continue;
    const runs = [];
    const cpu0 = process.cpuUsage();
    let done = 0;
    if (callers === 1) {
      const session = await ort.InferenceSession.create(modelFile, sessionOptions(threads));
      await rate(session, chunks.slice(0, batchSize), batchSize);
      for (let rep = 0; rep < 3; rep++) { runs.push(await rate(session, chunks, batchSize, k === 0 && rep === 0 ? vectors : null)); done += chunks.length; }
      await session.release();
    } else {
      // Each worker gets a copy of every chunk, as ours runs its callers over the whole set.
      const workers = [];
      for (let i = 0; i < callers; i++) workers.push(new Worker(new URL(import.meta.url), { workerData: { modelFile, chunks, batchSize } }));
      await Promise.all(workers.map(w => new Promise(r => w.once('message', r))));
      for (let rep = 0; rep < 3; rep++) {
        const t0 = process.hrtime.bigint();
        await Promise.all(workers.map(w => { const p = new Promise(r => w.once('message', r)); w.postMessage('go'); return p; }));
        runs.push(callers * chunks.length / (Number(process.hrtime.bigint() - t0) / 1e9));
        done += callers * chunks.length;
      }
      await Promise.all(workers.map(w => w.terminate()));
    }
    const cpu = process.cpuUsage(cpu0);
    runs.sort((a, b) => a - b);
    console.log(`  onnxruntime ${runs[1].toFixed(1)} chunks/s (median of 3), ${(done / ((cpu.user + cpu.system) / 1e6)).toFixed(1)} chunks per processor second   ${name}`);
  }
  if (vectors[0]) fs.writeFileSync(path.join(dir, 'onnx_vectors.json'), JSON.stringify(vectors));
}
