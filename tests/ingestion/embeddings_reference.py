#!/usr/bin/python3
"""Reference tokenizer and forward pass for the embedding tests.

Written from the published rules of the BERT WordPiece tokenizer and the
BERT encoder, in float64 with numpy, sharing no code with the program.

usage: embeddings_reference.py MODEL_DIR TEXTS_JSON OUT_JSON
TEXTS_JSON holds a list of strings; OUT_JSON receives
{"ids": [[...], ...], "vectors": [[...], ...]} with unit-length vectors.
"""
import json
import math
import struct
import sys
import unicodedata

import numpy as np

MAX_TOKENS = 512

WHITE_SPACE = set(range(0x09, 0x0E)) | {0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
                                        0x202F, 0x205F, 0x3000} | set(range(0x2000, 0x200B))

CJK = [(0x4E00, 0x9FFF), (0x3400, 0x4DBF), (0x20000, 0x2A6DF), (0x2A700, 0x2B73F),
       (0x2B740, 0x2B81F), (0x2B820, 0x2CEAF), (0xF900, 0xFAFF), (0x2F800, 0x2FA1F)]


def is_space(ch):
    return ord(ch) in WHITE_SPACE


def is_punct(ch):
    cp = ord(ch)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(ch).startswith("P")


class Tokenizer:
    def __init__(self, path, max_len):
        with open(path, encoding="utf-8") as f:
            tj = json.load(f)
        model = tj["model"]
        self.vocab = model["vocab"]
        self.unk = self.vocab[model["unk_token"]]
        self.prefix = model["continuing_subword_prefix"]
        self.max_chars = model["max_input_chars_per_word"]
        norm = tj["normalizer"]
        self.clean = norm["clean_text"]
        self.chinese = norm["handle_chinese_chars"]
        self.lower = norm["lowercase"]
        self.strip = self.lower if norm["strip_accents"] is None else norm["strip_accents"]
        self.added = [(t["content"], t["id"]) for t in tj["added_tokens"]]
        post = tj["post_processor"]
        self.head, self.tail = [], []
        side = self.head
        for item in post["single"]:
            if "Sequence" in item:
                side = self.tail
            else:
                side.extend(post["special_tokens"][item["SpecialToken"]["id"]]["ids"])
        self.max_len = max_len

    def normalize(self, text):
        chars = []
        for ch in text:
            cp = ord(ch)
            if self.clean:
                if cp == 0 or cp == 0xFFFD:
                    continue
                if ch not in "\t\n\r" and unicodedata.category(ch) in ("Cc", "Cf", "Co"):
                    continue
                if ch in "\t\n\r" or is_space(ch):
                    ch = " "
            if self.chinese and any(lo <= cp <= hi for lo, hi in CJK):
                chars.extend([" ", ch, " "])
            else:
                chars.append(ch)
        text = "".join(chars)
        if self.strip:
            text = "".join(c for c in unicodedata.normalize("NFD", text)
                           if unicodedata.category(c) != "Mn")
        if self.lower:
            text = "".join(c.lower() for c in text)
        return text

    def words(self, text):
        out, cur = [], []
        for ch in text:
            if is_space(ch):
                if cur:
                    out.append("".join(cur))
                cur = []
            elif is_punct(ch):
                if cur:
                    out.append("".join(cur))
                out.append(ch)
                cur = []
            else:
                cur.append(ch)
        if cur:
            out.append("".join(cur))
        return out

    def pieces(self, word):
        if len(word) > self.max_chars:
            return [self.unk]
        ids, start = [], 0
        while start < len(word):
            end = len(word)
            found = None
            while end > start:
                sub = word[start:end]
                if start > 0:
                    sub = self.prefix + sub
                if sub in self.vocab:
                    found = self.vocab[sub]
                    break
                end -= 1
            if found is None:
                return [self.unk]
            ids.append(found)
            start = end
        return ids

    def plain(self, text):
        ids = []
        for w in self.words(self.normalize(text)):
            ids.extend(self.pieces(w))
        return ids

    def encode(self, text):
        ids, i, seg = [], 0, 0
        while i < len(text):
            best = None
            for content, tid in self.added:
                if text.startswith(content, i) and (best is None or len(content) > len(best[0])):
                    best = (content, tid)
            if best is None:
                i += 1
                continue
            ids.extend(self.plain(text[seg:i]))
            ids.append(best[1])
            i += len(best[0])
            seg = i
        ids.extend(self.plain(text[seg:]))
        room = self.max_len - len(self.head) - len(self.tail)
        return self.head + ids[:room] + self.tail


def load_weights(path):
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        arr = np.frombuffer(data[8 + n + begin:8 + n + end], dtype="<f4")
        out[name] = arr.reshape(info["shape"]).astype(np.float64)
    return out


def layer_norm(x, g, b, eps):
    mu = x.mean(axis=-1, keepdims=True)
    var = ((x - mu) ** 2).mean(axis=-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b


ERF = np.vectorize(math.erf)


def forward(w, cfg, ids):
    H, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    dh = H // heads
    eps = cfg["layer_norm_eps"]
    L = len(ids)
    x = w["embeddings.word_embeddings.weight"][ids] \
        + w["embeddings.position_embeddings.weight"][:L] \
        + w["embeddings.token_type_embeddings.weight"][0]
    x = layer_norm(x, w["embeddings.LayerNorm.weight"], w["embeddings.LayerNorm.bias"], eps)
    for layer in range(cfg["num_hidden_layers"]):
        p = "encoder.layer.%d." % layer

        def lin(v, name):
            return v @ w[p + name + ".weight"].T + w[p + name + ".bias"]

        q = lin(x, "attention.self.query").reshape(L, heads, dh).transpose(1, 0, 2)
        k = lin(x, "attention.self.key").reshape(L, heads, dh).transpose(1, 0, 2)
        v = lin(x, "attention.self.value").reshape(L, heads, dh).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(dh)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s /= s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(L, H)
        x = layer_norm(x + lin(ctx, "attention.output.dense"),
                       w[p + "attention.output.LayerNorm.weight"],
                       w[p + "attention.output.LayerNorm.bias"], eps)
        h = lin(x, "intermediate.dense")
        h = 0.5 * h * (1.0 + ERF(h / math.sqrt(2.0)))
        x = layer_norm(x + lin(h, "output.dense"),
                       w[p + "output.LayerNorm.weight"], w[p + "output.LayerNorm.bias"], eps)
    pooled = x.mean(axis=0)
    return pooled / np.linalg.norm(pooled)


def main():
    model_dir, texts_path, out_path = sys.argv[1:4]
    with open(model_dir + "/config.json", encoding="utf-8") as f:
        cfg = json.load(f)
    tok = Tokenizer(model_dir + "/tokenizer.json", min(MAX_TOKENS, cfg["max_position_embeddings"]))
    weights = load_weights(model_dir + "/model.safetensors")
    with open(texts_path, encoding="utf-8") as f:
        texts = json.load(f)
    ids = [tok.encode(t) for t in texts]
    vectors = [forward(weights, cfg, i).tolist() for i in ids]
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"ids": ids, "vectors": vectors}, f)


if __name__ == "__main__":
    main()
